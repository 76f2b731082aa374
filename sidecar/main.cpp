// A stand-in for the sidecar's state API on 127.0.0.1, for tests and the local demo.
//
//   sidecar [--port N] [--record FILE] [--fail METHOD=CODE[:TEXT]]... [--reply METHOD=HEX]...
//           [--hang METHOD]... [--empty-reads] [--compressed-reads MIB] [--die-after N]
//
// CODE is a gRPC status code name or any number; TEXT is the status text, percent-decoded (%0A
// is a line feed). --reply answers the method with these bytes as the reply message.
// --compressed-reads answers every read with gzip that inflates to MIB MiB of zeros, marked as
// compressed whatever the client said it accepts.
//
// The token that calls must carry is read from DAPR_API_TOKEN, as the real sidecar does.
// Prints "listening on 127.0.0.1:PORT" once it serves; stops on SIGTERM or SIGINT.
#include <fcntl.h>
#include <grpcpp/alarm.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "sidecar/sidecar.h"

// gRPC declares this class a friend of ByteBuffer, for its own tests; here it reaches the core
// buffer to mark a reply as compressed already, which the public API cannot.
namespace grpc::internal {
class GrpcByteBufferPeer {
 public:
  explicit GrpcByteBufferPeer(ByteBuffer* buffer) : buffer_(buffer) {}
  grpc_byte_buffer* c_buffer() { return buffer_->c_buffer(); }

 private:
  ByteBuffer* buffer_;
};
}  // namespace grpc::internal

// Exported by gRPC's core library for its tests, declared in none of its public headers: the
// algorithms that the peer of a call accepts, one bit for each.
uint32_t grpc_call_test_only_get_encodings_accepted_by_peer(grpc_call* call);

namespace {

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const auto& slice : slices)
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

// Whatever comes back from the completion queue: each tag on it is one of these.
class Tag {
 public:
  virtual void Complete(bool ok) = 0;

 protected:
  ~Tag() = default;
};

// What the calls share. Only the queue's thread touches it.
struct Loop {
  sidecar::Sidecar& sidecar;
  grpc::AsyncGenericService& service;
  grpc::ServerCompletionQueue& cq;
  bool stopping = false;  // the queue is shut down: no operation may start on it any more
};

// One unary call, from its request to its end, handled on the queue's thread. It deletes itself
// once neither its operation in flight nor its done notification is still to come back.
class Call {
 public:
  // Puts a new call up for the next request that arrives.
  static void Request(Loop& loop) { new Call(loop); }

 private:
  template <void (Call::*Handler)(bool)>
  class Event final : public Tag {
   public:
    explicit Event(Call& call) : call_(call) {}
    void Complete(bool ok) override { (call_.*Handler)(ok); }

   private:
    Call& call_;
  };

  explicit Call(Loop& loop) : loop_(loop) {
    context_.AsyncNotifyWhenDone(&done_);
    stepPending_ = true;
    loop_.service.RequestCall(&context_, &stream_, &loop_.cq, &loop_.cq, &step_);
  }

  void OnStep(bool ok) {
    stepPending_ = false;
    if (!started_) {
      // A request fails only when the server shuts down; it then brings no done notification.
      if (!ok) {
        delete this;
        return;
      }
      started_ = true;
      donePending_ = true;
      if (!loop_.stopping) {
        stepPending_ = true;
        stream_.Read(&request_, &step_);
        Request(loop_);
      }
    } else if (reading_) {
      reading_ = false;
      Answer(ok);
    }
    DeleteIfOver();
  }

  void OnDone(bool) {
    donePending_ = false;
    DeleteIfOver();
  }

  void Answer(bool ok) {
    sidecar::Answer answer;
    if (ok) {
      sidecar::Request request{context_.method(), Flatten(request_), std::nullopt, {}};
      const auto& headers = context_.client_metadata();
      if (const auto it = headers.find("dapr-api-token"); it != headers.end()) {
        request.token.emplace(it->second.data(), it->second.size());
      }
      const uint32_t accepted =
          grpc_call_test_only_get_encodings_accepted_by_peer(context_.c_call());
      for (int algorithm = 0; algorithm < GRPC_COMPRESS_ALGORITHMS_COUNT; ++algorithm) {
        const char* name = nullptr;
        if (((accepted >> algorithm) & 1) != 0 &&
            grpc_compression_algorithm_name(static_cast<grpc_compression_algorithm>(algorithm),
                                            &name) != 0) {
          request.acceptEncodings.emplace_back(name);
        }
      }
      answer = loop_.sidecar.Handle(request);
    } else {
      answer.status = grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message");
    }
    // A hanging call ends with its done notification: the client cancels or its deadline passes.
    // One whose done notification came already was cancelled; there is nobody to answer.
    if (answer.hang || !donePending_ || loop_.stopping) return;
    stepPending_ = true;
    if (!answer.status.ok()) {
      stream_.Finish(answer.status, &step_);
      return;
    }
    grpc::Slice slice(answer.reply);
    reply_ = grpc::ByteBuffer(&slice, 1);
    if (answer.compressed) {
      context_.set_compression_algorithm(GRPC_COMPRESS_GZIP);
      grpc::internal::GrpcByteBufferPeer(&reply_).c_buffer()->data.raw.compression =
          GRPC_COMPRESS_GZIP;
    }
    stream_.WriteAndFinish(reply_, grpc::WriteOptions(), grpc::Status::OK, &step_);
  }

