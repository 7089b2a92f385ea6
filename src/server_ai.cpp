#include "server.h"
// placeholder: replaced by the AI endpoints
void handleAsk(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleExplain(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleAIStatus(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
