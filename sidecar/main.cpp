// A stand-in for the sidecar's state API on 127.0.0.1, for tests and the local demo.
//
//   sidecar [--port N] [--record FILE] [--fail METHOD=CODE]... [--hang METHOD]...
//           [--empty-reads] [--die-after N]
//
// The token that calls must carry is read from DAPR_API_TOKEN, as the real sidecar does.
// Prints "listening on 127.0.0.1:PORT" once it serves; stops on SIGTERM or SIGINT.
#include <fcntl.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "sidecar/sidecar.h"

namespace {

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const auto& slice : slices)
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// One unary call, served on the thread gRPC delivers it on.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(sidecar::Sidecar& sidecar, grpc::GenericCallbackServerContext* context)
      : sidecar_(sidecar), context_(context) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Close(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    std::optional<std::string> token;
    const auto& headers = context_->client_metadata();
    if (const auto it = headers.find("dapr-api-token"); it != headers.end()) {
      token.emplace(it->second.data(), it->second.size());
    }
    sidecar::Answer answer = sidecar_.Handle(context_->method(), Flatten(request_), token);
    if (answer.hang) return;  // answered only by cancellation
    if (!answer.status.ok()) {
      Close(answer.status);
      return;
    }
    if (finished_.exchange(true)) return;
    grpc::Slice slice(answer.reply);
    reply_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void OnCancel() override { Close(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }

 private:
  // Cancellation may race the answer; the call is finished once only.
  void Close(const grpc::Status& status) {
    if (!finished_.exchange(true)) Finish(status);
  }

  sidecar::Sidecar& sidecar_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::atomic<bool> finished_{false};
};

class Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(sidecar::Sidecar& sidecar) : sidecar_(sidecar) {}
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new Call(sidecar_, context);
  }

 private:
  sidecar::Sidecar& sidecar_;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "sidecar: %s\nusage: sidecar [--port N] [--record FILE] [--fail METHOD=CODE]... "
               "[--hang METHOD]... [--empty-reads] [--die-after N]\n",
               why.c_str());
  std::exit(64);
}

template <typename T>
T Number(const std::string& text) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) Usage("not a number: " + text);
  return value;
}

grpc::StatusCode Code(const std::string& name) {
  for (int code = 1; code <= 16; ++code) {
    if (absl::StatusCodeToString(static_cast<absl::StatusCode>(code)) == name) {
      return static_cast<grpc::StatusCode>(code);
    }
  }
  Usage("not a gRPC error code name: " + name);
}

}  // namespace

int main(int argc, char** argv) {
  sidecar::Options options;
  int port = 0;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) Usage(flag + " needs a value");
      return args[++i];
    };
    if (flag == "--port") {
      port = Number<int>(value());
    } else if (flag == "--record") {
      const std::string& path = value();
      options.recordFd =
          open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
      if (options.recordFd < 0) Usage("cannot open " + path);
    } else if (flag == "--fail") {
      const std::string& spec = value();
      const size_t eq = spec.find('=');
      if (eq == std::string::npos) Usage("--fail wants METHOD=CODE");
      options.fail[spec.substr(0, eq)] = Code(spec.substr(eq + 1));
    } else if (flag == "--hang") {
      options.hang.insert(value());
    } else if (flag == "--empty-reads") {
      options.emptyReads = true;
    } else if (flag == "--die-after") {
      options.dieAfter = Number<uint64_t>(value());
    } else {
      Usage("unknown flag " + flag);
    }
  }
  if (const char* token = std::getenv("DAPR_API_TOKEN")) options.token = token;

  // Taken by sigwait() below; blocked before gRPC starts its threads so that they inherit it.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  sidecar::Sidecar sidecar(std::move(options));
  Service service(sidecar);
  grpc::ServerBuilder builder;
  // Two servers on one port would split the calls between them; make the second fail instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int chosen = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &chosen);
  builder.RegisterCallbackGenericService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || chosen == 0) {
    std::fprintf(stderr, "sidecar: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", chosen);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  // Calls still held (the hanging ones) are cancelled at the deadline.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  server->Wait();
  return 0;
}
