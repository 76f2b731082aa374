// Faults from outside: what the run does when the sidecar, the settings or the streams go wrong.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <tuple>

#include "client/dapr_client.h"
#include "tests/expect.h"
#include "tests/harness.h"

namespace {

using harness::Streams;

// A listener that takes connections (the kernel completes them) and never says a word.
class SilentListener {
 public:
  SilentListener() { std::tie(fd_, port_) = harness::BindLoopback(/*listening=*/true); }
  ~SilentListener() { close(fd_); }
  int port() const { return port_; }
  // Whether anybody has connected so far.
  bool Called() const {
    pollfd p = {fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

enum class Peer { kNothing, kStandIn, kSilent };

constexpr int kCallSeconds = static_cast<int>(dapr::kCallTimeout.count());
constexpr int kStepSeconds = static_cast<int>(dapr::kStepBound.count());

struct Scenario {
  const char* name;
  Peer peer = Peer::kStandIn;
  std::vector<std::string> sidecarFlags = {};
  harness::Env env = {};  // DAPR_GRPC_PORT is the peer's unless given here
  Streams streams = Streams::kSeparate;
  harness::Confinement confinement = {};
  std::optional<int> exitCode = 2;
  std::optional<int> signal = std::nullopt;
  std::string out = "{init}";           // "{init}" stands for the client's first line
  std::vector<std::string> err = {};    // a pattern a line; see Logged() and Stop()
  std::vector<std::string> calls = {};  // the methods the stand-in received, in order
  double minSeconds = 0;
  double maxSeconds = 10;
  long maxRssMiB = 0;  // 0: no bound
};

std::string Escape(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// A stamped log line of the program.
std::string Logged(const std::string& text) {
  return R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + Escape(text);
}
std::string Saving(int id) { return Logged("Saving Order: " + expect::Order(id)); }
std::string Deleting(int id) { return Logged("Deleting Order: " + expect::Order(id)); }
// The stop report: a fixed beginning, then whatever the pattern allows.
std::string Stop(const std::string& head, const std::string& rest = "") {
  return Escape(head) + rest;
}
std::string Getting(int id) { return "Getting Order: " + expect::Order(id) + "\n"; }
std::string AllGetting() {
  std::string out;
  for (int id = 1; id <= 10; ++id) out += Getting(id);
  return out;
}

const std::string kBadToken =
    "error creating default client: DAPR_API_TOKEN holds a byte that a gRPC header cannot carry "
    "(printable ASCII only)";

std::string BadPort(const std::string& port) {
  return "error creating default client: port \"" + port + "\" is not a number from 0 to 65535";
}

std::vector<std::string> AllCalls() {
  std::vector<std::string> calls;
  for (int id = 1; id <= 10; ++id)
    calls.insert(calls.end(), {"SaveState", "GetState", "DeleteState"});
  return calls;
}

// The 20 log lines of a whole run, as patterns.
std::vector<std::string> AllLogged() {
  std::vector<std::string> lines;
  for (const auto& text : expect::LogTexts()) lines.push_back(Logged(text));
  return lines;
}

Scenario BadPortScenario(const char* name, const std::string& port) {
  return {.name = name,
          .peer = Peer::kNothing,
          .env = {{"DAPR_GRPC_PORT", port}},
          .out = expect::InitLine(port),
          .err = {Escape(BadPort(port))},
          .maxSeconds = 5};
}

// The read fails with a status text of the sidecar's choosing (given percent-encoded, as the
// stand-in takes it), which the report shows escaped.
Scenario StatusTextScenario(const char* name, const std::string& percentEncoded,
                            const std::string& shown) {
  return {.name = name,
          .sidecarFlags = {"--fail", "GetState=UNAVAILABLE:" + percentEncoded},
          .err = {Saving(1), Stop("error getting state for key 1: UNAVAILABLE: " + shown)},
          .calls = {"SaveState", "GetState"}};
}

// The read's reply is these bytes (hex); Protocol Buffers refuses them, and says nothing.
Scenario BadReplyScenario(const char* name, const std::string& hex) {
  return {.name = name,
          .sidecarFlags = {"--reply", "GetState=" + hex},
          .err = {Saving(1), Stop("error getting state for key 1: UNIMPLEMENTED: ", ".*")},
          .calls = {"SaveState", "GetState"}};
}

// A process that cannot start gRPC's threads: gRPC's own deadline never fires, the bound of the
// first call does.
Scenario NoThreadsScenario(const char* name, bool alarmBlocked) {
  return {.name = name,
          .confinement = {.noThreads = true, .alarmBlocked = alarmBlocked},
          .err = {Stop("error saving state for key 1: DEADLINE_EXCEEDED: gRPC gave no outcome "
                       "within " +
                       std::to_string(kStepSeconds) + " s")},
          .minSeconds = kStepSeconds - 0.5,
          .maxSeconds = kStepSeconds + 4};
}

Scenario BadTokenScenario(const char* name, const std::string& token) {
  return {.name = name,
          .env = {{"DAPR_API_TOKEN", token}},
          .err = {Escape(kBadToken)},
          .maxSeconds = 5};
}

const std::vector<Scenario> kScenarios = {
    {.name = "ReadFailsAndStopsTheRun",
     .sidecarFlags = {"--fail", "GetState=UNAVAILABLE"},
     .err = {Saving(1),
             Stop("error getting state for key 1: UNAVAILABLE: injected failure of GetState")},
     .calls = {"SaveState", "GetState"}},
    {.name = "SidecarAbsent",
     .peer = Peer::kNothing,
     .err = {Saving(1), Stop("error getting state for key 1: UNAVAILABLE: ", ".*")},
     .maxSeconds = 3},
    {.name = "SidecarKilledAfterTwoOrders",
     .sidecarFlags = {"--die-after", "6"},
     .out = "{init}" + Getting(1) + Getting(2),
     .err = {Saving(1), Deleting(1), Saving(2), Deleting(2), Saving(3),
             Stop("error getting state for key 3: UNAVAILABLE: ", ".*")},
     .calls = {"SaveState", "GetState", "DeleteState", "SaveState", "GetState", "DeleteState"},
     .maxSeconds = 5},
    // The save waits out its bound and is ignored; the read waits out its own and stops the run.
    {.name = "SidecarNeverAnswers",
     .sidecarFlags = {"--hang", "SaveState", "--hang", "GetState", "--hang", "DeleteState"},
     .err = {Saving(1), Stop("error getting state for key 1: DEADLINE_EXCEEDED: ", ".*")},
     .calls = {"SaveState", "GetState"},
     .minSeconds = 2 * kCallSeconds - 0.5,
     .maxSeconds = 4 * kCallSeconds},
    {.name = "ListenerThatNeverSpeaksHttp2",
     .peer = Peer::kSilent,
     .err = {Saving(1), Stop("error getting state for key 1: DEADLINE_EXCEEDED: ", ".*")},
     .minSeconds = 2 * kCallSeconds - 0.5,
     .maxSeconds = 4 * kCallSeconds},
    BadPortScenario("PortNotANumber", "abc"),
    BadPortScenario("PortOutOfRange", "65536"),
    BadPortScenario("PortNegative", "-1"),
    BadPortScenario("PortHuge", "99999999999999999999"),
    BadPortScenario("PortWithBlank", "50001 "),
    BadPortScenario("PortWithQuery", "50001?x=1"),
    BadPortScenario("PortWithHost", "50001@10.0.0.1"),
    BadTokenScenario("TokenWithLineFeed", "tok\nen"),
    BadTokenScenario("TokenWithControlByte", std::string("tok\x01") + "en"),
    BadTokenScenario("TokenWithDelete", "tok\x7f"),
    BadTokenScenario("TokenWithUtf8", "caf\xc3\xa9"),
    StatusTextScenario("StatusTextWithLineFeed",
                       "gone%0A2026/01/01 00:00:00 Deleting Order: {\"orderId\":1}",
                       "gone\\n2026/01/01 00:00:00 Deleting Order: {\"orderId\":1}"),
    StatusTextScenario("StatusTextWithCarriageReturn", "hidden%0Dshown", "hidden\\rshown"),
    StatusTextScenario("StatusTextWithEscapeSequence", "%1B[2J%1B[31mred", "\\x1b[2J\\x1b[31mred"),
    StatusTextScenario("StatusTextWithNul", "a%00b", "a\\x00b"),
    StatusTextScenario("StatusTextWithBellTabAndDelete", "%07%09%7F", "\\x07\\t\\x7f"),
    // A backslash is doubled, so that a text "\n" is not taken for an escaped line feed.
    StatusTextScenario("StatusTextWithBackslash", "C:%5Cnew", "C:\\\\new"),
    StatusTextScenario("StatusTextInUtf8", "caf%C3%A9 %E2%9C%93", "caf\xc3\xa9 \xe2\x9c\x93"),
    {.name = "StatusCodeWithoutAName",
     .sidecarFlags = {"--fail", "GetState=99:odd code"},
     .err = {Saving(1), Stop("error getting state for key 1: CODE(99): odd code")},
     .calls = {"SaveState", "GetState"}},
    // gRPC reads a code that is no unsigned number as UNKNOWN.
    {.name = "NegativeStatusCode",
     .sidecarFlags = {"--fail", "GetState=-1:odd code"},
     .err = {Saving(1), Stop("error getting state for key 1: UNKNOWN: odd code")},
     .calls = {"SaveState", "GetState"}},
    // data "x", etag 0xFF
    BadReplyScenario("EtagNotUtf8", "0a01781201ff"),
    // data "x", metadata {0xFF: "v"}
    BadReplyScenario("MetadataKeyNotUtf8", "0a01781a060a01ff120176"),
    // About 1 MB of gzip that inflates to 1 GiB; the client takes no compression, so nothing is
    // inflated.
    {.name = "CompressedReply",
     .sidecarFlags = {"--compressed-reads", "1024"},
     .err = {Saving(1), Stop("error getting state for key 1: UNIMPLEMENTED: Compression "
                             "algorithm 'gzip' is disabled.")},
     .calls = {"SaveState", "GetState"},
     .maxRssMiB = 64},
    NoThreadsScenario("NoThreadCanStart", /*alarmBlocked=*/false),
    NoThreadsScenario("NoThreadCanStartAndAlarmBlocked", /*alarmBlocked=*/true),
    {.name = "AlarmBlockedByTheParent",
     .confinement = {.alarmBlocked = true},
     .exitCode = 0,
     .out = "{init}" + AllGetting(),
     .err = AllLogged(),
     .calls = AllCalls()},
    {.name = "StdoutClosed",
     .streams = Streams::kStdoutClosed,
     .exitCode = 0,
     .out = "",
     .err = AllLogged(),
     .calls = AllCalls()},
    {.name = "StdoutIntoAClosedPipe",
     .streams = Streams::kStdoutBrokenPipe,
     .exitCode = std::nullopt,
     .signal = SIGPIPE,
     .out = "",
     .err = {}},
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class Fault : public testing::TestWithParam<Scenario> {};

TEST_P(Fault, EndsAsDecided) {
  const Scenario& s = GetParam();
  std::unique_ptr<harness::Sidecar> standIn;
  std::unique_ptr<SilentListener> silent;
  int port = 0;
  switch (s.peer) {
    case Peer::kNothing:
      port = harness::FreePort();
      break;
    case Peer::kStandIn:
      standIn = std::make_unique<harness::Sidecar>(s.sidecarFlags);
      port = standIn->port();
      break;
    case Peer::kSilent:
      silent = std::make_unique<SilentListener>();
      port = silent->port();
      break;
  }
  harness::Env env = {{"DAPR_GRPC_PORT", std::to_string(port)}};
  for (const auto& [name, value] : s.env) env[name] = value;

  const auto run = harness::RunApp(env, s.streams, std::chrono::seconds(60), s.confinement);
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, s.exitCode);
  EXPECT_EQ(run.signal, s.signal);
  std::string out = s.out;
  if (out.rfind("{init}", 0) == 0) out.replace(0, 6, expect::InitLine(std::to_string(port)));
  EXPECT_EQ(run.out, out);

  // Nothing but these lines: no gRPC log line, no second report.
  const auto lines = harness::Lines(run.err);
  EXPECT_EQ(lines.size(), s.err.size()) << run.err;
  for (size_t i = 0; i < std::min(lines.size(), s.err.size()); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(s.err[i])))
        << "line " << i + 1 << ": " << lines[i] << "\n  wanted: " << s.err[i];
  }
  EXPECT_TRUE(run.err.empty() || run.err.back() == '\n');

  EXPECT_GE(run.seconds, s.minSeconds);
  EXPECT_LE(run.seconds, s.maxSeconds);
  if (s.maxRssMiB > 0) {
    EXPECT_LE(run.maxRssKiB, s.maxRssMiB * 1024);
  }

  if (standIn) {
    std::vector<std::string> calls;
    for (const auto& record : standIn->Records()) {
      calls.push_back(record.method().substr(record.method().rfind('/') + 1));
    }
    EXPECT_EQ(calls, s.calls);
  }
  if (const auto token = env.find("DAPR_API_TOKEN"); token != env.end() && token->second) {
    EXPECT_EQ(run.out.find(*token->second), std::string::npos);
    EXPECT_EQ(run.err.find(*token->second), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Fault, testing::ValuesIn(kScenarios), expect::CaseName);

// A closed stdout would hand its number to the next descriptor opened (gRPC's epoll or eventfd),
// and the lines meant for stdout would be written into it.
TEST(Fault, ClosedStdoutIsParkedOnDevNullBeforeAnythingOpens) {
  const auto run = harness::RunClosedStdoutProbe();
  EXPECT_EQ(run.exitCode, 0);
  expect::StampedLines(
      run.err, {"a new descriptor takes a standard stream's number: no, stdout: /dev/null"});
}

// With stdout gone, the calls still go out exactly.
TEST(Fault, StdoutClosedStillSendsExactCalls) {
  harness::Sidecar sidecar;
  const auto run =
      harness::RunApp({{"DAPR_GRPC_PORT", sidecar.portText()}}, Streams::kStdoutClosed);
  EXPECT_EQ(run.exitCode, 0);
  expect::HappyCalls(sidecar.Records());
}

// A proxy in the environment is never dialled: the sidecar is on the loopback address, and the
// token must not pass through anybody else.
TEST(Fault, ProxySettingsAreNotFollowed) {
  harness::Sidecar sidecar;
  const SilentListener proxy;
  const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port());
  harness::Env env = {{"DAPR_GRPC_PORT", sidecar.portText()}, {"DAPR_API_TOKEN", "s3cr3t"}};
  for (const char* name : {"grpc_proxy", "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY"})
    env[name] = url;
  const auto run = harness::RunApp(env);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, expect::HappyStdout(sidecar.portText(), /*token=*/true));
  expect::StampedLines(run.err, expect::LogTexts());
  EXPECT_EQ(sidecar.Records().size(), 30u);
  EXPECT_FALSE(proxy.Called());
}

TEST(Fault, GrpcLogsWhenItsOwnSettingAsks) {
  const auto run = harness::RunApp(
      {{"DAPR_GRPC_PORT", std::to_string(harness::FreePort())}, {"GRPC_VERBOSITY", "DEBUG"}});
  EXPECT_EQ(run.exitCode, 2);
  // gRPC's own lines look like "I1221 18:12:26.123456 ..." or "D1221 ...".
  EXPECT_TRUE(std::regex_search(run.err, std::regex(R"((^|\n)[DIE]\d{4} \d{2}:\d{2}:\d{2})")))
      << run.err;
  EXPECT_NE(run.err.find("Saving Order: " + expect::Order(1) + "\n"), std::string::npos);
  EXPECT_NE(run.err.find("error getting state for key 1: UNAVAILABLE: "), std::string::npos);
}

}  // namespace
