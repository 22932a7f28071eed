// Worker thread base: the idle wait, the hand-over of clients (from the router or from the
// waiting queue), the end of a client with the thread-cache decision, and the waits that a
// request loop uses. Every change of the worker's client happens under the registry lock,
// so the router never sees a worker half-way between two states.
#include "server/net/worker_thread.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "server/net/worker_registry.h"

namespace telvo::server {

WorkerThread::WorkerThread() = default;

WorkerThread::~WorkerThread() {
  if (thread_.joinable()) {
    Terminate();
    if (client_) client_->Shutdown();
    thread_.join();
  }
}

void WorkerThread::Resume() {
  if (thread_.joinable() || finished_) return;
  thread_ = std::thread([this] { ThreadBody(); });
}

void WorkerThread::WaitFor() {
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void WorkerThread::Report(const std::string& text) const noexcept {
  if (WorkerRegistry* registry = Registry()) registry->Report(text);
}

void WorkerThread::ThreadBody() {
  thread_id_ = std::this_thread::get_id();
  try {
    Execute();
  } catch (...) {
    Report("TTelvoClientThread - " + ExceptionText(std::current_exception()));
  }
  LeaveRegistry();
  finished_.store(true, std::memory_order_release);
  if (Registry()) Registry()->WorkerEnded();
}

void WorkerThread::Execute() {
  if (Registry()) {
    try {
      Registry()->Callbacks().WorkerStarted(*this);
    } catch (...) {
      Report("ThreadStart - " + ExceptionText(std::current_exception()));
    }
  }
  try {
    for (;;) {
      if (TakeWaitingClient() || StartConnect()) {
        if (client_) ClientExecute();
      }
      if (EndConnect()) break;
    }
  } catch (...) {
    handled_exception_ = std::current_exception();
    HandleException();
    handled_exception_ = nullptr;
    keep_in_cache_ = false;
  }
  // The routing must never reach a thread that has ended.
  LeaveRegistry();
  if (Registry()) {
    try {
      Registry()->Callbacks().WorkerEnded(*this);
    } catch (...) {
      Report("ThreadEnd - " + ExceptionText(std::current_exception()));
    }
  }
  try {
    DoTerminate();
  } catch (...) {
    Report("DoTerminate - " + ExceptionText(std::current_exception()));
  }
}

void WorkerThread::LeaveRegistry() {
  std::unique_ptr<ClientConnection> done;
  if (WorkerRegistry* registry = Registry()) {
    std::lock_guard lock(registry->lock_);
    registry->RemoveWorkerLocked(this);
    terminated_ = true;
    busy_ = false;
    done = std::move(client_);
  } else {
    terminated_ = true;
    done = std::move(client_);
  }
  // Destroyed outside the registry lock: the connection leaves the registry under it.
  done.reset();
}

void WorkerThread::ClientExecute() { busy_ = true; }

void WorkerThread::HandleException() {
  Report("TTelvoClientThread - " + ExceptionText(handled_exception_));
}

void WorkerThread::GetDatabaseInfo(std::string& alias, std::string& user) {
  alias.clear();
  user.clear();
}

bool WorkerThread::ValidateDatabase(const std::string& /*alias*/, const std::string& /*user*/) {
  return true;
}

void WorkerThread::Wake() {
  // Notified under the lock: once woken, the worker may end and be destroyed by its
  // owner, so the waking thread must not touch the condition variable afterwards.
  std::lock_guard lock(wake_lock_);
  wake_signalled_ = true;
  wake_cv_.notify_one();
}

void WorkerThread::HandOverLocked(std::unique_ptr<ClientConnection> client) {
  client_ = std::move(client);
  Registry()->AddWorkerLocked(this);
  Wake();
}

void WorkerThread::StopThread() {
  bool terminate_now = false;
  if (WorkerRegistry* registry = Registry()) {
    std::lock_guard lock(registry->lock_);
    terminate_now = !client_ && !busy_;
    // Also set for an idle worker, so that its end reads as an operator's stop.
    stop_after_client_ = true;
    if (terminate_now) {
      // Leaves the routing list at once, so no client is handed to a worker on its way out.
      registry->RemoveWorkerLocked(this);
      terminated_ = true;
    }
  } else {
    terminate_now = !busy_;
    if (terminate_now)
      terminated_ = true;
    else
      stop_after_client_ = true;
  }
  if (terminate_now) {
    stop_fd_.Signal();
    Wake();
  }
}

void WorkerThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  stop_fd_.Signal();
  Wake();
}

bool WorkerThread::TakeWaitingClient() {
  // client_ is only looked at under the registry lock here: the router may be handing this
  // idle worker a client at this very moment.
  WorkerRegistry* registry = Registry();
  if (registry == nullptr) return false;
  std::string alias, user;
  GetDatabaseInfo(alias, user);
  std::lock_guard lock(registry->lock_);
  if (client_ || Terminated()) return false;
  std::optional<TWaitingClient> waiting = registry->router_.TakeFor(alias, user);
  if (!waiting) return false;
  client_ = std::move(waiting->socket);
  registry->AddWorkerLocked(this);
  return true;
}

bool WorkerThread::StartConnect() {
  std::unique_lock lock(wake_lock_);
  wake_cv_.wait(lock, [this] { return wake_signalled_; });
  wake_signalled_ = false;
  return !Terminated();
}

bool WorkerThread::EndConnect() {
  std::unique_ptr<ClientConnection> done;
  bool leave = false;
  if (WorkerRegistry* registry = Registry()) {
    std::lock_guard lock(registry->lock_);
    // Decided under the registry lock together with leaving the list: a worker beyond the
    // cache must not stay listed as idle while it ends, or a client routed to it would be
    // lost.
    leave = Terminated() || stop_after_client_ || !keep_in_cache_;
    if (leave) {
      registry->RemoveWorkerLocked(this);
      terminated_ = true;
    }
    busy_ = false;
    done = std::move(client_);
  } else {
    leave = Terminated() || stop_after_client_ || !keep_in_cache_;
    busy_ = false;
    done = std::move(client_);
  }
  done.reset();  // closes the connection and leaves the registry (takes its lock)
  return leave;
}

WorkerThread::TWaitResult WorkerThread::WaitForClientData(int timeout_ms) {
  if (Terminated()) return TWaitResult::kStopped;
  ClientConnection* socket = client_.get();
  if (socket == nullptr || !socket->Connected()) return TWaitResult::kReadable;
  if (socket->HasBufferedInput()) return TWaitResult::kReadable;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    pollfd fds[2] = {{socket->SocketHandle(), POLLIN, 0}, {stop_fd_.Fd(), POLLIN, 0}};
    int wait = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    const int n = ::poll(fds, 2, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EXSocketError(SocketErrorText(errno, "poll"));
    }
    if (fds[1].revents != 0 || Terminated()) return TWaitResult::kStopped;
    if (fds[0].revents != 0) return TWaitResult::kReadable;
    return TWaitResult::kTimeout;
  }
}

WorkerThread::TReadResult WorkerThread::ReadExactly(void* buffer, std::size_t count,
                                                    int timeout_ms) {
  auto* out = static_cast<char*>(buffer);
  std::size_t got = 0;
  while (got < count) {
    switch (WaitForClientData(timeout_ms)) {
      case TWaitResult::kStopped:
        return TReadResult::kStopped;
      case TWaitResult::kTimeout:
        return TReadResult::kTimeout;
      case TWaitResult::kReadable:
        break;
    }
    ClientConnection* socket = client_.get();
    if (socket == nullptr) return TReadResult::kPeerClosed;
    const std::size_t want = std::min<std::size_t>(count - got, 1 << 30);
    const int n = socket->ReceiveBuf(out + got, static_cast<int>(want));
    if (n <= 0) {
      // 0: the peer closed; -1 with the socket still open: a spurious wake-up.
      if (n < 0 && socket->Connected()) continue;
      return TReadResult::kPeerClosed;
    }
    got += static_cast<std::size_t>(n);
  }
  return TReadResult::kComplete;
}

}  // namespace telvo::server
