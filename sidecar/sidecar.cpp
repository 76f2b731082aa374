#include "sidecar/sidecar.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/json_util.h>
#include <unistd.h>

#include <csignal>

#include "dapr/proto/runtime/v1/dapr.pb.h"
#include "sidecar/record.pb.h"

namespace sidecar {
namespace {

namespace runtime = dapr::proto::runtime::v1;

constexpr std::string_view kService = "/dapr.proto.runtime.v1.Dapr/";
constexpr std::string_view kStoreName = "statestore";

// Compares without an early exit, so that timing tells nothing about the expected token.
bool SameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

grpc::Status NoStore(const std::string& name) {
  return {grpc::StatusCode::INVALID_ARGUMENT, "state store " + name + " is not found"};
}

const grpc::Status kBadRequest{grpc::StatusCode::INVALID_ARGUMENT, "malformed request"};

}  // namespace

Answer Sidecar::Handle(std::string_view method, const std::string& request,
                       const std::optional<std::string>& token) {
  const std::lock_guard<std::mutex> lock(mu_);
  Answer answer;
  const bool ours = method.substr(0, kService.size()) == kService;
  const std::string name(ours ? method.substr(kService.size()) : std::string_view());

  if (options_.dieAfter && calls_ == *options_.dieAfter) raise(SIGKILL);
  ++calls_;

  if (!options_.token.empty() && !(token && SameToken(*token, options_.token))) {
    answer.status = {grpc::StatusCode::UNAUTHENTICATED, "missing or wrong dapr-api-token"};
  } else if (options_.hang.count(name) != 0) {
    answer.hang = true;
  } else if (const auto fault = options_.fail.find(name); fault != options_.fail.end()) {
    answer.status = {fault->second, "injected failure of " + name};
  } else {
    answer.status = Apply(name, request, answer.reply);
  }
  Record(method, request, token, store_.size());
  return answer;
}

grpc::Status Sidecar::Apply(std::string_view name, const std::string& request, std::string& reply) {
  if (name == "SaveState") {
    runtime::SaveStateRequest in;
    if (!in.ParseFromString(request)) return kBadRequest;
    if (in.store_name() != kStoreName) return NoStore(in.store_name());
    for (const auto& item : in.states()) store_[item.key()] = item.value();
    reply = google::protobuf::Empty().SerializeAsString();
    return grpc::Status::OK;
  }
  if (name == "GetState") {
    runtime::GetStateRequest in;
    if (!in.ParseFromString(request)) return kBadRequest;
    if (in.store_name() != kStoreName) return NoStore(in.store_name());
    runtime::GetStateResponse out;
    if (const auto it = store_.find(in.key()); it != store_.end() && !options_.emptyReads) {
      out.set_data(it->second);
    }
    reply = out.SerializeAsString();
    return grpc::Status::OK;
  }
  if (name == "DeleteState") {
    runtime::DeleteStateRequest in;
    if (!in.ParseFromString(request)) return kBadRequest;
    if (in.store_name() != kStoreName) return NoStore(in.store_name());
    store_.erase(in.key());
    reply = google::protobuf::Empty().SerializeAsString();
    return grpc::Status::OK;
  }
  return {grpc::StatusCode::UNIMPLEMENTED, "unknown method"};
}

void Sidecar::Record(std::string_view method, const std::string& request,
                     const std::optional<std::string>& token, size_t keys) {
  if (options_.recordFd < 0) return;
  CallRecord record;
  record.set_method(std::string(method));
  record.set_request(request);
  if (token) record.set_token(*token);
  record.set_keys_after(static_cast<uint32_t>(keys));
  std::string line;
  google::protobuf::util::JsonPrintOptions print;
  print.always_print_primitive_fields = true;
  if (!google::protobuf::util::MessageToJsonString(record, &line, print).ok()) return;
  line.push_back('\n');
  // One write a record, so that a reader never sees half a line of a finished call.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = write(options_.recordFd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace sidecar
