#include "platform/resident_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace zuvra {
namespace {

using testing::TempDir;
using testing::write_text;

constexpr size_t kPages = 16;

// The resident kilobytes of this process's mapping that starts at `at`, or -1 when there is none.
long resident_kb(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') > line.find('-')) {
      in = start == reinterpret_cast<unsigned long>(at);
    } else if (in && line.rfind("Rss:", 0) == 0) {
      return std::atol(line.c_str() + 4);
    }
  }
  return -1;
}

struct Mapped {
  char* at = nullptr;
  size_t size = 0;
  Mapped(int fd, size_t bytes, int prot) : size(bytes) {
    void* p = ::mmap(nullptr, bytes, prot, MAP_PRIVATE, fd, 0);
    at = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~Mapped() {
    if (at != nullptr) ::munmap(at, size);
  }
  long touch() const {
    long sum = 0;
    for (size_t i = 0; i < size; i += 4096) sum += static_cast<volatile char*>(at)[i];
    return sum;
  }
};

// Two processes' worth of mappings of one library file: its pages are mapped twice, so the kernel will not page
// them out; they are unmapped all the same. A mapping with a page of its own (relocated data made read-only after)
// and a writable one keep their pages, and what was written stays.
TEST(ResidentPages, UnmapsSharedCleanFilePagesAndKeepsPrivateOnes) {
  TempDir dir;
  const auto file = dir / "library.so";
  write_text(file, std::string(kPages * 4096, 'f'));
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const int rw_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);  // private writable mappings need only reading
  const size_t bytes = kPages * 4096;
  Mapped code(fd, bytes, PROT_READ | PROT_EXEC);
  Mapped same(fd, bytes, PROT_READ);
  Mapped relocated(rw_fd, bytes, PROT_READ | PROT_WRITE);
  Mapped data(rw_fd, bytes, PROT_READ | PROT_WRITE);
  ASSERT_TRUE(code.at && same.at && relocated.at && data.at);
  EXPECT_EQ(code.touch(), same.touch());
  relocated.touch();
  relocated.at[0] = 'r';
  ASSERT_EQ(::mprotect(relocated.at, bytes, PROT_READ), 0);
  data.touch();
  ASSERT_EQ(resident_kb(code.at), static_cast<long>(bytes / 1024));
  ASSERT_EQ(resident_kb(same.at), static_cast<long>(bytes / 1024));

  EXPECT_GE(unmap_clean_file_pages(), 2 * bytes / 1024);

  EXPECT_EQ(resident_kb(code.at), 0);
  EXPECT_EQ(resident_kb(same.at), 0);
  EXPECT_EQ(resident_kb(relocated.at), static_cast<long>(bytes / 1024));
  EXPECT_EQ(resident_kb(data.at), static_cast<long>(bytes / 1024));
  EXPECT_EQ(relocated.at[0], 'r');
  // A later read maps the file's pages again.
  EXPECT_EQ(code.at[bytes - 1], 'f');
  EXPECT_EQ(same.at[0], 'f');
  ::close(fd);
  ::close(rw_fd);
}

}  // namespace
}  // namespace zuvra
