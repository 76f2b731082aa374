/*
 * Answers state calls from an in-memory map, or with the faults and canned replies that the
 * options pick. The constructor builds the compressed reply once; after that each call goes
 * through Handle, which holds one mutex from counting the call to writing its record. Handle only
 * decides: hanging and marking a reply as compressed are left to its caller, through the Answer.
 * Calls that no option claims go on to Apply, which works on the map.
 */
#include "sidecar/sidecar.h"

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/json_util.h>
#include <unistd.h>
#include <zlib.h>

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

std::string GzipOfZeros(uint32_t mib) {
  // After a full flush deflate starts afresh, so every MiB of zeros compresses to the same block:
  // compress one and repeat it.
  const std::string zeros(1 << 20, '\0');
  std::string block(zeros.size(), '\0');
  z_stream z = {};
  // Negative window bits give raw deflate with no wrapper, since the gzip header and trailer are
  // written by hand below.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
  z.avail_in = static_cast<uInt>(zeros.size());
  z.next_out = reinterpret_cast<Bytef*>(block.data());
  z.avail_out = static_cast<uInt>(block.size());
  // A full flush, unlike a finish, ends on a byte boundary and marks no block as final, so copies
  // can be joined end to end.
  deflate(&z, Z_FULL_FLUSH);
  block.resize(block.size() - z.avail_out);
  deflateEnd(&z);

  const uLong blockCrc =
      crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
  uLong crc = 0;
  std::string gzip("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);  // no name, no time, Unix
  for (uint32_t i = 0; i < mib; ++i) {
    gzip += block;
    // The CRC of the joined data follows from the two CRCs and the second length, without reading
    // the zeros again. With mib 0 the loop is skipped and the CRC stays 0, as it is for empty
    // data.
    crc = i == 0 ? blockCrc : crc32_combine(crc, blockCrc, static_cast<z_off_t>(zeros.size()));
  }
  gzip += std::string("\x03\0", 2);  // an empty final block
  // 1024 gives 1073741824, while 4096 wraps to 0.
  const uint32_t size = mib << 20;   // the length, modulo 2^32 as gzip has it
  for (const uint32_t word : {static_cast<uint32_t>(crc), size}) {
    // Low byte first: the size of 1 MiB, 0x00100000, goes out as 00 00 10 00.
    for (int shift = 0; shift < 32; shift += 8) gzip.push_back(static_cast<char>(word >> shift));
  }
  return gzip;
}

// bomb_ reads options_, not the moved-from parameter, so options_ must stay declared before it.
Sidecar::Sidecar(Options options)
    : options_(std::move(options)),
      bomb_(options_.compressedReadsMiB ? GzipOfZeros(*options_.compressedReadsMiB) : "") {}

Answer Sidecar::Handle(const Request& request) {
  const std::lock_guard<std::mutex> lock(mu_);
  Answer answer;
  const std::string_view method = request.method;
  const bool ours = method.substr(0, kService.size()) == kService;
  const std::string name(ours ? method.substr(kService.size()) : std::string_view());

  // With dieAfter 6, six calls are served and the seventh kills the process before it is answered
  // or recorded. Calls refused for their token count too.
  if (options_.dieAfter && calls_ == *options_.dieAfter) raise(SIGKILL);
  ++calls_;

  const auto& token = request.token;
  if (!options_.token.empty() && !(token && SameToken(*token, options_.token))) {
    answer.status = {grpc::StatusCode::UNAUTHENTICATED, "missing or wrong dapr-api-token"};
  } else if (options_.hang.count(name) != 0) {
    answer.hang = true;
  } else if (const auto fault = options_.fail.find(name); fault != options_.fail.end()) {
    answer.status = fault->second;
  } else if (const auto reply = options_.replies.find(name); reply != options_.replies.end()) {
    answer.reply = reply->second;
  } else if (name == "GetState" && options_.compressedReadsMiB) {
    answer.reply = bomb_;
    answer.compressed = true;
  } else {
    answer.status = Apply(name, request.body, answer.reply);
  }
  // Still under the lock, so records keep the order of the calls and the key count is the one this
  // call left. Refused and hanging calls are recorded too.
  Record(request, store_.size());
  return answer;
}

grpc::Status Sidecar::Apply(std::string_view name, const std::string& request, std::string& reply) {
  if (name == "SaveState") {
    runtime::SaveStateRequest in;
    if (!in.ParseFromString(request)) return kBadRequest;
    if (in.store_name() != kStoreName) return NoStore(in.store_name());
    // A key given twice keeps its last value.
    for (const auto& item : in.states()) store_[item.key()] = item.value();
    reply = google::protobuf::Empty().SerializeAsString();
    return grpc::Status::OK;
  }
  if (name == "GetState") {
    runtime::GetStateRequest in;
    if (!in.ParseFromString(request)) return kBadRequest;
    if (in.store_name() != kStoreName) return NoStore(in.store_name());
    runtime::GetStateResponse out;
    // A missing key is no error: the answer is OK with no data, just as emptyReads makes it for a
    // stored one.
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

void Sidecar::Record(const Request& request, size_t keys) {
  if (options_.recordFd < 0) return;
  CallRecord record;
  record.set_method(std::string(request.method));
  record.set_request(request.body);
  // Left unset when no header came, which keeps that apart from an empty token.
  if (request.token) record.set_token(*request.token);
  record.set_keys_after(static_cast<uint32_t>(keys));
  for (const auto& encoding : request.acceptEncodings) record.add_accept_encodings(encoding);
  std::string line;
  google::protobuf::util::JsonPrintOptions print;
  print.always_print_primitive_fields = true;
  if (!google::protobuf::util::MessageToJsonString(record, &line, print).ok()) return;
  line.push_back('\n');
  // One write a record, so that a reader never sees half a line of a finished call.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = write(options_.recordFd, rest.data(), rest.size());
    // A short write goes on with the rest; an error gives up on the record, and the call is still
    // answered.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace sidecar
