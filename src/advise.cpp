#include "server.h"
// placeholder: replaced by the workflow advisor
void handleAdvise(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
