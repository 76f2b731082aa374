#include "output/output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace output {
namespace {

// A standard stream that the parent left closed would hand its number to the next file or
// socket opened (gRPC's, say), and our lines would be written into it. Park /dev/null there
// before anything else can be opened.
bool OpenClosedStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open() takes the lowest free number, which is this one.
      if (open("/dev/null", O_RDWR) == -1) return false;
    }
  }
  return true;
}
[[maybe_unused]] const bool kStandardStreamsOpen = OpenClosedStandardStreams();

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A stop report as it is written: escaped, one line.
std::string ReportLine(std::string_view message) {
  std::string line = Escaped(message);
  line.push_back('\n');
  return line;
}

// The report of the step that a guard bounds, prepared before the timer is armed so that the
// signal handler only writes it.
char gReport[1024];
std::atomic<size_t> gReportSize{0};

extern "C" void OnStepOverdue(int) {
  WriteAll(STDERR_FILENO, {gReport, gReportSize.load(std::memory_order_acquire)});
  _exit(2);
}

std::string LocalStamp() {
  // localtime_r() need not read TZ by itself.
  static const bool kZoneRead = (tzset(), true);
  (void)kZoneRead;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return FormatStamp(local);
}

}  // namespace

void Logger::Println(std::string_view message) {
  std::string line;
  if (stamp_ == Stamp::kLocalTime) line = LocalStamp();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const std::lock_guard<std::mutex> lock(mu_);
  WriteAll(fd_, line);
}

Logger& ClientLogger() {
  static constinit Logger logger(STDOUT_FILENO, Logger::Stamp::kNone);
  return logger;
}

Logger& StandardLogger() {
  static constinit Logger logger(STDERR_FILENO, Logger::Stamp::kLocalTime);
  return logger;
}

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  WriteAll(STDOUT_FILENO, line);
}

void Exit(std::string_view message) {
  WriteAll(STDERR_FILENO, ReportLine(message));
  // Leave at once: no teardown of the library threads that may still be running.
  _exit(2);
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

ExitUnlessDoneWithin::ExitUnlessDoneWithin(std::chrono::milliseconds bound,
                                           std::string_view report) {
  std::string line = ReportLine(report);
  if (line.size() > sizeof gReport) {
    line.resize(sizeof gReport - 1);
    line.push_back('\n');
  }
  std::memcpy(gReport, line.data(), line.size());
  gReportSize.store(line.size(), std::memory_order_release);

  static const bool kHandlerSet = [] {
    struct sigaction action = {};
    action.sa_handler = OnStepOverdue;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    // A parent may have left the signal blocked; it must reach this thread at least.
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    return true;
  }();
  (void)kHandlerSet;

  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(bound).count();
  itimerval timer = {};
  timer.it_value.tv_sec = static_cast<time_t>(micros / 1000000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(micros % 1000000);
  setitimer(ITIMER_REAL, &timer, nullptr);
}

ExitUnlessDoneWithin::~ExitUnlessDoneWithin() {
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
}

std::string FormatStamp(const std::tm& time) {
  char buf[64];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", time.tm_year + 1900,
                    time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

}  // namespace output
