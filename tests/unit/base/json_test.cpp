#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace zuvra {
namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Json, OutsideTextOverTheLimitsIsRefusedWithAReason) {
  struct Case {
    const char* what;
    std::string text;
    bool parsed;
    const char* reason;  // part of the error when refused
  };
  const Case cases[] = {
      {"as deep as allowed", nested(64), true, ""},
      {"one level deeper", nested(65), false, "nested too deep"},
      {"objects count too", std::string(65, '{'), false, "nested too deep"},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true, ""},
      {"an escaped quote does not end the string", R"(["\"[[[[)" + std::string(100, '[') + "\"]", true, ""},
      {"too large", "\"" + std::string(kJsonMaxBytes, 'x') + "\"", false, "too large"},
      {"not JSON", "{cmd:", false, "not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    const auto j = parse_json(c.text, &error);
    EXPECT_EQ(j.has_value(), c.parsed);
    if (!c.parsed) {
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace zuvra
