// Benchmarks of the server socket layer, each run beside its baseline: connections accepted
// and routed per second (against a plain accept-read-close loop), and the CPU an idle
// server costs (against threads that poll every 500 microseconds, as a select-based
// request loop does). Compare the rows of one run; absolute figures depend on the machine.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame_decoder.h"
#include "protocol/wire.h"
#include "server/net/listener.h"
#include "server/net/worker_thread.h"
#include "server/net/unique_fd.h"

namespace telvo::server {
namespace {

constexpr auto kIdleWindow = std::chrono::seconds(2);
constexpr int kIdleThreads = 50;

const std::string& ConnectFrame() {
  static const std::string frame = protocol::MakeFrame("CONNECT;bench;secret;Sales;\n");
  return frame;
}

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

UniqueFd Connect(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.Reset();
  return fd;
}

// One client: connect, send the connect request, wait until the server side closes.
bool OneConnection(int port) {
  UniqueFd fd = Connect(port);
  if (!fd.Valid()) return false;
  const std::string& frame = ConnectFrame();
  if (::send(fd.Get(), frame.data(), frame.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(frame.size())) {
    return false;
  }
  char c;
  return ::recv(fd.Get(), &c, 1, 0) == 0;
}

// Reads its client's first request and answers nothing; with hold it then waits for the
// client to close, otherwise it ends the connection at once.
class QuietWorker : public WorkerThread {
 public:
  explicit QuietWorker(bool hold) : hold_(hold) {}
  void GetDatabaseInfo(std::string& alias, std::string& user) override {
    alias = "Sales";
    user = "bench";
  }

 protected:
  void ClientExecute() override {
    WorkerThread::ClientExecute();
    // Exactly the first frame's bytes: with hold, what follows is the client's close.
    protocol::FrameDecoder input;
    for (std::size_t missing; (missing = input.Missing()) > 0;) {
      if (ReadExactly(input.Room(missing), missing) != TReadResult::kComplete) return;
      input.Commit(static_cast<long>(missing));
    }
    std::string request;
    input.Next(request);
    while (hold_ && WaitForClientData(-1) == TWaitResult::kReadable &&
           ClientSocket()->ReceiveBuf(nullptr, -1) > 0) {
      char sink[256];
      ClientSocket()->ReceiveBuf(sink, sizeof sink);
    }
  }

 private:
  bool hold_;
};

struct TelvoServer : ListenerCallbacks {
  TelvoServer(int workers, bool hold) : hold_(hold) {
    socket.SetAddress("127.0.0.1");
    socket.SetThreadCount(workers);
    socket.Activate();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return started == workers; });
  }
  int Port() const { return socket.BoundPort(); }

  std::unique_ptr<WorkerThread> CreateWorker() override {
    return std::make_unique<QuietWorker>(hold_);
  }
  void WorkerStarted(WorkerThread&) override {
    {
      std::lock_guard lock(mutex);
      ++started;
    }
    cv.notify_all();
  }
  void WorkerEnded(WorkerThread&) override {}
  void ListenerFailure(const std::string&) override {}
  TLoginVerdict CheckLogin(const std::string&, const std::string&, const std::string&) override {
    return TLoginVerdict::kAccepted;
  }

  bool hold_;
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  Listener socket{*this};
};

// The baseline: one thread that accepts, reads the first frame and closes; no routing.
struct PlainServer {
  PlainServer() : listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    ::setsockopt(listener.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener.Get(), SOMAXCONN);
    socklen_t len = sizeof addr;
    ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      for (;;) {
        UniqueFd client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.Valid()) return;  // listener shut down
        std::string buffer(ConnectFrame().size(), '\0');
        std::size_t got = 0;
        while (got < buffer.size()) {
          const ssize_t n = ::recv(client.Get(), buffer.data() + got, buffer.size() - got, 0);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
      }
    });
  }
  ~PlainServer() {
    ::shutdown(listener.Get(), SHUT_RDWR);
    thread.join();
  }
  UniqueFd listener;
  int port = 0;
  std::thread thread;
};

void RunConnections(benchmark::State& state, int port) {
  std::int64_t failed = 0;
  for (auto _ : state) {
    if (!OneConnection(port)) ++failed;
  }
  state.counters["connections_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
}

void BM_Routed_Connections(benchmark::State& state) {
  TelvoServer server(8, false);
  RunConnections(state, server.Port());
}
BENCHMARK(BM_Routed_Connections)->UseRealTime()->MinTime(2.0);

void BM_Baseline_AcceptReadClose(benchmark::State& state) {
  PlainServer server;
  RunConnections(state, server.port);
}
BENCHMARK(BM_Baseline_AcceptReadClose)->UseRealTime()->MinTime(2.0);

// CPU used by the whole process while the benchmark thread sleeps through the window.
void MeasureIdle(benchmark::State& state) {
  for (auto _ : state) {
    const double cpu_before = CpuSeconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);  // the idle period itself is what is measured
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    state.counters["cpu_percent_of_core"] = 100.0 * (CpuSeconds() - cpu_before) / wall;
  }
}

void BM_Idle_ParkedWorkers(benchmark::State& state) {
  TelvoServer server(kIdleThreads, true);
  MeasureIdle(state);
}
BENCHMARK(BM_Idle_ParkedWorkers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Idle_WorkersHoldingIdleConnections(benchmark::State& state) {
  TelvoServer server(kIdleThreads, true);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kIdleThreads; ++i) {
    clients.push_back(Connect(server.Port()));
    ::send(clients.back().Get(), ConnectFrame().data(), ConnectFrame().size(), MSG_NOSIGNAL);
  }
  // Every connection routed: each worker is then parked in its wait for client data.
  while (server.socket.WaitingCount() != 0 ||
         server.socket.ConnectionCount() != static_cast<std::size_t>(kIdleThreads)) {
    std::this_thread::yield();
  }
  MeasureIdle(state);
}
BENCHMARK(BM_Idle_WorkersHoldingIdleConnections)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Baseline_Idle_Polling500us(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::vector<UniqueFd> ends;
  for (int i = 0; i < kIdleThreads; ++i) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ends.emplace_back(fds[0]);
    ends.emplace_back(fds[1]);
    threads.emplace_back([fd = fds[0], &stop] {
      while (!stop.load()) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        timeval tv{0, 500};
        ::select(fd + 1, &set, nullptr, nullptr, &tv);
      }
    });
  }
  MeasureIdle(state);
  stop = true;
  for (auto& t : threads) t.join();
}
BENCHMARK(BM_Baseline_Idle_Polling500us)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace telvo::server

BENCHMARK_MAIN();
