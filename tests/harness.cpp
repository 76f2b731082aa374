/*
 * Starts programs as child processes and gathers what they print and how they end. RunApp and
 * RunClosedStdoutProbe both go through Run, which makes the pipes, starts the child, reads until
 * its output ends or the deadline passes, and then reaps it. Sidecar shares the start and reap
 * steps but leaves its child running between the constructor and Stop. Its constructor returns
 * only after the port is known or the start has failed, so a test creates it first and hands the
 * port to the program through the environment. Its call records come from a file in its own
 * folder, not from a pipe.
 */
#include "tests/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of environ to the program that uses it.
extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Names in the merged map are dropped from the inherited environment first and appended only if
// they have a value, so no name appears twice. With {"TZ", "UTC0"}, an inherited TZ goes and
// TZ=UTC0 is added; an inherited DAPR_GRPC_PORT goes even when the caller does not mention it.
std::vector<std::string> BuildEnv(const Env& changes) {
  Env all = {{"DAPR_GRPC_PORT", std::nullopt},
             {"DAPR_API_TOKEN", std::nullopt},
             {"GRPC_VERBOSITY", std::nullopt},
             {"GRPC_TRACE", std::nullopt}};
  for (const auto& [name, value] : changes) all[name] = value;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (all.count(text.substr(0, text.find('='))) == 0) env.push_back(text);
  }
  for (const auto& [name, value] : all) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers lead into the strings themselves, so the vector must outlive them and stay
// unchanged. The null at the end is how posix_spawn finds the end of argv and of the environment.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void Pipe(int fds[2]) {
  // Close-on-exec keeps the original descriptors out of every child; the copies that dup2 makes do
  // not carry the flag. A write end leaked into a long-lived child would hold back end of file.
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
}

// Returns -1 after recording a test failure, so callers check for pid > 0 before they wait or
// read. argv[0] must be a path, since posix_spawn does not search PATH.
pid_t Spawn(std::vector<std::string> argv, const Env& env, posix_spawn_file_actions_t* actions,
            bool alarmBlocked = false) {
  std::vector<std::string> envTexts = BuildEnv(env);
  auto args = Pointers(argv);
  auto envs = Pointers(envTexts);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (alarmBlocked) {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGALRM);
    // The mask survives exec, so the program begins with SIGALRM blocked. It replaces the
    // inherited mask as a whole, and takes effect only with the flag set below.
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], actions, &attributes, args.data(), envs.data());
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

