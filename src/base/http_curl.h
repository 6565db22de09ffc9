// The request path over libcurl (base/http.cpp picks it for every address but plain http to this machine).
#pragma once

#include <string>

#include "base/http.h"

namespace zuvra {

// Sends the request through libcurl, over `kept`'s easy handle when given.
HttpResult curl_request(const HttpRequest& request, HttpConnection* kept);

// Cleans up a kept easy handle (nullptr: nothing to do, and libcurl is not loaded for it).
void close_curl_handle(void* handle);

// libcurl's own description of the code (loads libcurl).
std::string curl_library_error_text(int curl_code);

}  // namespace zuvra
