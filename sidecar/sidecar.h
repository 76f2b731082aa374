// The stand-in sidecar: an in-memory state store behind the three state methods.
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace sidecar {

struct Options {
  std::string token;                             // required dapr-api-token; empty: none
  std::map<std::string, grpc::StatusCode> fail;  // method name -> status to answer with
  std::set<std::string> hang;                    // method names never answered
  bool emptyReads = false;                       // reads answer with no data
  std::optional<uint64_t> dieAfter;              // calls served before the process kills itself
  int recordFd = -1;                             // where the call records go; -1: nowhere
};

// What to do with one call.
struct Answer {
  bool hang = false;
  grpc::Status status;
  std::string reply;  // the reply message's bytes, when the status is OK
};

class Sidecar {
 public:
  explicit Sidecar(Options options) : options_(std::move(options)) {}

  // Handles one call: method path, request bytes, and the token header if one came.
  Answer Handle(std::string_view method, const std::string& request,
                const std::optional<std::string>& token);

 private:
  grpc::Status Apply(std::string_view name, const std::string& request, std::string& reply);
  void Record(std::string_view method, const std::string& request,
              const std::optional<std::string>& token, size_t keys);

  const Options options_;
  std::mutex mu_;
  std::map<std::string, std::string> store_;
  uint64_t calls_ = 0;
};

}  // namespace sidecar