  void DeleteIfOver() {
    if (!stepPending_ && !donePending_) delete this;
  }

  Loop& loop_;
  grpc::GenericServerContext context_;
  grpc::GenericServerAsyncReaderWriter stream_{&context_};
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  Event<&Call::OnStep> step_{*this};
  Event<&Call::OnDone> done_{*this};
  bool started_ = false;  // the request was matched with a call from a client
  bool reading_ = true;   // the one step after the start is the read
  bool stepPending_ = false;
  bool donePending_ = false;
};

// Set by the stopping thread once the server is shut down, so that the queue's own thread shuts
// the queue down: only that thread starts operations, and none may start after it.
class Stop final : public Tag {
 public:
  explicit Stop(Loop& loop) : loop_(loop) {}
  void Complete(bool) override {
    loop_.stopping = true;
    loop_.cq.Shutdown();
  }

 private:
  Loop& loop_;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr,
               "sidecar: %s\nusage: sidecar [--port N] [--record FILE] "
               "[--fail METHOD=CODE[:TEXT]]... [--reply METHOD=HEX]... [--hang METHOD]... "
               "[--empty-reads] [--compressed-reads MIB] [--die-after N]\n",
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

// A code's name, or any number: a peer may send codes that have none.
grpc::StatusCode Code(const std::string& text) {
  for (int code = 1; code <= 16; ++code) {
    if (absl::StatusCodeToString(static_cast<absl::StatusCode>(code)) == text) {
      return static_cast<grpc::StatusCode>(code);
    }
  }
  return static_cast<grpc::StatusCode>(Number<int>(text));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char HexByte(char high, char low, const std::string& text) {
  const int h = HexDigit(high);
  const int l = HexDigit(low);
  if (h < 0 || l < 0) Usage("bad hex digits in " + text);
  return static_cast<char>(h * 16 + l);
}

// "%HH" stands for the byte HH, so that any byte fits into a command-line argument.
std::string PercentDecoded(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      bytes.push_back(text[i]);
    } else if (i + 2 < text.size()) {
      bytes.push_back(HexByte(text[i + 1], text[i + 2], text));
      i += 2;
    } else {
      Usage("a % without two hex digits in " + text);
    }
  }
  return bytes;
}

std::string HexDecoded(const std::string& text) {
  if (text.size() % 2 != 0) Usage("an odd number of hex digits: " + text);
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) bytes.push_back(HexByte(text[i], text[i + 1], text));
  return bytes;
}

// "METHOD=VALUE": the method and the value.
std::pair<std::string, std::string> MethodAnd(const std::string& flag, const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) Usage(flag + " wants METHOD=...");
  return {text.substr(0, eq), text.substr(eq + 1)};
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
      const auto [method, fault] = MethodAnd(flag, value());
      const size_t colon = fault.find(':');
      const std::string text = colon == std::string::npos ? "injected failure of " + method
                                                          : PercentDecoded(fault.substr(colon + 1));
      options.fail[method] = grpc::Status(Code(fault.substr(0, colon)), text);
    } else if (flag == "--reply") {
      const auto [method, hex] = MethodAnd(flag, value());
      options.replies[method] = HexDecoded(hex);
    } else if (flag == "--compressed-reads") {
      options.compressedReadsMiB = Number<uint32_t>(value());
      if (*options.compressedReadsMiB == 0 || *options.compressedReadsMiB > 4095) {
        Usage("--compressed-reads wants 1 to 4095 MiB");
      }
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
  grpc::AsyncGenericService service;
  grpc::ServerBuilder builder;
  // Two servers on one port would split the calls between them; make the second fail instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  int chosen = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(),
                           &chosen);
  builder.RegisterAsyncGenericService(&service);
  // One queue, polled by this thread alone: a call is handled where its bytes are read.
  const std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || chosen == 0) {
    std::fprintf(stderr, "sidecar: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }

  Loop loop{sidecar, service, *cq};
  Call::Request(loop);
  std::printf("listening on 127.0.0.1:%d\n", chosen);
  std::fflush(stdout);

  // Server::Shutdown blocks until the calls are over, which needs the queue polled meanwhile.
  Stop stopTag(loop);
  grpc::Alarm stopAlarm;
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stop, &signal);
    // Calls still held (the hanging ones) are cancelled at the deadline.
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    stopAlarm.Set(cq.get(), std::chrono::system_clock::now(), &stopTag);
  });

  void* tag = nullptr;
  bool ok = false;
  while (cq->Next(&tag, &ok)) static_cast<Tag*>(tag)->Complete(ok);
  stopper.join();
  return 0;
}
