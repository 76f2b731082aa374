// Runs that reach the sidecar on the default port 50001; CTest keeps them off each other.
#include <gtest/gtest.h>

#include "tests/expect.h"
#include "tests/harness.h"

namespace {

struct PortCase {
  const char* name;
  // Two distinct cases: nullopt stands for no variable at all, "" for a variable with an empty
  // value.
  std::optional<std::string> port;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

class DefaultPort : public testing::TestWithParam<PortCase> {};

TEST_P(DefaultPort, IsUsedWhenThePortIsUnsetOrEmpty) {
  harness::Sidecar sidecar({}, {}, 50001);
  // Stops the test here, before the app could talk to some other listener on that port.
  ASSERT_EQ(sidecar.port(), 50001) << "port 50001 is taken on this machine";
  const auto run = harness::RunApp({{"DAPR_GRPC_PORT", GetParam().port}});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, expect::HappyStdout("50001"));
  // The first line has 45 characters with a five-digit port; one more for its line feed makes 46.
  EXPECT_EQ(harness::Lines(run.out)[0].size() + 1, 46u);
  expect::StampedLines(run.err, expect::LogTexts());
  expect::HappyCalls(sidecar.Records());
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultPort,
                         testing::Values(PortCase{"Unset", std::nullopt}, PortCase{"Empty", ""}),
                         expect::CaseName);

}  // namespace
