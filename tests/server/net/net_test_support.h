// Test helpers for the server socket layer: a blocking test client speaking frames, a
// worker that answers each frame with its own id, an event log that tests wait on through
// a condition variable, and a fixture running a Listener on 127.0.0.1 at a free port.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/errors.h"
#include "protocol/frame_decoder.h"
#include "protocol/wire.h"
#include "server/net/listener.h"
#include "server/net/worker_thread.h"
#include "server/net/unique_fd.h"

namespace telvo::testing {
using namespace telvo::server;

inline constexpr auto kAwait = std::chrono::seconds(10);  // safety net, never a pacing sleep

inline std::string ConnectRequest(const std::string& user, const std::string& password,
                                  const std::string& alias) {
  return "CONNECT;" + user + ";" + password + ";" + alias + ";\n";
}
inline std::string FileInfoRequest() { return "FILEINFO;;;0;\nftp/root;file.txt"; }

// Number of entries of a /proc/self directory (threads in task/, descriptors in fd/).
inline int CountEntries(const char* path) {
  int count = 0;
  if (DIR* dir = ::opendir(path)) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}
// ThreadSanitizer starts a background thread of its own when the process creates its first
// thread; one throwaway thread before the first count puts it into every count alike.
inline int ThreadCountNow() {
  static const bool primed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)primed;
  return CountEntries("/proc/self/task");
}
inline int FdCountNow() { return CountEntries("/proc/self/fd") - 1; }  // minus opendir's own

// Listener callbacks made of functions a test sets as it needs them. Without check_login
// every login is accepted; without create_worker no worker is supplied.
struct HookCallbacks : ListenerCallbacks {
  std::function<std::unique_ptr<WorkerThread>()> create_worker;
  std::function<void(WorkerThread&)> worker_started;
  std::function<void(WorkerThread&)> worker_ended;
  std::function<void(const std::string&)> failure;
  std::function<TLoginVerdict(const std::string&, const std::string&, const std::string&)>
      check_login;
  std::function<void(const std::string&, std::size_t)> client_queued;
  std::function<void(ClientConnection&)> client_accepted;

  std::unique_ptr<WorkerThread> CreateWorker() override {
    return create_worker ? create_worker() : nullptr;
  }
  void WorkerStarted(WorkerThread& worker) override {
    if (worker_started) worker_started(worker);
  }
  void WorkerEnded(WorkerThread& worker) override {
    if (worker_ended) worker_ended(worker);
  }
  void ListenerFailure(const std::string& text) override {
    if (failure) failure(text);
  }
  TLoginVerdict CheckLogin(const std::string& alias, const std::string& user,
                           const std::string& password) override {
    return check_login ? check_login(alias, user, password) : TLoginVerdict::kAccepted;
  }
  void ClientQueued(const std::string& key, std::size_t waiting) override {
    if (client_queued) client_queued(key, waiting);
  }
  void ClientAccepted(ClientConnection& connection) override {
    if (client_accepted) client_accepted(connection);
  }
};

