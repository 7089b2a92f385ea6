#include "wishapi.h"
#include "server.h"
// placeholder: replaced by the wish endpoints
void handleMe(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleWishes(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleWishNew(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
void handleWishVote(Server&, const httplib::Request&, httplib::Response& res) { writeText(res, 501, "not built yet"); }
