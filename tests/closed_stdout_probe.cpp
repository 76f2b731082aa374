// Started with stdout closed: reports on stderr whether the first descriptor it opens takes the
// number of a standard stream, and what stdout is by then.
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>

#include "output/output.h"

int main() {
  // gRPC's first descriptors are of this kind.
  const int fd = eventfd(0, EFD_CLOEXEC);
  char target[256] = {};
  const ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
  output::StandardLogger().Println(
      std::string("a new descriptor takes a standard stream's number: ") +
      (fd <= 2 ? "yes" : "no") + ", stdout: " + (n > 0 ? std::string(target) : "closed"));
}
