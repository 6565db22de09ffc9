/*
 * Opens the program's secret store with no session bus to reach, and checks that it falls back to
 * memory, prints one line about it and still reads back what was written.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zuvra {
namespace {

TEST(SecretStore, WithoutASecretServiceKeepsSecretsInMemoryAndSaysSoOnce) {
  // The address names a socket path that does not exist, so connecting to the bus fails.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zuvra-test-bus", 1);
  unsetenv("DISPLAY");
  EXPECT_EQ(open_secret_service(), nullptr);
  ::testing::internal::CaptureStdout();
  const auto store = open_secret_store();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(store);
  EXPECT_NE(dynamic_cast<MemorySecretStore*>(store.get()), nullptr);
  EXPECT_TRUE(out.ends_with("] [Zuvra] No secret service found - the sign-in is kept in memory for this run only\n"))
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
  EXPECT_TRUE(store->write("svc", "acct", "secret"));
  EXPECT_EQ(store->read("svc", "acct"), "secret");
}

}  // namespace
}  // namespace zuvra
