// Runs the built programs as a user would: as child processes with a chosen environment.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sidecar/record.pb.h"

namespace harness {

// Environment changes on top of the test's own environment: a value sets, nullopt unsets.
// DAPR_GRPC_PORT, DAPR_API_TOKEN, GRPC_VERBOSITY and GRPC_TRACE start out unset.
using Env = std::map<std::string, std::optional<std::string>>;

enum class Streams {
  kSeparate,          // stdout and stderr into two pipes
  kMerged,            // both into one pipe, to see the order of lines across them
  kStdoutClosed,      // the child starts with no stdout at all
  kStdoutBrokenPipe,  // stdout is a pipe whose reading end is already closed
};

// A starved or odd process to run the program in, as a container or a careless parent makes it.
struct Confinement {
  // No thread can be started (RLIMIT_NPROC 1; as root, under a uid of its own).
  bool noThreads = false;
  // SIGALRM blocked, as the parent may leave it for the program to inherit.
  bool alarmBlocked = false;
};

struct Result {
  std::optional<int> exitCode;  // set when the child exited
  std::optional<int> signal;    // set when a signal ended it
  std::string out;              // stdout, or both streams when merged
  std::string err;
  double seconds = 0;
  bool timedOut = false;
  long maxRssKiB = 0;  // the child's peak resident memory
};

// Runs the program to its end, or kills it once the timeout has passed.
Result Run(const std::vector<std::string>& argv, const Env& env = {},
           Streams streams = Streams::kSeparate,
           std::chrono::seconds timeout = std::chrono::seconds(60), bool alarmBlocked = false);

// Runs the built order program.
Result RunApp(const Env& env = {}, Streams streams = Streams::kSeparate,
              std::chrono::seconds timeout = std::chrono::seconds(60),
              const Confinement& confinement = {});

// Runs the closed-stdout probe: a program of the output library alone.
Result RunClosedStdoutProbe();

// The stand-in sidecar as a child process, stopped with SIGTERM when it goes out of scope.
class Sidecar {
 public:
  // Fails the current test when the sidecar does not come up.
  explicit Sidecar(std::vector<std::string> flags = {}, const Env& env = {}, int port = 0);
  ~Sidecar();
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  int port() const { return port_; }
  std::string portText() const { return std::to_string(port_); }
  // Every call received so far, in order.
  std::vector<sidecar::CallRecord> Records() const;
  // Stops it (once; later calls repeat the answer): the exit status, or 128 + the signal that
  // ended it.
  int Stop();

 private:
  pid_t pid_ = -1;
  int stopStatus_ = 0;
  int port_ = 0;
  std::string dir_;
  std::string recordPath_;
};

// Lines of a text, each without its line feed; a last line without one is kept too.
std::vector<std::string> Lines(const std::string& text);

// A TCP socket bound to a free port of 127.0.0.1, listening when asked: its descriptor and port.
std::pair<int, int> BindLoopback(bool listening);

// A loopback port on which nothing listens, as far as anyone can know.
int FreePort();

}  // namespace harness
