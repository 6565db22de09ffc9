// A stand-in for the user's browser in tests: opens an http:// address and follows its redirects, as a browser
// does after sign-in (the backend's authorize page redirects to the program's loopback listener).
#pragma once

#include <string>
#include <vector>

namespace zuvra::testing {

struct BrowserVisit {
  int status = 0;                    // the last answer's status, 0 when a connection failed
  std::string body;                  // the last answer's body
  std::vector<std::string> visited;  // every address requested, in order
};

BrowserVisit browse(const std::string& url, int max_redirects = 5);

}  // namespace zuvra::testing