// Waits for the child until the deadline; kills it past that.
int Reap(pid_t pid, Clock::time_point deadline, bool& timedOut, rusage* usage = nullptr) {
  int status = 0;
  rusage ignored;
  if (usage == nullptr) usage = &ignored;
  // The child is checked before the clock, so one that has already ended is not counted as timed
  // out even if the deadline has passed. The result is the raw wait status, to be taken apart with
  // the WIF macros.
  while (wait4(pid, &status, WNOHANG, usage) == 0) {
    if (Clock::now() >= deadline) {
      timedOut = true;
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, usage);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

// A folder of its own under /tmp that every user can enter, holding a copy of the program: a uid
// without rights elsewhere must be able to run it, wherever the build tree is.
class RunnableCopy {
 public:
  explicit RunnableCopy(const std::string& program) {
    std::string dirTemplate = "/tmp/app-copy-XXXXXX";
    if (mkdtemp(dirTemplate.data()) == nullptr) std::abort();
    dir_ = dirTemplate;
    path_ = dir_ + "/" + std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, path_);
    // mkdtemp creates the folder with mode 0700, which would keep any other ordinary uid from
    // reaching the copy.
    chmod(dir_.c_str(), 0755);
    chmod(path_.c_str(), 0755);
  }
  ~RunnableCopy() { std::filesystem::remove_all(dir_); }
  // The destructor deletes the folder, so it must have exactly one owner.
  RunnableCopy(const RunnableCopy&) = delete;
  RunnableCopy& operator=(const RunnableCopy&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace

Result Run(const std::vector<std::string>& argv, const Env& env, Streams streams,
           std::chrono::seconds timeout, bool alarmBlocked) {
  Result result;
  const auto start = Clock::now();
  // One deadline covers both reading and reaping: time spent on output is not granted again to the
  // wait.
  const auto deadline = start + timeout;

  int outPipe[2];
  int errPipe[2] = {-1, -1};
  Pipe(outPipe);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  switch (streams) {
    case Streams::kSeparate:
      Pipe(errPipe);
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
      break;
    case Streams::kMerged:
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
      // Both streams share one pipe, so the bytes arrive in the order in which the child wrote
      // them.
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
      break;
    case Streams::kStdoutClosed:
      posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDERR_FILENO);
      break;
    case Streams::kStdoutBrokenPipe:
      Pipe(errPipe);
      posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
      posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
      // This happens before the child starts, so even its first write to stdout finds no reader.
      // The -1 keeps the read loop and the final close away from this descriptor.
      close(outPipe[0]);  // nobody will ever read it
      outPipe[0] = -1;
      break;
  }
  const pid_t pid = Spawn(argv, env, &actions, alarmBlocked);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends before it reads; otherwise end of file would not come
  // and each run would last until its deadline.
  close(outPipe[1]);
  if (errPipe[1] >= 0) close(errPipe[1]);

  // With stdout closed, what comes on the one pipe is stderr.
  std::string* sinks[2] = {streams == Streams::kStdoutClosed ? &result.err : &result.out,
                           &result.err};
  int fds[2] = {outPipe[0], errPipe[0]};
  // Both pipes are watched together, because a child blocked on one full pipe would never finish
  // the other. The loop ends when both are at end of file or time is up.
  while (pid > 0 && (fds[0] >= 0 || fds[1] >= 0)) {
    pollfd polls[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        polls[count] = {fds[i], POLLIN, 0};
        which[count++] = i;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Zero means the time ran out and -1 may be an interrupting signal; either way the time left
    // is worked out anew at the top.
    if (poll(polls, count, static_cast<int>(left.count())) <= 0) continue;
    for (nfds_t k = 0; k < count; ++k) {
      // Any event leads to a read, not just POLLIN: a hang-up without data then gives 0 and closes
      // the pipe.
      if (polls[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(polls[k].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[which[k]]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(polls[k].fd);
        fds[which[k]] = -1;
      }
    }
  }
  for (const int fd : fds) {
    if (fd >= 0) close(fd);
  }
  // A child can close its outputs and still run, so the end of output does not replace the wait.
  // After a failed start, exitCode and signal both stay empty. A child killed at the deadline has
  // timedOut set and signal 9.
  if (pid > 0) {
    rusage usage = {};
    const int status = Reap(pid, deadline, result.timedOut, &usage);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    result.maxRssKiB = usage.ru_maxrss;
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

Result RunApp(const Env& env, Streams streams, std::chrono::seconds timeout,
              const Confinement& confinement) {
  if (!confinement.noThreads)
    return Run({APP_PATH}, env, streams, timeout, confinement.alarmBlocked);
  // Root is not held by the limit, so the program runs as a uid with no other process (the
  // test's pid keeps tests that run at once apart); util-linux sets the limit and the uid.
  const RunnableCopy app(APP_PATH);
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--nproc=1"};
  if (geteuid() == 0) {
    // The uid lies between 60000 and 64999: pid 12345 gives 60000 + 2345 = 62345.
    const std::string uid = std::to_string(60000 + getpid() % 5000);
    argv.insert(argv.end(),
                {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups"});
  }
  // Each tool replaces itself with the next command, so the pid stays the same and a timeout kills
  // the program itself.
  argv.push_back(app.path());
  return Run(argv, env, streams, timeout, confinement.alarmBlocked);
}

Result RunClosedStdoutProbe() { return Run({PROBE_PATH}, {}, Streams::kStdoutClosed); }

Sidecar::Sidecar(std::vector<std::string> flags, const Env& env, int port) {
  std::string dirTemplate = (std::filesystem::temp_directory_path() / "sidecar-XXXXXX").string();
  if (mkdtemp(dirTemplate.data()) == nullptr) std::abort();
  dir_ = dirTemplate;
  recordPath_ = dir_ + "/calls.jsonl";

  std::vector<std::string> argv = {SIDECAR_PATH, "--port", std::to_string(port), "--record",
                                   recordPath_};
  argv.insert(argv.end(), flags.begin(), flags.end());
  int outPipe[2];
  Pipe(outPipe);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  pid_ = Spawn(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);

  // It tells its port once it serves.
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The line may arrive in pieces, so they are joined until a line feed comes. Polling in steps of
  // 100 ms lets the deadline be checked while the sidecar is silent.
  while (pid_ > 0 && line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p = {outPipe[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(outPipe[0]);
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) == 0) port_ = std::atoi(line.c_str() + prefix.size());
  if (port_ <= 0) ADD_FAILURE() << "the sidecar did not come up; it said: " << line;
}

Sidecar::~Sidecar() {
  // A sanitizer's report ends the sidecar with a status of its own; a test's kill ends it with
  // SIGKILL.
  const int status = Stop();
  // Status 137 can also come from the SIGKILL that Stop causes after its own wait, but Stop has
  // reported that case already.
  if (status != 0 && status != 128 + SIGKILL) {
    ADD_FAILURE() << "the sidecar ended with status " << status;
  }
  std::filesystem::remove_all(dir_);
}

int Sidecar::Stop() {
  // This guard matters beyond repeated calls: kill with pid -1 would signal every process the user
  // may signal.
  if (pid_ <= 0) return stopStatus_;
  kill(pid_, SIGTERM);
  bool timedOut = false;
  const int status = Reap(pid_, Clock::now() + std::chrono::seconds(10), timedOut);
  pid_ = -1;
  if (timedOut) ADD_FAILURE() << "the sidecar did not stop on SIGTERM";
  stopStatus_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return stopStatus_;
}

std::vector<sidecar::CallRecord> Sidecar::Records() const {
  std::vector<sidecar::CallRecord> records;
  // The file is read afresh on each call and remains after Stop, until the destructor removes the
  // folder. If it cannot be opened, the result is empty.
  std::ifstream in(recordPath_);
  for (std::string line; std::getline(in, line);) {
    sidecar::CallRecord record;
    if (!google::protobuf::util::JsonStringToMessage(line, &record).ok()) {
      ADD_FAILURE() << "unreadable call record: " << line;
      continue;
    }
    records.push_back(record);
  }
  return records;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::pair<int, int> BindLoopback(bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0 here, so the kernel picks a free one, and getsockname writes it back into the
  // same address. The caller owns the descriptor and must close it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      (listening && listen(fd, 16) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ADD_FAILURE() << "cannot bind a loopback socket: " << std::strerror(errno);
  }
  return {fd, ntohs(address.sin_port)};
}

int FreePort() {
  const auto [fd, port] = BindLoopback(false);
  close(fd);
  return port;
}

}  // namespace harness
