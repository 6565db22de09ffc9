// zuvra-guardian: holds the applications an enforced break froze and continues them if Zuvra dies.
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/break_guardian.h"

int main() {
  // Nothing the program left open (by mistake) stays open here.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  return zuvra::run_break_guardian(STDIN_FILENO, STDOUT_FILENO);
}
