#include "server.h"
// placeholder: replaced by the admin endpoints
void handleAdminPage(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 403, "需要口令：/admin?k=…"); }
void handleAdminStats(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 403, "forbidden"); }
void handleAdminPeople(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 403, "forbidden"); }
