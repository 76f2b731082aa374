// A small client for the state calls of the sidecar's runtime API over gRPC.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace dapr {

// The longest a state call may wait for its answer. A sidecar that takes the call and never
// answers would otherwise hold the program for good.
inline constexpr std::chrono::seconds kCallTimeout{5};

// The longest any step that waits on gRPC may take (opening the channel, a call) before the
// process ends with status 2 and a report naming the step: the backstop for a gRPC that cannot
// keep its own deadlines.
inline constexpr std::chrono::seconds kStepBound = kCallTimeout + std::chrono::seconds(1);

struct Error {
  std::string message;
};

// The request context of a state call. The background context carries nothing of its own.
struct Context {};
inline Context Background() { return {}; }

// What a read gives back.
struct StateItem {
  std::string key;
  std::string value;
  std::string etag;
  std::map<std::string, std::string> metadata;
};

class Client {
 public:
  // Saves one item. The options are the client's defaults: last write wins, strong consistency.
  [[nodiscard]] std::expected<void, Error> SaveState(const Context& ctx, std::string_view storeName,
                                                     std::string_view key,
                                                     std::string_view value) const;

  // Reads one item with strong consistency. A key that holds nothing gives an empty value.
  [[nodiscard]] std::expected<StateItem, Error> GetState(const Context& ctx,
                                                         std::string_view storeName,
                                                         std::string_view key) const;

  // Deletes one item with the default options.
  [[nodiscard]] std::expected<void, Error> DeleteState(const Context& ctx,
                                                       std::string_view storeName,
                                                       std::string_view key) const;

  // The client's inner state, known to the client alone; get a client from NewClient().
  struct Impl;
  explicit Client(const Impl* impl) : impl_(impl) {}

 private:
  const Impl* impl_;
};

// The default client: created at the first call from DAPR_GRPC_PORT and DAPR_API_TOKEN, the
// same one at every later call. It lives until the process ends.
[[nodiscard]] std::expected<Client, Error> NewClient();

}  // namespace dapr
