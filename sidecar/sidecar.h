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
#include <vector>

namespace sidecar {

struct Options {
  std::string token;                           // required dapr-api-token; empty: none
  std::map<std::string, grpc::Status> fail;    // method name -> status to answer with
  std::map<std::string, std::string> replies;  // method name -> reply bytes, sent as they are
  std::set<std::string> hang;                  // method names never answered
  bool emptyReads = false;                     // reads answer with no data
  std::optional<uint32_t> compressedReadsMiB;  // reads answer with a gzip bomb of this size
  std::optional<uint64_t> dieAfter;            // calls served before the process kills itself
  int recordFd = -1;                           // where the call records go; -1: nowhere
};

// One call as it came in.
struct Request {
  std::string_view method;                   // the full method path
  std::string body;                          // the request message's bytes
  std::optional<std::string> token;          // the dapr-api-token header, if one came
  std::vector<std::string> acceptEncodings;  // the compression the client says it accepts
};

// What to do with one call.
struct Answer {
  bool hang = false;
  grpc::Status status;
  std::string reply;        // the reply message's bytes, when the status is OK
  bool compressed = false;  // the reply is gzip already and goes out marked so
};

// Gzip of `mib` MiB of zero bytes: about a thousandth of that, made without compressing it all.
std::string GzipOfZeros(uint32_t mib);

class Sidecar {
 public:
  explicit Sidecar(Options options);

  Answer Handle(const Request& request);

 private:
  grpc::Status Apply(std::string_view name, const std::string& request, std::string& reply);
  void Record(const Request& request, size_t keys);

  const Options options_;
  const std::string bomb_;  // the compressed reads' reply, when they are on
  std::mutex mu_;
  std::map<std::string, std::string> store_;
  uint64_t calls_ = 0;
};

}  // namespace sidecar
