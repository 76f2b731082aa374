// Line-oriented, unbuffered output on the two standard streams.
#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace output {

// Writes whole lines to one file descriptor, each in a single write, so that lines of
// different streams and threads never mix and appear in the order they were written.
class Logger {
 public:
  enum class Stamp { kNone, kLocalTime };

  constexpr Logger(int fd, Stamp stamp) : fd_(fd), stamp_(stamp) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes the message, preceded by the stamp if any, with a line feed added when it lacks one.
  // A failed write is not reported.
  void Println(std::string_view message);

 private:
  int fd_;
  Stamp stamp_;
  std::mutex mu_;
};

// The client's own logger: standard output, the message alone.
Logger& ClientLogger();

// The program's logger: standard error, each line stamped with the local date and time.
Logger& StandardLogger();

// Prints the text and a line feed on standard output.
void PrintLine(std::string_view text);

// Writes the message as one line on standard error and ends the process with status 2 at once.
// The message may carry text from outside (a peer's status text), so it is written Escaped().
[[noreturn]] void Exit(std::string_view message);

// The text with its control bytes (below 0x20, and 0x7F) written as visible escapes (\n, \r,
// \t, \x1b, ...) and each backslash doubled, so that it stays one line and cannot steer a
// terminal. Other bytes, UTF-8 among them, stay as they are.
std::string Escaped(std::string_view text);

// Bounds one step that waits on a library which keeps time on threads of its own: if the guard
// still stands after `bound`, the report is written as Exit() writes it and the process ends with
// status 2, from a timer signal, whatever the other threads do. Destroying the guard disarms it.
// One guard at a time.
class ExitUnlessDoneWithin {
 public:
  ExitUnlessDoneWithin(std::chrono::milliseconds bound, std::string_view report);
  ~ExitUnlessDoneWithin();
  ExitUnlessDoneWithin(const ExitUnlessDoneWithin&) = delete;
  ExitUnlessDoneWithin& operator=(const ExitUnlessDoneWithin&) = delete;
};

// "YYYY/MM/DD HH:MM:SS ": the 20-character stamp of a broken-down time.
std::string FormatStamp(const std::tm& time);

}  // namespace output
