#include "server.h"
// placeholder: replaced by the download endpoints
void handleDownload(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleDownloadPath(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
