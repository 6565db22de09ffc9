#include "base/http.h"

#include <curl/curl.h>

#include "base/http_curl.h"
#include "base/http_loopback.h"

namespace zuvra {

HttpConnection::~HttpConnection() {
  close_curl_handle(curl_handle_);
  close_loopback_client(loopback_client_);
}

HttpResult http_request(const HttpRequest& request, HttpConnection* kept) {
  if (const auto to = loopback_address(request.url)) return loopback_request(request, *to, kept);
  return curl_request(request, kept);
}

std::string curl_error_text(int curl_code) {
  // libcurl's own texts (curl_easy_strerror) of the codes the loopback path gives, so that naming them does not
  // load libcurl.
  switch (curl_code) {
    case CURLE_OK: return "No error";
    case CURLE_COULDNT_CONNECT: return "Couldn't connect to server";
    case CURLE_WEIRD_SERVER_REPLY: return "Weird server reply";
    case CURLE_PARTIAL_FILE: return "Transferred a partial file";
    case CURLE_WRITE_ERROR: return "Failed writing received data to disk/application";
    case CURLE_OPERATION_TIMEDOUT: return "Timeout was reached";
    case CURLE_GOT_NOTHING: return "Server returned nothing (no headers, no data)";
    case CURLE_SEND_ERROR: return "Failed sending data to the peer";
    case CURLE_RECV_ERROR: return "Failure when receiving data from the peer";
    default: return curl_library_error_text(curl_code);
  }
}

}  // namespace zuvra
