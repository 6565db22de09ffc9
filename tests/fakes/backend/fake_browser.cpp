#include "fake_browser.h"

#include <httplib.h>

namespace zuvra::testing {

BrowserVisit browse(const std::string& start, int max_redirects) {
  BrowserVisit visit;
  std::string url = start;
  // The first request is not a redirect, so a limit of 5 allows up to 6 requests.
  for (int hop = 0; hop <= max_redirects; ++hop) {
    visit.visited.push_back(url);
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return visit;
    const size_t slash = url.find('/', scheme.size());
    const std::string origin = url.substr(0, slash);
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);
    httplib::Client client(origin);
    client.set_follow_location(false);
    client.set_url_encode(false);  // the address is sent as written, like a browser sends an encoded one
    const auto res = client.Get(target);
    if (!res) {
      visit.status = 0;
      visit.body.clear();
      return visit;
    }
    visit.status = res->status;
    visit.body = res->body;
    if (res->status < 300 || res->status >= 400 || !res->has_header("Location")) return visit;
    url = res->get_header_value("Location");
  }
  return visit;
}

}  // namespace zuvra::testing
