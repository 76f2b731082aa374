// What a run of the order program must show, shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sidecar/record.pb.h"
#include "tests/harness.h"

namespace expect {

// Names parameterised cases after their `name` field.
inline constexpr auto CaseName = [](const auto& param) { return std::string(param.param.name); };

inline std::string Order(int id) { return "{\"orderId\":" + std::to_string(id) + "}"; }

inline std::string InitLine(const std::string& port) {
  return "dapr client initializing for: 127.0.0.1:" + port + "\n";
}

inline constexpr char kTokenLine[] = "client uses API token\n";

// Standard output of a whole run whose reads give back what was saved.
inline std::string HappyStdout(const std::string& port, bool token = false) {
  std::string out = InitLine(port) + (token ? kTokenLine : "");
  for (int id = 1; id <= 10; ++id) out += "Getting Order: " + Order(id) + "\n";
  return out;
}

// The log texts of orders 1..last, without their stamps.
inline std::vector<std::string> LogTexts(int last = 10) {
  std::vector<std::string> texts;
  for (int id = 1; id <= last; ++id) {
    texts.push_back("Saving Order: " + Order(id));
    texts.push_back("Deleting Order: " + Order(id));
  }
  return texts;
}

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
inline bool HasStamp(const std::string& line) {
  static const std::regex kStamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return std::regex_search(line, kStamp);
}

// Every line of the text is stamped, and the texts after the stamps are exactly these.
inline void StampedLines(const std::string& text, const std::vector<std::string>& texts) {
  const auto lines = harness::Lines(text);
  ASSERT_EQ(lines.size(), texts.size()) << text;
  EXPECT_EQ(text.back(), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(HasStamp(lines[i])) << lines[i];
    EXPECT_EQ(lines[i].substr(20), texts[i]);
  }
}

// Protocol Buffers wire bytes, written out by hand from the runtime API's field numbers.
inline std::string Bytes(int field, const std::string& value) {
  return std::string{static_cast<char>(field << 3 | 2), static_cast<char>(value.size())} + value;
}
inline std::string Varint(int field, int value) {
  return std::string{static_cast<char>(field << 3), static_cast<char>(value)};
}

// Options: CONCURRENCY_LAST_WRITE (2), CONSISTENCY_STRONG (2).
inline const std::string kDefaultOptions = Varint(1, 2) + Varint(2, 2);
inline const std::string kStore = Bytes(1, "statestore");

struct Call {
  std::string method;
  std::string request;
};

// The three calls of one order, as the sidecar must receive them.
inline std::vector<Call> OrderCalls(int id) {
  const std::string key = std::to_string(id);
  const std::string prefix = "/dapr.proto.runtime.v1.Dapr/";
  return {
      {prefix + "SaveState",
       kStore + Bytes(2, Bytes(1, key) + Bytes(2, Order(id)) + Bytes(5, kDefaultOptions))},
      {prefix + "GetState", kStore + Bytes(2, key) + Varint(3, 2)},
      {prefix + "DeleteState", kStore + Bytes(2, key) + Bytes(4, kDefaultOptions)},
  };
}

// The 30 calls of a whole run, byte for byte, each with the token header or none, and each
// taking uncompressed replies only.
inline void HappyCalls(const std::vector<sidecar::CallRecord>& records,
                       const std::optional<std::string>& token = std::nullopt) {
  ASSERT_EQ(records.size(), 30u);
  for (int id = 1; id <= 10; ++id) {
    const auto calls = OrderCalls(id);
    for (size_t step = 0; step < calls.size(); ++step) {
      const auto& record = records[static_cast<size_t>(id - 1) * 3 + step];
      SCOPED_TRACE("order " + std::to_string(id) + ", call " + std::to_string(step + 1));
      EXPECT_EQ(record.method(), calls[step].method);
      EXPECT_EQ(record.request(), calls[step].request);
      EXPECT_EQ(std::vector<std::string>(record.accept_encodings().begin(),
                                         record.accept_encodings().end()),
                std::vector<std::string>{"identity"});
      EXPECT_EQ(record.has_token(), token.has_value());
      if (token) {
        EXPECT_EQ(record.token(), *token);
      }
    }
  }
}

}  // namespace expect
