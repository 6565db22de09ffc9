// Only the user the backend runs for may use it: the peer's socket owner decides.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <httplib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/peer.h"
#include "backend/server.h"
#include "support/http_attack.h"
#include "support/temp_dir.h"

namespace zuvra::testing {
namespace {

TEST(PeerTableTest, TheClientsEndOfTheConnectionGivesTheOwner) {
  // Two ends of 127.0.0.1:40000 <-> 127.0.0.1:8080 (0x9C40, 0x1F90), the listener, and an unrelated socket.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:9C41 0100007F:0050 01 00000000:00000000 00:00000000 00000000    33        0 4 1 0 20 4 30 10 -1\n";
  EXPECT_EQ(peer_uid_in_table(table, 40000, 8080), 1000u);
  EXPECT_EQ(peer_uid_in_table(table, 8080, 40000), 0u);   // the server's own end, seen the other way
  EXPECT_EQ(peer_uid_in_table(table, 40001, 8080), std::nullopt);
  EXPECT_EQ(peer_uid_in_table("heading only\n", 40000, 8080), std::nullopt);
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 5 1 0 20 4 30 10 -1\n";
  EXPECT_EQ(peer_uid_in_table(tcp6, 40000, 8080), 1001u);
}

// A request line sent from a child process running as `uid`; the status code of the answer, or -1.
int status_as_user(uid_t uid, uint16_t port) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int status = -1;
    if (::setgid(uid) == 0 && ::setuid(uid) == 0) {
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string req = "GET /companion/api/users HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
        (void)!::write(s, req.data(), req.size());
        char buf[64] = {};
        if (::read(s, buf, sizeof buf - 1) > 12) status = std::atoi(buf + 9);
      }
    }
    (void)!::write(fds[1], &status, sizeof status);
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = -1;
  if (pid > 0) {
    if (::read(fds[0], &status, sizeof status) != sizeof status) status = -1;
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return status;
}

TEST(PeerCheckTest, AnotherUsersConnectionIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  TempDir dir;
  set_log_dir(dir.path());
  backend::Server server(dir.path());
  EXPECT_EQ(status_as_user(0, server.port()), 200);
  EXPECT_EQ(status_as_user(65534, server.port()), -1);  // closed as it was accepted, without an answer
  EXPECT_EQ(status_as_user(65534, server.port()), -1);
  // Logged, once a minute at most for the same peer.
  const std::string line = "zuvra-backend: closed a connection from user 65534";
  std::string log;
  for (int i = 0; i < 300 && log.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = read_file(dir / "zuvra.log").value_or("");
  }
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  reset_log_for_tests();
}

// Another user floods the backend with header lines, heads sent a byte at a time and endless chunked bodies: the
// program stays small and its own user is answered all along.
TEST(PeerCheckTest, AnotherUsersFloodsLeaveTheBackendSmallAndAnswering) {
  if (!can_attack_as_nobody()) GTEST_SKIP() << "needs root and setpriv to connect as another user";
  TempDir dir;
  backend::Server server(dir.path());
  for (const char* mode : {"headers", "slow", "chunked"}) {
    const AttackSeen seen = attack_as_nobody(mode, server.port(), "/companion/api/register", [&] {
      httplib::Client own("127.0.0.1", server.port());
      own.set_read_timeout(20, 0);
      const auto res = own.Get("/companion/api/users");
      return res && res->status == 200;
    });
    EXPECT_TRUE(seen.ran) << mode;
    EXPECT_GT(seen.asked, 0) << mode;
    EXPECT_EQ(seen.answered, seen.asked) << mode;
    EXPECT_LT(seen.rss_growth_kib, 100 * 1024) << mode;
  }
}

}  // namespace
}  // namespace zuvra::testing
