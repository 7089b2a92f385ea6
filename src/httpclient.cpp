#include "httpclient.h"
// placeholder: replaced by the libcurl client
HttpClient::HttpClient(HttpSettings s) : s_(s) {}
HttpClient::~HttpClient() = default;
Result<HttpResponse> HttpClient::Do(const Context&, const HttpRequest&) { return Err("not built yet"); }
