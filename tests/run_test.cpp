// The whole run against the stand-in sidecar, as a user runs it.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "tests/expect.h"
#include "tests/harness.h"

namespace {

using harness::RunApp;
using harness::Sidecar;
using harness::Streams;

// Ten orders with a save, a read and a delete each make 30 calls.
TEST(Run, PrintsLogsAndCallsExactlyAsTheRunGoes) {
  Sidecar sidecar;
  const auto run = RunApp({{"DAPR_GRPC_PORT", sidecar.portText()}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, expect::HappyStdout(sidecar.portText()));
  expect::StampedLines(run.err, expect::LogTexts());

  const auto records = sidecar.Records();
  expect::HappyCalls(records);
  // Each order lives in the store from its save to its delete only.
  ASSERT_EQ(records.size(), 30u);
  for (size_t i = 0; i < records.size(); ++i) {
    // Calls go in threes: indexes 0 and 1 are the save and read of order 1, with one key stored,
    // and index 2 is its delete, with none left.
    EXPECT_EQ(records[i].keys_after(), i % 3 == 2 ? 0u : 1u) << "call " << i + 1;
  }
}

TEST(Run, LinesOfBothStreamsFollowTheSteps) {
  Sidecar sidecar;
  // One pipe for both streams shows how their lines interleave. A program that held its stdout
  // back until the end would print the right lines and still fail here.
  const auto run = RunApp({{"DAPR_GRPC_PORT", sidecar.portText()}}, Streams::kMerged);
  EXPECT_EQ(run.exitCode, 0);
  std::vector<std::string> expected = {"dapr client initializing for: 127.0.0.1:" +
                                       sidecar.portText()};
  for (int id = 1; id <= 10; ++id) {
    expected.push_back("Saving Order: " + expect::Order(id));
    expected.push_back("Getting Order: " + expect::Order(id));
    expected.push_back("Deleting Order: " + expect::Order(id));
  }
  std::vector<std::string> seen;
  for (const auto& line : harness::Lines(run.out)) {
    // A stamp such as "2026/02/03 09:05:07 " takes 20 characters. Stripping it leaves texts that
    // do not depend on the clock.
    seen.push_back(expect::HasStamp(line) ? line.substr(20) : line);
  }
  EXPECT_EQ(seen, expected);
}

TEST(Run, RecordsAreThirteenBytesAndFourteenForTheTenth) {
  Sidecar sidecar;
  ASSERT_EQ(RunApp({{"DAPR_GRPC_PORT", sidecar.portText()}}).exitCode, 0);
  const auto records = sidecar.Records();
  ASSERT_EQ(records.size(), 30u);
  for (int id = 1; id <= 10; ++id) {
    // The value is the last field of the saved item, right before its 6 bytes of options.
    const std::string& save = records[static_cast<size_t>(id - 1) * 3].request();
    const std::string value =
        save.substr(save.size() - 6 - expect::Order(id).size(), expect::Order(id).size());
    EXPECT_EQ(value, expect::Order(id));
    EXPECT_EQ(value.size(), id < 10 ? 13u : 14u);
  }
}

// An empty token is a case apart from an unset one, yet neither is sent.
struct TokenCase {
  const char* name;
  std::optional<std::string> token;
  bool sent;
};

// GoogleTest finds this by argument lookup and shows the case name in place of the raw bytes of
// the struct.
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class Token : public testing::TestWithParam<TokenCase> {};

TEST_P(Token, IsAnnouncedOnceSentOnEveryCallAndNeverShown) {
  const TokenCase& c = GetParam();
  // A sidecar with a token turns away every call without it.
  harness::Env sidecarEnv;
  // Otherwise the variable stays unset for the sidecar, even if the shell that runs the tests has
  // it.
  if (c.sent) sidecarEnv["DAPR_API_TOKEN"] = c.token;
  Sidecar sidecar({}, sidecarEnv);
  harness::Env env = {{"DAPR_GRPC_PORT", sidecar.portText()}, {"DAPR_API_TOKEN", c.token}};

  const auto run = RunApp(env);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, expect::HappyStdout(sidecar.portText(), c.sent));
  expect::StampedLines(run.err, expect::LogTexts());
  expect::HappyCalls(sidecar.Records(), c.sent ? c.token : std::nullopt);
  // The check needs a token that is not empty: an unset one has no value to dereference, and an
  // empty one would be found at position 0 of any text.
  if (c.sent) {
    EXPECT_EQ(run.out.find(*c.token), std::string::npos);
    EXPECT_EQ(run.err.find(*c.token), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Token,
    testing::Values(TokenCase{"Unset", std::nullopt, false}, TokenCase{"Empty", "", false},
                    TokenCase{"Set", "s3cr3t-T0ken.with~all:the/printable= bytes", true}),
    expect::CaseName);

// As a plain test this goes into the suite Token, while the parameterized cases run under
// Cases/Token.
TEST(Token, AWrongTokenIsTurnedAwayAndTheRunStops) {
  Sidecar sidecar({}, {{"DAPR_API_TOKEN", "right"}});
  const auto run = RunApp({{"DAPR_GRPC_PORT", sidecar.portText()}, {"DAPR_API_TOKEN", "wrong"}});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, expect::InitLine(sidecar.portText()) + expect::kTokenLine);
  // The save is turned away too, but the run goes on and stops only at the read. Only the first
  // line loses a stamp here, so the error line must come without one.
  EXPECT_EQ(run.err.substr(20), "Saving Order: " + expect::Order(1) +
                                    "\nerror getting state for key 1: UNAUTHENTICATED: "
                                    "missing or wrong dapr-api-token\n");
}

// keysAfterEachOrder holds ten numbers, one for each order: the keys left in the store once its
// delete call is over.
struct FaultCase {
  const char* name;
  std::vector<std::string> flags;
  std::string getting;  // what every read gives back; "*" for the order itself
  std::vector<uint32_t> keysAfterEachOrder;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class IgnoredFault : public testing::TestWithParam<FaultCase> {};

TEST_P(IgnoredFault, StillLogsEveryStepAndRunsToTheEnd) {
  const FaultCase& c = GetParam();
  Sidecar sidecar(c.flags);
  const auto run = RunApp({{"DAPR_GRPC_PORT", sidecar.portText()}});
  EXPECT_EQ(run.exitCode, 0);
  std::string out = expect::InitLine(sidecar.portText());
  for (int id = 1; id <= 10; ++id) {
    out += "Getting Order: " + (c.getting == "*" ? expect::Order(id) : c.getting) + "\n";
  }
  EXPECT_EQ(run.out, out);
  expect::StampedLines(run.err, expect::LogTexts());
  const auto records = sidecar.Records();
  // Failed calls are recorded as well, so the count stays at 30. The assertion also protects the
  // indexing below.
  ASSERT_EQ(records.size(), 30u);
  for (size_t id = 1; id <= 10; ++id) {
    // The delete of order id is the last of its three calls: index 2 for order 1 and 29 for order
    // 10.
    EXPECT_EQ(records[id * 3 - 1].keys_after(), c.keysAfterEachOrder[id - 1]) << "order " << id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoredFault,
    testing::Values(
        // Nothing was saved, so every read finds nothing.
        FaultCase{
            "FailingSave", {"--fail", "SaveState=INTERNAL"}, "", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // The orders stay behind in the store.
        FaultCase{"FailingDelete",
                  {"--fail", "DeleteState=UNAVAILABLE"},
                  "*",
                  {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        FaultCase{"ReadWithNoData", {"--empty-reads"}, "", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}),
    expect::CaseName);

// Parses "YYYY/MM/DD HH:MM:SS " as a time in UTC.
std::time_t StampTime(const std::string& line) {
  // A line without a stamp leaves these zeros in place, which gives a time around 1900 and fails
  // the lower bound in the test.
  std::tm t{};
  std::istringstream in(line.substr(0, 19));
  in >> std::get_time(&t, "%Y/%m/%d %H:%M:%S");
  // timegm takes the fields as UTC whatever zone the test process runs in; mktime would apply the
  // local one.
  return timegm(&t);
}

// Taking the offset off the shown time must give back the moment of the run. At 12:00 UTC, EAST-14
// shows 02:00 of the next day, and 14 hours less is 12:00 again.
TEST(Stamp, IsTheLocalTimeOfTheZoneInTz) {
  Sidecar sidecar;
  // POSIX zones: "UTC+14" is written with the sign turned round.
  for (const auto& [tz, offset] : std::vector<std::pair<std::string, long>>{
           {"UTC0", 0}, {"EAST-14", 14 * 3600}, {"WEST+09:30", -9 * 3600 - 1800}}) {
    SCOPED_TRACE(tz);
    // The run is bracketed by two clock readings in whole seconds, the same precision as the
    // stamp, so a stamp equal to either bound is accepted.
    const std::time_t before = std::time(nullptr);
    const auto run = RunApp({{"DAPR_GRPC_PORT", sidecar.portText()}, {"TZ", tz}});
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(run.exitCode, 0);
    for (const auto& line : harness::Lines(run.err)) {
      const std::time_t shown = StampTime(line) - offset;
      EXPECT_GE(shown, before) << line;
      EXPECT_LE(shown, after) << line;
    }
  }
}

}  // namespace