// A blocking client; every read gives up after kAwait so a fault fails instead of hanging.
class TestClient {
 public:
  explicit TestClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    timeval tv{static_cast<time_t>(kAwait.count()), 0};
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }

  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(::send(fd_.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void SendFrame(const std::string& plain) { SendRaw(protocol::MakeFrame(plain)); }
  void HalfClose() { ::shutdown(fd_.Get(), SHUT_WR); }
  void Close() { fd_.Reset(); }

  // Reads exactly n bytes; fewer when the connection ends or the safety time-out passes.
  std::string ReadRaw(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_.Get(), out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // The plain text of the next frame; "<no frame>" when none arrives. Reads exactly the
  // frame's bytes, so raw reads may follow.
  std::string ReadFrame() {
    protocol::FrameDecoder decoder;
    for (std::size_t missing; (missing = decoder.Missing()) > 0;) {
      const std::string bytes = ReadRaw(missing);
      decoder.Feed(bytes);
      if (bytes.size() != missing) break;
    }
    std::string plain;
    return decoder.Next(plain) ? plain : "<no frame>";
  }
  // Sends a request and returns the reply's plain text.
  std::string Ask(const std::string& plain) {
    SendFrame(plain);
    return ReadFrame();
  }
  // True when the server closed the connection (end of stream or reset) within kAwait.
  bool ServerClosed() {
    char c;
    const ssize_t r = ::recv(fd_.Get(), &c, 1, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

 private:
  UniqueFd fd_;
};

// Everything the hooks report, guarded by one mutex; tests wait on it.
class EventLog {
 public:
  template <class Pred>
  bool Await(Pred pred) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kAwait, [&] { return pred(*this); });
  }
  template <class F>
  void Update(F change) {
    {
      std::lock_guard lock(mutex_);
      change(*this);
    }
    cv_.notify_all();
  }
  // Read a field safely from the test thread.
  template <class F>
  auto Read(F read) {
    std::lock_guard lock(mutex_);
    return read(*this);
  }

  std::vector<int> started;
  std::vector<int> ended;
  std::vector<int> served;  // id per finished client
  std::vector<std::string> errors;
  std::vector<std::string> queued_keys;
  int accepted = 0;

  bool Contains(const std::vector<int>& v, int id) const {
    return std::find(v.begin(), v.end(), id) != v.end();
  }
  bool ErrorContains(const std::string& text) const {
    for (const auto& e : errors) {
      if (e.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

struct WorkerPlan {
  std::string alias;
  std::string user;
  bool valid = true;
  bool blocking_reads = false;  // after its first reply, block in ReceiveBuf, deaf to stops
};

// The reply a TestWorker gives to a request.
inline std::string ReplyOf(int worker_id, const std::string& request) {
  return std::to_string(worker_id).insert(0, 1, 'W') + ";" + std::to_string(request.size()) + ";";
}

// Answers every frame with "W<id>;<plain length>;".
class TestWorker : public WorkerThread {
 public:
  TestWorker(int id, WorkerPlan plan, EventLog& log) : id_(id), plan_(std::move(plan)), log_(log) {}

  int Id() const { return id_; }
  void GetDatabaseInfo(std::string& alias, std::string& user) override {
    alias = plan_.alias;
    user = plan_.user;
  }
  bool ValidateDatabase(const std::string&, const std::string&) override { return plan_.valid; }

 protected:
  void ClientExecute() override {
    WorkerThread::ClientExecute();
    protocol::FrameDecoder input;
    bool first = true;
    for (;;) {
      if (plan_.blocking_reads && !first) {
        char c;
        if (ClientSocket()->ReceiveBuf(&c, 1) <= 0) break;
        continue;
      }
      first = false;
      // Exactly one frame's bytes, so that the blocking reads above start after it.
      std::size_t missing;
      bool complete = true;
      while (complete && (missing = input.Missing()) > 0) {
        complete = ReadExactly(input.Room(missing), missing) == TReadResult::kComplete;
        if (complete) input.Commit(static_cast<long>(missing));
      }
      std::string plain;
      if (!complete || !input.Next(plain)) break;
      const std::string reply = protocol::MakeFrame(ReplyOf(id_, plain));
      ClientSocket()->SendBuf(reply.data(), static_cast<int>(reply.size()));
    }
    log_.Update([&](EventLog& l) { l.served.push_back(id_); });
  }

 private:
  int id_;
  WorkerPlan plan_;
  EventLog& log_;
};

// A Listener whose workers are TestWorkers made from plans in
// creation order (worker i gets plans[i]).
class NetFixture : public ::testing::Test {
 protected:
  void Configure(std::vector<WorkerPlan> plans) {
    plans_ = std::move(plans);
    server_.SetThreadCount(static_cast<int>(plans_.size()));
    hooks_.create_worker = [this]() -> std::unique_ptr<WorkerThread> {
      std::lock_guard lock(workers_lock_);
      const int id = static_cast<int>(workers_.size());
      if (static_cast<std::size_t>(id) >= plans_.size() || !supply_workers_) return nullptr;
      auto worker = std::make_unique<TestWorker>(id, plans_[static_cast<std::size_t>(id)], log_);
      workers_.push_back(worker.get());
      return worker;
    };
    hooks_.worker_started = [this](WorkerThread& t) {
      const int id = static_cast<TestWorker&>(t).Id();
      log_.Update([id](EventLog& l) { l.started.push_back(id); });
    };
    hooks_.worker_ended = [this](WorkerThread& t) {
      const int id = static_cast<TestWorker&>(t).Id();
      log_.Update([id](EventLog& l) { l.ended.push_back(id); });
    };
    hooks_.failure = [this](const std::string& m) {
      log_.Update([&](EventLog& l) { l.errors.push_back(m); });
    };
    hooks_.client_accepted = [this](ClientConnection&) {
      log_.Update([](EventLog& l) { ++l.accepted; });
    };
    hooks_.client_queued = [this](const std::string& key, std::size_t) {
      log_.Update([&](EventLog& l) { l.queued_keys.push_back(key); });
    };
  }

  // Activates on 127.0.0.1, port 0, and waits until every start-up worker runs.
  void Start(std::vector<WorkerPlan> plans) {
    Configure(std::move(plans));
    server_.SetAddress("127.0.0.1");
    server_.Activate();
    port_ = server_.BoundPort();
    ASSERT_NE(port_, 0);
    const std::size_t n = plans_.size();
    ASSERT_TRUE(log_.Await([n](EventLog& l) { return l.started.size() == n; }));
  }

  void SetSupplyWorkers(bool value) {
    std::lock_guard lock(workers_lock_);
    supply_workers_ = value;
  }
  void AddPlan(WorkerPlan plan) {
    std::lock_guard lock(workers_lock_);
    plans_.push_back(std::move(plan));
  }
  TestWorker* Worker(int id) {
    std::lock_guard lock(workers_lock_);
    return workers_.at(static_cast<std::size_t>(id));
  }
  bool AwaitQueued(std::size_t n) {
    return log_.Await([n](EventLog& l) { return l.queued_keys.size() >= n; });
  }
  bool AwaitAccepted(int n) {
    return log_.Await([n](EventLog& l) { return l.accepted >= n; });
  }
  bool AwaitError(const std::string& text) {
    return log_.Await([&text](EventLog& l) { return l.ErrorContains(text); });
  }
  bool AwaitEnded(int id) {
    return log_.Await([id](EventLog& l) { return l.Contains(l.ended, id); });
  }

  EventLog log_;             // outlives server_, whose hooks write to it
  std::mutex workers_lock_;  // guards the three below (create_worker runs in other threads)
  std::vector<WorkerPlan> plans_;
  std::vector<TestWorker*> workers_;  // valid until the worker ended
  bool supply_workers_ = true;
  HookCallbacks hooks_;  // outlives server_, which calls it
  Listener server_{hooks_};
  int port_ = 0;
};

}  // namespace telvo::testing
