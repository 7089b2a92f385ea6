#include "server.h"
// placeholder: replaced by the catalog endpoints
void handleIndex(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleSkill(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleSearch(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleStar(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
