/*
 * Pins the exact JSON text of event payloads and the form of the event names. Payloads are
 * compared as dumped strings, so key order, nulls and bare values all count, not just the data.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <set>

namespace zuvra {
namespace {

TEST(Events, PayloadsAsThePagesReadThem) {
  struct Case {
    ordered_json payload;
    const char* text;
  };
  // Absent values stay in the object as null, and an empty dot stays an empty string. Some
  // payloads are bare values without an object around them, such as true for anchor_changed.
  const Case cases[] = {
      {events::fg_changed("Safari", "Safari", std::string("Docs"), std::string("https://docs.example.com/a"),
                          std::string("docs.example.com")),
       R"({"app":"Safari","display":"Safari","title":"Docs","url":"https://docs.example.com/a","domain":"docs.example.com"})"},
      {events::fg_changed("code", "Visual Studio Code", std::nullopt, std::nullopt, std::nullopt),
       R"({"app":"code","display":"Visual Studio Code","title":null,"url":null,"domain":null})"},
      {events::distraction_changed(true), R"({"active":true})"},
      {events::dot_changed(""), R"({"dot":""})"},
      {events::session_end_prompt(false), R"({"active":false})"},
      {events::break_enforced(true), R"({"active":true})"},
      {events::anchor_changed(true), "true"},
      {events::auth_changed(false), R"({"signedIn":false})"},
      {events::auth_error("Sign-in timed out. Please try again."),
       R"({"error":"Sign-in timed out. Please try again."})"},
      {events::tray_shortcut("startend"), R"("startend")"},
      {events::no_payload(), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.payload.dump(), c.text);
}

TEST(Events, FourteenDistinctKebabCaseNames) {
  // The set drops duplicates, so two equal names in kAll would bring the size below 14.
  std::set<std::string_view> names(events::kAll.begin(), events::kAll.end());
  EXPECT_EQ(names.size(), 14u);
  for (std::string_view n : names) {
    // npos means no character outside the list was found; a capital, digit or underscore would
    // fail.
    EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos) << n;
  }
}

}  // namespace
}  // namespace zuvra
