/*
 * Covers the signed-in state in its two forms, the live one inside an App and the JSON text kept
 * in the secret store. The first tests work on plain values and an in-memory store: decoding,
 * encoding, then saving, loading and clearing the one item. The last ones put an AccountState into
 * an App and read it back as the access token and as the record for the pages. An absent token or
 * email is nullopt in memory and an empty text when stored, and both directions are pinned.
 */
#include "account/account_state.h"

#include <gtest/gtest.h>

#include "support/recording_shell.h"

namespace zuvra {
namespace {

// The refresh token is a plain string while the other two may be absent, because decoding accepts
// a session without an email or access token but none without a refresh token.
AccountState signed_in(std::optional<std::string> email, std::optional<std::string> access, std::string refresh) {
  return AccountState{true, std::move(email), std::move(access), std::move(refresh)};
}

TEST(StoredSession, DecodingTable) {
  struct Case {
    const char* text;
    std::optional<AccountState> expected;
  };
  // The access token and email may be empty but must be present as texts: an empty token decodes
  // to nullopt, while a null email or a numeric token refuses the whole text. Unknown members and
  // surrounding blanks are ignored.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","email":"u@x.org"})", signed_in("u@x.org", "a", "r")},
      {R"({"email":"u@x.org","refresh_token":"r","access_token":"a"})", signed_in("u@x.org", "a", "r")},  // any order
      {R"({"access_token":"","refresh_token":"r","email":"u@x.org"})", signed_in("u@x.org", std::nullopt, "r")},
      {R"({"access_token":"a","refresh_token":"r","email":""})", signed_in(std::nullopt, "a", "r")},
      {R"({"access_token":"a","refresh_token":"r","email":"e","expires_at":17,"v":{"x":1}})", signed_in("e", "a", "r")},
      {R"( {"access_token":"a","refresh_token":"r","email":"e"} )", signed_in("e", "a", "r")},
      {R"({"access_token":"a","refresh_token":"","email":"e"})", std::nullopt},  // no refresh token: signed out
      {R"({"access_token":"a","refresh_token":"r"})", std::nullopt},             // a member missing
      {R"({"access_token":"a","refresh_token":"r","email":null})", std::nullopt},
      {R"({"access_token":1,"refresh_token":"r","email":"e"})", std::nullopt},
      {R"({"access_token":"a","refresh_token":"r","email":"e","refresh_token":"r2"})", std::nullopt},  // given twice
      {R"({"access_token":"a","refresh_token":"r","email":"e"} x)", std::nullopt},
      {R"([{"access_token":"a","refresh_token":"r","email":"e"}])", std::nullopt},
      {R"("r")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_stored_session(c.text), c.expected) << c.text;
}

TEST(StoredSession, WrittenCompactInItsOrderWithEmptyTextsForAbsentValues) {
  EXPECT_EQ(stored_session_text(signed_in("u@x.org", "a", "r")),
            R"({"access_token":"a","refresh_token":"r","email":"u@x.org"})");
  EXPECT_EQ(stored_session_text(AccountState{}), R"({"access_token":"","refresh_token":"","email":""})");
  // The token is the three characters a, quote and backslash; in the stored text the last two each
  // gain a backslash.
  EXPECT_EQ(stored_session_text(signed_in(std::nullopt, "a\"\\", "r")),
            R"({"access_token":"a\"\\","refresh_token":"r","email":""})");
}

TEST(StoredSession, SaveLoadAndClearTheOneItem) {
  MemorySecretStore store;
  EXPECT_EQ(load_session(store), std::nullopt);

  save_session(store, signed_in(std::nullopt, "a", "r"));
  // Reads the item by its literal names, so that a renamed item fails here even though saving and
  // loading would still agree with each other.
  EXPECT_EQ(store.read("app.zuvra.auth", "session"), R"({"access_token":"a","refresh_token":"r","email":""})");
  EXPECT_EQ(load_session(store), signed_in(std::nullopt, "a", "r"));

  // A save does not look at the flag; a state without a refresh token is stored but loads as nothing.
  save_session(store, AccountState{false, "e", "a", std::nullopt});
  EXPECT_EQ(load_session(store), std::nullopt);

  // A loadable session goes in first, so that the nullopt after clearing is due to the clear and
  // not to the unusable item saved before.
  save_session(store, signed_in("e", "a2", "r2"));
  clear_session(store);
  EXPECT_EQ(store.read("app.zuvra.auth", "session"), std::nullopt);
  EXPECT_EQ(load_session(store), std::nullopt);
  clear_session(store);  // clearing again is harmless
}

class AccountStateTest : public ::testing::Test {
 protected:
  AccountStateTest() { app.manage<AccountState>(kAccountLockName); }
  // Declared before app, which is built on it and is destroyed first.
  testing::RecordingShell shell;
  App app{shell};
};

TEST_F(AccountStateTest, CurrentAccessTokenIsACopyOfTheStateToken) {
  EXPECT_EQ(current_access_token(app), std::nullopt);
  app.state<AccountState>().with([](AccountState& s) { s = signed_in("e", "tok", "r"); });
  EXPECT_EQ(current_access_token(app), "tok");
  // Loaded with an empty access token: none until a refresh.
  app.state<AccountState>().with([](AccountState& s) { s = signed_in("e", std::nullopt, "r"); });
  EXPECT_EQ(current_access_token(app), std::nullopt);
}

TEST_F(AccountStateTest, AccountRecordForThePages) {
  // The two AI members come from the switches passed in, not from the account: the defaults read
  // as true and false, and {false, true} below flips both.
  EXPECT_EQ(dump_json(get_account(app, AiSwitches{}).to_json()),
            R"({"signedIn":false,"email":null,"aiClassification":true,"aiOverrideBuiltin":false})");

  app.state<AccountState>().with([](AccountState& s) { s = signed_in("u@x.org", "a", "r"); });
  EXPECT_EQ(dump_json(get_account(app, AiSwitches{false, true}).to_json()),
            R"({"signedIn":true,"email":"u@x.org","aiClassification":false,"aiOverrideBuiltin":true})");

  app.state<AccountState>().with([](AccountState& s) { s = signed_in(std::nullopt, "a", "r"); });
  EXPECT_EQ(get_account(app, AiSwitches{}).to_json()["email"], nullptr);
}

}  // namespace
}  // namespace zuvra
