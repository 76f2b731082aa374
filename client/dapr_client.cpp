#include "client/dapr_client.h"

#include <google/protobuf/stubs/common.h>
#include <grpc/compression.h>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <memory>

#include "absl/status/status.h"
#include "dapr/proto/runtime/v1/dapr.grpc.pb.h"
#include "output/output.h"

namespace dapr {

namespace common = proto::common::v1;
namespace runtime = proto::runtime::v1;

struct Client::Impl {
  std::unique_ptr<runtime::Dapr::Stub> stub;
  std::string token;
};

namespace {

constexpr std::string_view kDefaultPort = "50001";
constexpr std::string_view kHost = "127.0.0.1";
constexpr char kTokenHeader[] = "dapr-api-token";

std::string_view Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string_view() : std::string_view(value);
}

// What gRPC accepts as the port of an IPv4 address: a decimal number up to 65535.
bool IsUsablePort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// A gRPC header value holds printable ASCII only; gRPC aborts the process on anything else.
bool IsHeaderSafe(std::string_view value) {
  for (const char c : value) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// gRPC and Protocol Buffers log errors to standard error by default (a peer's odd reply is
// enough); only gRPC's own settings may turn that on.
void KeepLibrariesQuietUnlessAsked() {
  if (std::getenv("GRPC_VERBOSITY") == nullptr && std::getenv("GRPC_TRACE") == nullptr) {
    gpr_set_log_function([](gpr_log_func_args*) {});
    google::protobuf::SetLogHandler(nullptr);
  }
}

// gRPC keeps deadlines on timer threads of its own. Where those cannot run (the process may not
// start threads, or has no room for their stacks) nothing would end the wait, so each step that
// waits on gRPC has a bound of its own as well, a little past the call deadline.
output::ExitUnlessDoneWithin Bounded(const std::string& report) {
  return {kStepBound, report + ": DEADLINE_EXCEEDED: gRPC gave no outcome within " +
                          std::to_string(kStepBound.count()) + " s"};
}

std::shared_ptr<grpc::Channel> OpenChannel(const std::string& address) {
  grpc::ChannelArguments args;
  // The sidecar is on the loopback address: a proxy from the environment must not be dialled
  // instead, nor see the token.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // Uncompressed messages only: a small compressed reply could inflate to gigabytes before the
  // receive limit applies. Nothing compressed is accepted, and nothing is ever inflated.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1 << GRPC_COMPRESS_NONE);
  args.SetInt(GRPC_ARG_ENABLE_PER_MESSAGE_DECOMPRESSION, 0);
  // The ipv4: scheme takes the address as it stands: nothing is looked up, so nothing but the
  // loopback address can be dialled.
  return grpc::CreateCustomChannel("ipv4:" + address, grpc::InsecureChannelCredentials(), args);
}

std::expected<Client, Error> CreateDefaultClient() {
  std::string_view port = Getenv("DAPR_GRPC_PORT");
  if (port.empty()) port = kDefaultPort;
  const std::string address = std::string(kHost) + ":" + std::string(port);
  output::ClientLogger().Println("dapr client initializing for: " + address);

  auto fail = [](std::string_view cause) {
    return std::unexpected(Error{"error creating default client: " + std::string(cause)});
  };
  if (!IsUsablePort(port)) {
    return fail("port \"" + std::string(port) + "\" is not a number from 0 to 65535");
  }

  KeepLibrariesQuietUnlessAsked();
  std::shared_ptr<grpc::Channel> channel;
  {
    const auto bound = Bounded("error creating default client");
    channel = OpenChannel(address);
    // Start connecting now, so that the connection overlaps the work before the first call.
    channel->GetState(/*try_to_connect=*/true);
  }

  const std::string_view token = Getenv("DAPR_API_TOKEN");
  if (!IsHeaderSafe(token)) {
    return fail(
        "DAPR_API_TOKEN holds a byte that a gRPC header cannot carry (printable ASCII only)");
  }
  if (!token.empty()) output::ClientLogger().Println("client uses API token");

  // Never freed: the client and its channel live as long as the process.
  const auto* impl = new Client::Impl{runtime::Dapr::NewStub(channel), std::string(token)};
  return Client(impl);
}

Error FromStatus(const grpc::Status& status) {
  std::string message =
      absl::StatusCodeToString(static_cast<absl::StatusCode>(status.error_code()));
  // A peer may send any number; the line keeps its shape with a code that has no name.
  if (message.empty()) message = "CODE(" + std::to_string(status.error_code()) + ")";
  if (!status.error_message().empty()) message += ": " + status.error_message();
  return Error{std::move(message)};
}

// Fail fast (no wait for a ready connection), bounded by kCallTimeout, with the token if any.
void Prepare(grpc::ClientContext& call, const std::string& token) {
  call.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  if (!token.empty()) call.AddMetadata(kTokenHeader, token);
}

common::StateOptions DefaultOptions() {
  common::StateOptions options;
  options.set_concurrency(common::StateOptions::CONCURRENCY_LAST_WRITE);
  options.set_consistency(common::StateOptions::CONSISTENCY_STRONG);
  return options;
}

std::expected<void, Error> Done(const grpc::Status& status) {
  if (status.ok()) return {};
  return std::unexpected(FromStatus(status));
}

}  // namespace

std::expected<void, Error> Client::SaveState(const Context& /*ctx*/, std::string_view storeName,
                                             std::string_view key, std::string_view value) const {
  runtime::SaveStateRequest request;
  request.set_store_name(std::string(storeName));
  common::StateItem* item = request.add_states();
  item->set_key(std::string(key));
  item->set_value(std::string(value));
  *item->mutable_options() = DefaultOptions();

  grpc::ClientContext call;
  Prepare(call, impl_->token);
  google::protobuf::Empty reply;
  const auto bound = Bounded("error saving state for key " + std::string(key));
  return Done(impl_->stub->SaveState(&call, request, &reply));
}

std::expected<StateItem, Error> Client::GetState(const Context& /*ctx*/, std::string_view storeName,
                                                 std::string_view key) const {
  runtime::GetStateRequest request;
  request.set_store_name(std::string(storeName));
  request.set_key(std::string(key));
  request.set_consistency(common::StateOptions::CONSISTENCY_STRONG);

  grpc::ClientContext call;
  Prepare(call, impl_->token);
  runtime::GetStateResponse reply;
  const auto bound = Bounded("error getting state for key " + std::string(key));
  const grpc::Status status = impl_->stub->GetState(&call, request, &reply);
  if (!status.ok()) return std::unexpected(FromStatus(status));
  return StateItem{std::string(key),
                   std::move(*reply.mutable_data()),
                   std::move(*reply.mutable_etag()),
                   {reply.metadata().begin(), reply.metadata().end()}};
}

std::expected<void, Error> Client::DeleteState(const Context& /*ctx*/, std::string_view storeName,
                                               std::string_view key) const {
  runtime::DeleteStateRequest request;
  request.set_store_name(std::string(storeName));
  request.set_key(std::string(key));
  *request.mutable_options() = DefaultOptions();

  grpc::ClientContext call;
  Prepare(call, impl_->token);
  google::protobuf::Empty reply;
  const auto bound = Bounded("error deleting state for key " + std::string(key));
  return Done(impl_->stub->DeleteState(&call, request, &reply));
}

std::expected<Client, Error> NewClient() {
  static const std::expected<Client, Error> kClient = CreateDefaultClient();
  return kClient;
}

}  // namespace dapr
