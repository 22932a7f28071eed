// Worker thread base: the idle wait, the hand-over of clients (from the router or from the
// waiting queue), the end of a client with the thread-cache decision, and the waits that a
// request loop uses. Every change of the worker's client happens under the listener's
// ListLock, so the router never sees a worker half-way between two states.
#include "server/net/client_thread.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "protocol/errors.h"
#include "server/net/listener.h"

namespace telvo::server {

TTelvoClientThread::TTelvoClientThread(std::unique_ptr<TTelvoClientWinSocket> ClientSocket) {
  if (ClientSocket) {
    server_socket_ = ClientSocket->ServerWinSocket();
    client_ = std::move(ClientSocket);
    InstallHooks();
    wake_signalled_ = true;  // serve it as soon as the thread runs
  }
}

TTelvoClientThread::~TTelvoClientThread() {
  if (thread_.joinable()) {
    Terminate();
    if (client_) client_->Shutdown();
    thread_.join();
  }
}

void TTelvoClientThread::Resume() {
  if (thread_.joinable() || finished_) return;
  thread_ = std::thread([this] { ThreadBody(); });
}

void TTelvoClientThread::WaitFor() {
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void TTelvoClientThread::ThreadBody() {
  thread_id_ = std::this_thread::get_id();
  try {
    Execute();
  } catch (...) {
    if (ServerSocket()) {
      ServerSocket()->ReportException("TTelvoClientThread - " +
                                      ExceptionText(std::current_exception()));
    }
  }
  LeaveListener();
  finished_.store(true, std::memory_order_release);
  if (ServerSocket()) ServerSocket()->WorkerEnded();
}

void TTelvoClientThread::Execute() {
  if (ServerSocket()) {
    try {
      ServerSocket()->ThreadStart(this);
    } catch (...) {
      ServerSocket()->ReportException("ThreadStart - " + ExceptionText(std::current_exception()));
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
  LeaveListener();
  if (ServerSocket()) {
    try {
      ServerSocket()->ThreadEnd(this);
    } catch (...) {
      ServerSocket()->ReportException("ThreadEnd - " + ExceptionText(std::current_exception()));
    }
  }
  try {
    DoTerminate();
  } catch (...) {
    if (ServerSocket()) {
      ServerSocket()->ReportException("DoTerminate - " + ExceptionText(std::current_exception()));
    }
  }
}

void TTelvoClientThread::LeaveListener() {
  std::unique_ptr<TTelvoClientWinSocket> done;
  if (ServerSocket()) {
    std::lock_guard lock(ServerSocket()->list_lock_);
    ServerSocket()->RemoveThreadLocked(this);
    terminated_ = true;
    busy_ = false;
    done = std::move(client_);
  } else {
    terminated_ = true;
    done = std::move(client_);
  }
  // Destroyed outside ListLock: the socket leaves Connections under that lock.
  done.reset();
}

void TTelvoClientThread::ClientExecute() { busy_ = true; }

void TTelvoClientThread::HandleException() {
  if (ServerSocket()) {
    ServerSocket()->ReportException("TTelvoClientThread - " + ExceptionText(handled_exception_));
  }
}

void TTelvoClientThread::Event(TSocketEvent SocketEvent) {
  if (ServerSocket()) ServerSocket()->ClientEvent(this, client_.get(), SocketEvent);
}

void TTelvoClientThread::Error(TErrorEvent& ErrorEvent, int& ErrorCode) {
  if (ServerSocket()) ServerSocket()->ClientError(this, client_.get(), ErrorEvent, ErrorCode);
}

void TTelvoClientThread::GetDatabaseInfo(std::string& DatabaseName, std::string& UserID) {
  DatabaseName.clear();
  UserID.clear();
}

bool TTelvoClientThread::ValidateDatabase(const std::string& /*DatabaseName*/,
                                          const std::string& /*UserID*/) {
  return true;
}

void TTelvoClientThread::InstallHooks() {
  client_->OnSocketEvent = [this](TDCustomWinSocket*, TSocketEvent e) { Event(e); };
  client_->OnErrorEvent = [this](TDCustomWinSocket*, TErrorEvent& e, int& code) { Error(e, code); };
}

void TTelvoClientThread::Wake() {
  // Notified under the lock: once woken, the worker may end and be destroyed by its
  // owner, so the waking thread must not touch the condition variable afterwards.
  std::lock_guard lock(wake_lock_);
  wake_signalled_ = true;
  wake_cv_.notify_one();
}

void TTelvoClientThread::ReActivateLocked(std::unique_ptr<TTelvoClientWinSocket> ClientSocket) {
  // ServerSocket is already the socket's listener (checked by the callers): it is fixed
  // before the thread starts and read by the worker without a lock.
  client_ = std::move(ClientSocket);
  ServerSocket()->AddThreadLocked(this);
  InstallHooks();
  Wake();
}

void TTelvoClientThread::ReActivate(std::unique_ptr<TTelvoClientWinSocket> ClientSocket) {
  if (!ClientSocket) return;
  TTelvoWinSocket* server = ClientSocket->ServerWinSocket();
  if (server == nullptr) throw EXSocketError("The client socket belongs to no listener");
  if (server_socket_ == nullptr && !thread_.joinable()) server_socket_ = server;
  if (server_socket_ != server) {
    throw EXSocketError("The client socket belongs to another listener than the worker");
  }
  std::unique_lock lock(server->list_lock_);
  if (client_) {
    lock.unlock();
    throw EXSocketError("The worker is already serving a client");
  }
  ReActivateLocked(std::move(ClientSocket));
}

void TTelvoClientThread::StopThread() {
  bool terminate_now = false;
  if (ServerSocket()) {
    std::lock_guard lock(ServerSocket()->list_lock_);
    terminate_now = !client_ && !busy_;
    // Also set for an idle worker, so that its end reads as an operator's stop.
    stop_after_client_ = true;
    if (terminate_now) {
      // Leaves the routing list at once, so no client is handed to a worker on its way out.
      ServerSocket()->RemoveThreadLocked(this);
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

void TTelvoClientThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  stop_fd_.Signal();
  Wake();
}

bool TTelvoClientThread::TakeWaitingClient() {
  // client_ is only looked at under ListLock here: the router may be handing this idle
  // worker a client at this very moment.
  if (server_socket_ == nullptr) return false;
  std::string alias, user;
  GetDatabaseInfo(alias, user);
  TTelvoWinSocket& server = *server_socket_.load();
  std::lock_guard lock(server.list_lock_);
  if (client_ || Terminated()) return false;
  std::optional<TWaitingClient> waiting = server.router_.TakeFor(alias, user);
  if (!waiting) return false;
  client_ = std::move(waiting->socket);
  server.AddThreadLocked(this);
  InstallHooks();
  return true;
}

bool TTelvoClientThread::StartConnect() {
  std::unique_lock lock(wake_lock_);
  wake_cv_.wait(lock, [this] { return wake_signalled_; });
  wake_signalled_ = false;
  return !Terminated();
}

bool TTelvoClientThread::EndConnect() {
  std::unique_ptr<TTelvoClientWinSocket> done;
  bool leave = false;
  if (ServerSocket()) {
    std::lock_guard lock(ServerSocket()->list_lock_);
    // Decided under ListLock together with leaving the list: a worker beyond the cache
    // must not stay listed as idle while it ends, or a client routed to it would be lost.
    leave = Terminated() || stop_after_client_ || !keep_in_cache_;
    if (leave) {
      ServerSocket()->RemoveThreadLocked(this);
      terminated_ = true;
    }
    busy_ = false;
    done = std::move(client_);
  } else {
    leave = Terminated() || stop_after_client_ || !keep_in_cache_;
    busy_ = false;
    done = std::move(client_);
  }
  done.reset();  // closes the connection and leaves Connections (takes ListLock)
  return leave;
}

TTelvoClientThread::TWaitResult TTelvoClientThread::WaitForClientData(int timeout_ms) {
  if (Terminated()) return TWaitResult::kStopped;
  TTelvoClientWinSocket* socket = client_.get();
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

TTelvoClientThread::TReadResult TTelvoClientThread::ReadExactly(void* buffer, std::size_t count,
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
    TTelvoClientWinSocket* socket = client_.get();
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
