// Runs under with_keyring.sh: a private session bus with an unlocked GNOME Keyring.
#include <gtest/gtest.h>

#include <cstdlib>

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

TEST(SecretService, ALockedKeyringIsNoAnswerNotASignOut) {
  const auto store = open_secret_service();
  ASSERT_TRUE(store) << "no secret service on the session bus";
  EXPECT_EQ(read_stored_session(*store).unread, std::nullopt);  // nothing stored is an answer
  const AccountState signed_in{true, "u@x.org", "access-1", "refresh-1"};
  ASSERT_TRUE(save_session(*store, signed_in));
  // The login keyring locked, as at an autostart before the user has unlocked it; its unlock prompt cannot show.
  ASSERT_EQ(std::system("dbus-send --session --dest=org.freedesktop.secrets --type=method_call "
                        "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
  const StoredSessionRead locked = read_stored_session(*open_secret_service());
  EXPECT_EQ(locked.session, std::nullopt);
  ASSERT_TRUE(locked.unread.has_value());
  EXPECT_FALSE(locked.unread->empty());
  // An item the locked keyring does not hold reads as nothing stored.
  EXPECT_EQ(store->lookup(kSessionService, "other").failure, std::nullopt);
}

}  // namespace
}  // namespace zuvra
