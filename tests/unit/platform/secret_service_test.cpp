// Runs under with_keyring.sh: a private session bus with an unlocked GNOME Keyring.
#include <gtest/gtest.h>

#include "account/account_state.h"
#include "platform/secret_store.h"

namespace zuvra {
namespace {

TEST(SecretService, StoresLoadsAndClearsTheSession) {
  const auto store = open_secret_service();
  ASSERT_TRUE(store) << "no secret service on the session bus";
  EXPECT_EQ(load_session(*store), std::nullopt);

  const AccountState first{true, "u@x.org", "access-1", "refresh-1"};
  save_session(*store, first);
  EXPECT_EQ(load_session(*store), first);

  // A second save replaces the item rather than adding one beside it.
  const AccountState second{true, std::nullopt, "access-2", "refresh-2"};
  save_session(*store, second);
  EXPECT_EQ(load_session(*open_secret_service()), second);
  EXPECT_EQ(store->read(kSessionService, kSessionAccount),
            R"({"access_token":"access-2","refresh_token":"refresh-2","email":""})");
  EXPECT_EQ(store->read(kSessionService, "other"), std::nullopt);

  clear_session(*store);
  EXPECT_EQ(load_session(*store), std::nullopt);
  EXPECT_TRUE(store->remove(kSessionService, kSessionAccount));  // nothing left to delete is not a failure
}

TEST(SecretService, TheProgramsStoreIsTheSecretService) {
  const auto store = open_secret_store();
  ASSERT_TRUE(store->write("zuvra-test", "probe", "x"));
  EXPECT_EQ(open_secret_service()->read("zuvra-test", "probe"), "x");
  store->remove("zuvra-test", "probe");
}

}  // namespace
}  // namespace zuvra
