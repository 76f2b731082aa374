// One warm state call through our client against the stand-in sidecar (its own process, as in a
// real run), beside a raw loopback TCP round trip of a few bytes as the floor.
//
//   call_bench [--sidecar PATH] [benchmark flags]
//
// Besides the benchmark's own columns it prints, per call, the sidecar's CPU time and how often
// its threads were put on a CPU (read from /proc/PID/task/*/schedstat), and the ratio of a
// call to the round trip. Figures only: timing never makes it fail.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/dapr_client.h"

namespace {

#ifndef SIDECAR_PATH
#define SIDECAR_PATH "sidecar"
#endif

// The sidecar child process and the port it listens on.
struct Sidecar {
  pid_t pid = -1;
  std::string port;
};
Sidecar g_sidecar;

// Starts the sidecar on a free port and reads the port from its first line.
std::optional<Sidecar> StartSidecar(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(path.c_str(), path.c_str(), "--port", "0", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c = 0;
  while (line.size() < 200 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  const size_t colon = line.rfind(':');
  if (line.rfind("listening on 127.0.0.1:", 0) != 0 || colon == std::string::npos) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return Sidecar{pid, line.substr(colon + 1)};
}

void StopSidecar() {
  if (g_sidecar.pid <= 0) return;
  kill(g_sidecar.pid, SIGTERM);
  waitpid(g_sidecar.pid, nullptr, 0);
  g_sidecar.pid = -1;
}

// CPU time and times scheduled, summed over the sidecar's threads.
struct SchedStat {
  double cpuNs = 0;
  double slices = 0;
};

SchedStat ReadSchedStat(pid_t pid) {
  SchedStat total;
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double run = 0;
    double wait = 0;
    double slices = 0;
    if (in >> run >> wait >> slices) {
      total.cpuNs += run;
      total.slices += slices;
    }
  }
  return total;
}

void BM_GetState(benchmark::State& state) {
  const auto client = dapr::NewClient();
  if (!client) {
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  const dapr::Context ctx = dapr::Background();
  // Warm: the connection is up and the key holds a value.
  if (!client->SaveState(ctx, "statestore", "1", "{\"orderId\":1}")) {
    state.SkipWithError("SaveState failed");
    return;
  }
  const SchedStat before = ReadSchedStat(g_sidecar.pid);
  for (auto _ : state) {
    auto item = client->GetState(ctx, "statestore", "1");
    if (!item) {
      state.SkipWithError(item.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(item->value);
  }
  const SchedStat after = ReadSchedStat(g_sidecar.pid);
  state.counters["sidecar_cpu_us"] =
      benchmark::Counter((after.cpuNs - before.cpuNs) / 1e3, benchmark::Counter::kAvgIterations);
  state.counters["sidecar_wakeups"] =
      benchmark::Counter(after.slices - before.slices, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetState)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Echoes what it reads until the peer closes.
void Echo(int listener) {
  const int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) return;
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::array<char, 64> buf{};
  for (;;) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    if (write(fd, buf.data(), static_cast<size_t>(n)) != n) break;
  }
  close(fd);
}

void BM_LoopbackRoundTrip(benchmark::State& state) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    if (listener >= 0) close(listener);
    return;
  }
  std::thread echo(Echo, listener);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect to the echo thread");
  } else {
    constexpr std::array<char, 8> kMessage{'r', 'o', 'u', 'n', 'd', 't', 'r', 'p'};
    std::array<char, 8> back{};
    for (auto _ : state) {
      if (write(fd, kMessage.data(), kMessage.size()) != static_cast<ssize_t>(kMessage.size())) {
        state.SkipWithError("write failed");
        break;
      }
      size_t got = 0;
      while (got < back.size()) {
        const ssize_t n = read(fd, back.data() + got, back.size() - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      if (got != back.size()) {
        state.SkipWithError("echo closed early");
        break;
      }
    }
  }
  if (fd >= 0) close(fd);
  shutdown(listener, SHUT_RDWR);  // frees the echo thread if it never got a connection
  echo.join();
  close(listener);
}
BENCHMARK(BM_LoopbackRoundTrip)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

// The console report, keeping each benchmark's wall time per call for the ratio at the end.
class Reporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: the flag --benchmark_color does not reach a reporter of our own.
  Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions, the median stands for the benchmark; without, its one run.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const double ns =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
      wallNs_[run.run_name.function_name] = ns;
    }
  }
  std::optional<double> WallNs(const std::string& name) const {
    const auto it = wallNs_.find(name);
    if (it == wallNs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, double> wallNs_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string sidecarPath = SIDECAR_PATH;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string(argv[i]) == "--sidecar" && i + 1 < argc) {
      sidecarPath = argv[++i];
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());

  const auto sidecar = StartSidecar(sidecarPath);
  if (!sidecar) {
    std::fprintf(stderr, "call_bench: cannot start the sidecar %s\n", sidecarPath.c_str());
    return 1;
  }
  g_sidecar = *sidecar;
  setenv("DAPR_GRPC_PORT", g_sidecar.port.c_str(), 1);

  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  StopSidecar();

  const auto call = reporter.WallNs("BM_GetState");
  const auto floor = reporter.WallNs("BM_LoopbackRoundTrip");
  if (call && floor && *floor > 0) {
    std::printf("\nwarm GetState %.1f us, loopback round trip %.1f us: %.1fx the floor\n",
                *call / 1e3, *floor / 1e3, *call / *floor);
  }
  benchmark::Shutdown();
  return 0;
}
