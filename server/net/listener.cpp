// Listener and accept thread. The accept thread sleeps in one poll() over its wake-up
// descriptor, the listening socket and every connection whose first frame is not complete
// yet; a connection is routed once its whole first frame can be peeked, so a slow or
// silent client never holds up the others and never holds ListLock.
#include "server/net/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "protocol/errors.h"
#include "protocol/frame_decoder.h"
#include "protocol/reply_writer.h"
#include "protocol/wire.h"
#include "server/net/client_thread.h"
#include "server/net/first_request.h"

namespace telvo::server {
using namespace telvo::protocol;
namespace {

constexpr int kAcceptBurst = 64;  // connections taken per wake-up before polling again
constexpr std::size_t kMaxPendingClients = 1024;               // unrouted connections held at once
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // back-off when out of descriptors

std::string PeerText(TTelvoClientWinSocket& socket) { return socket.PeerName(); }

// An error reply and the close reply, framed by the reply writer as every reply a worker
// sends, for a connection that is refused before any worker sees it.
std::string RefusalFrames(std::string_view message) {
  class Collect : public ByteSink {
   public:
    std::size_t Write(const char* data, std::size_t size) override {
      bytes.append(data, size);
      return size;
    }
    bool Connected() const override { return true; }
    std::string bytes;
  } sink;
  ReplyWriter writer(sink);
  writer.SendResult(ErrorText(message), false);
  writer.SendResult(kCloseReply, false);
  return std::move(sink.bytes);
}

void SetReceiveLowWater(int fd, std::size_t bytes) {
  const int value = static_cast<int>(std::max<std::size_t>(bytes, 1));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TTelvoAcceptThread

TTelvoAcceptThread::TTelvoAcceptThread(TTelvoWinSocket* ServerSocket)
    : server_socket_(ServerSocket) {}

TTelvoAcceptThread::~TTelvoAcceptThread() {
  Terminate();
  WaitFor();
}

void TTelvoAcceptThread::Start() {
  thread_ = std::thread([this] {
    thread_id_ = std::this_thread::get_id();
    try {
      Execute();
    } catch (...) {
      server_socket_->ReportException("TTelvoAcceptThread - " +
                                      ExceptionText(std::current_exception()));
    }
    server_socket_->DropPendingClients();
  });
}

void TTelvoAcceptThread::Terminate() {
  terminated_.store(true, std::memory_order_release);
  server_socket_->accept_wake_.Signal();
}

void TTelvoAcceptThread::WaitFor() {
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
}

void TTelvoAcceptThread::Execute() {
  server_socket_->StartInitialWorkers(*this);
  while (!Terminated()) {
    try {
      server_socket_->AcceptPass(*this);
    } catch (...) {
      server_socket_->ReportException("Accept - " + ExceptionText(std::current_exception()));
    }
  }
}

// ---------------------------------------------------------------------------------------
// TTelvoWinSocket: properties and lists

TTelvoWinSocket::TTelvoWinSocket(int ASocket) : TDCustomWinSocket(ASocket) {
  SetASyncStyles(kListenerAsyncStyles);
  peek_buffer_.resize(kMaxFirstFrame);
}

TTelvoWinSocket::~TTelvoWinSocket() {
  OnSocketEvent = nullptr;
  try {
    if (Connected()) Disconnect(SocketHandle());
  } catch (const std::exception& e) {
    ReportException(std::string("TTelvoWinSocket - ") + e.what());
  }
  StopAcceptThread();
  DropWaitingClients();
  StopAllWorkers();  // workers created while not listening
}

void TTelvoWinSocket::SetServerType(TServerType Value) {
  if (Value == server_type_) return;
  if (Connected()) throw EXSocketError(std::string(kCantChangeWhileActive));
  server_type_ = Value;
  SetASyncStyles(Value == stThreadBlocking ? 0 : kListenerAsyncStyles);
}

void TTelvoWinSocket::SetThreadCacheSize(int Value) {
  std::lock_guard lock(list_lock_);
  const int old = thread_cache_size_.load();
  if (Value == old) return;
  const int start = std::min(Value, old);
  thread_cache_size_ = Value;
  for (std::size_t i = 0; i < active_threads_.size(); ++i) {
    active_threads_[i]->SetKeepInCache(active_threads_[i]->Pinned() || static_cast<int>(i) < start);
  }
}

void TTelvoWinSocket::SetThreadCount(int Value) {
  std::lock_guard lock(list_lock_);
  thread_count_ = Value;
}

void TTelvoWinSocket::SetFirstFrameTimeout(int Milliseconds) {
  if (Milliseconds <= 0) {
    throw EXSocketError(
        "The first request time-out must be a positive number of milliseconds, not " +
        std::to_string(Milliseconds));
  }
  first_frame_timeout_ms_ = Milliseconds;
}

std::size_t TTelvoWinSocket::ConnectionCount() const {
  std::lock_guard lock(list_lock_);
  return connections_.size();
}

std::vector<TTelvoClientThread*> TTelvoWinSocket::ActiveThreads() const {
  std::lock_guard lock(list_lock_);
  return active_threads_;
}

std::vector<std::string> TTelvoWinSocket::WaitingKeys() const {
  std::lock_guard lock(list_lock_);
  return router_.Keys();
}

std::size_t TTelvoWinSocket::WaitingCount() const {
  std::lock_guard lock(list_lock_);
  return router_.Count();
}

TTelvoWinSocket::TWaitingSummary TTelvoWinSocket::WaitingSummary() const {
  const auto now = Clock::now();
  std::lock_guard lock(list_lock_);
  TWaitingSummary summary;
  summary.count = router_.Count();
  for (const TWaitingClient& w : router_.Waiting()) {
    summary.longest_wait = std::max(summary.longest_wait, now - w.queued_at);
  }
  return summary;
}

std::size_t TTelvoWinSocket::OwnedThreadCount() const {
  std::lock_guard lock(list_lock_);
  return threads_.size();
}

void TTelvoWinSocket::RegisterConnection(TTelvoClientWinSocket* Socket) {
  std::lock_guard lock(list_lock_);
  if (std::find(connections_.begin(), connections_.end(), Socket) != connections_.end()) return;
  try {
    connections_.push_back(Socket);
  } catch (const std::bad_alloc&) {
    // An unlisted connection is still served and closed; only the registry misses it.
  }
}

void TTelvoWinSocket::UnregisterConnection(TTelvoClientWinSocket* Socket) {
  std::lock_guard lock(list_lock_);
  connections_.erase(std::remove(connections_.begin(), connections_.end(), Socket),
                     connections_.end());
}

void TTelvoWinSocket::AddThread(TTelvoClientThread* Thread) {
  std::lock_guard lock(list_lock_);
  AddThreadLocked(Thread);
}

void TTelvoWinSocket::RemoveThread(TTelvoClientThread* Thread) {
  std::lock_guard lock(list_lock_);
  RemoveThreadLocked(Thread);
}

void TTelvoWinSocket::AddThreadLocked(TTelvoClientThread* Thread) {
  if (std::find(active_threads_.begin(), active_threads_.end(), Thread) != active_threads_.end()) {
    return;
  }
  active_threads_.push_back(Thread);
  if (Thread->Pinned() || static_cast<int>(active_threads_.size()) <= thread_cache_size_.load()) {
    Thread->SetKeepInCache(true);
  }
}

void TTelvoWinSocket::RemoveThreadLocked(TTelvoClientThread* Thread) {
  active_threads_.erase(std::remove(active_threads_.begin(), active_threads_.end(), Thread),
                        active_threads_.end());
}

// ---------------------------------------------------------------------------------------
// Hooks and dispatchers

std::unique_ptr<TTelvoClientThread> TTelvoWinSocket::DoCreateThread(
    std::unique_ptr<TTelvoClientWinSocket> ClientSocket) {
  return std::make_unique<TTelvoClientThread>(std::move(ClientSocket));
}

void TTelvoWinSocket::ThreadStart(TTelvoClientThread* Thread) {
  if (OnThreadStart) OnThreadStart(this, Thread);
}

void TTelvoWinSocket::ThreadEnd(TTelvoClientThread* Thread) {
  if (OnThreadEnd) OnThreadEnd(this, Thread);
}

std::unique_ptr<TTelvoClientWinSocket> TTelvoWinSocket::GetClientSocket(int Socket) {
  // Either an object owning Socket comes back, or Socket is closed before the exception
  // leaves (a socket object the hook built closes it in its destructor).
  std::unique_ptr<TTelvoClientWinSocket> client;
  try {
    if (OnGetSocket) OnGetSocket(this, Socket, client);
  } catch (...) {
    if (!client) ::close(Socket);
    throw;
  }
  if (!client) {
    try {
      client = std::make_unique<TTelvoClientWinSocket>(Socket, this);
    } catch (...) {
      ::close(Socket);
      throw;
    }
  }
  return client;
}

void TTelvoWinSocket::ClientEvent(TObject* Sender, TDCustomWinSocket* Socket,
                                  TSocketEvent SocketEvent) {
  switch (SocketEvent) {
    case seConnect:
      ClientConnect(Sender, Socket);
      break;
    case seDisconnect:
      ClientDisconnect(Sender, Socket);
      break;
    case seWrite:
      ClientWrite(Sender, Socket);
      break;
    case seRead:
      ClientRead(Sender, Socket);
      break;
    default:
      break;
  }
}

void TTelvoWinSocket::ClientError(TObject* Sender, TDCustomWinSocket* Socket,
                                  TErrorEvent& ErrorEvent, int& ErrorCode) {
  ClientErrorEvent(Sender, Socket, ErrorEvent, ErrorCode);
}

void TTelvoWinSocket::ClientRead(TObject* Sender, TDCustomWinSocket* Socket) {
  if (OnClientRead) OnClientRead(Sender, Socket);
}

void TTelvoWinSocket::ClientWrite(TObject* Sender, TDCustomWinSocket* Socket) {
  if (OnClientWrite) OnClientWrite(Sender, Socket);
}

void TTelvoWinSocket::ClientConnect(TObject* Sender, TDCustomWinSocket* Socket) {
  if (OnClientConnect) OnClientConnect(Sender, Socket);
}

void TTelvoWinSocket::ClientDisconnect(TObject* Sender, TDCustomWinSocket* Socket) {
  if (OnClientDisconnect) OnClientDisconnect(Sender, Socket);
}

void TTelvoWinSocket::ClientErrorEvent(TObject* Sender, TDCustomWinSocket* Socket,
                                       TErrorEvent& ErrorEvent, int& ErrorCode) {
  if (OnClientError) OnClientError(Sender, Socket, ErrorEvent, ErrorCode);
}

void TTelvoWinSocket::ReportException(const std::string& Message) noexcept {
  if (!OnException) return;
  try {
    OnException(Message);
  } catch (...) {
    // A failing report has nowhere left to go.
  }
}

// ---------------------------------------------------------------------------------------
// Activation and deactivation

void TTelvoWinSocket::Listen(const std::string& host, const std::string& address,
                             const std::string& service, int port, int queue_size) {
  std::lock_guard guard(SocketLock());
  const bool own_addresses = host.empty() && address.empty() && !listen_addresses_.empty();
  TDCustomWinSocket::Listen(host, own_addresses ? listen_addresses_.front() : address, service,
                            port, queue_size);
  if (!Connected() || server_type_ != stThreadBlocking) return;
  const int fd = SocketHandle();
  try {
    // Every further address shares the port the first one got (the system's choice for 0).
    for (std::size_t i = 1; own_addresses && i < listen_addresses_.size(); ++i) {
      auto extra = std::make_unique<TDCustomWinSocket>(kInvalidSocket);
      extra->SetASyncStyles(0);
      extra->Listen("", listen_addresses_[i], "", LocalPort(), queue_size);
      extra_listeners_.push_back(std::move(extra));
    }
  } catch (...) {
    extra_listeners_.clear();
    try {
      TDCustomWinSocket::Disconnect(fd);
    } catch (...) {
      // The failing address is the one to report.
    }
    throw;
  }
  // The accept thread takes every ready connection per wake-up and must never block in
  // accept() when a connection vanished between poll() and accept().
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  for (const auto& extra : extra_listeners_) {
    const int extra_fd = extra->SocketHandle();
    ::fcntl(extra_fd, F_SETFL, ::fcntl(extra_fd, F_GETFL) | O_NONBLOCK);
  }
  accept_wake_.Clear();
  accept_paused_until_ = {};
  try {
    if (tls_mode_ != TTlsMode::kOff) {
      tls_stage_ = std::make_unique<TTlsHandshakeStage>(
          [this](const std::string& message) { ReportException(message); },
          [this] { accept_wake_.Signal(); });
    }
    accept_thread_ = std::make_unique<TTelvoAcceptThread>(this);
    accept_thread_->Start();
  } catch (const std::exception& e) {
    accept_thread_.reset();
    tls_stage_.reset();
    extra_listeners_.clear();
    try {
      TDCustomWinSocket::Disconnect(fd);
    } catch (...) {
      // The thread failure is the one to report.
    }
    throw EXSocketError(std::string("Can't start the accept thread: ") + e.what());
  }
}

bool TTelvoWinSocket::IsOwnThread() const {
  const auto me = std::this_thread::get_id();
  if (accept_thread_ && accept_thread_->ThreadId() == me) return true;
  std::lock_guard lock(list_lock_);
  return std::any_of(threads_.begin(), threads_.end(),
                     [me](const auto& t) { return t->ThreadId() == me; });
}

void TTelvoWinSocket::Disconnect(int Socket) {
  std::lock_guard guard(SocketLock());
  if (Socket == kInvalidSocket || Socket != SocketHandle()) return;
  if (IsOwnThread()) {
    throw EXSocketError("Can't deactivate the listener from one of its own threads");
  }
  const int saved_cache_size = ThreadCacheSize();
  SetThreadCacheSize(0);  // every worker ends after its current client
  // The accept thread goes first, so that no client is routed to a worker that is being
  // stopped and none is left half-admitted.
  StopAcceptThread();
  extra_listeners_.clear();
  std::exception_ptr failure;
  try {
    TDCustomWinSocket::Disconnect(Socket);
  } catch (...) {
    failure = std::current_exception();
  }
  DropWaitingClients();
  StopAllWorkers();
  SetThreadCacheSize(saved_cache_size);
  if (failure) std::rethrow_exception(failure);
}

void TTelvoWinSocket::StopAcceptThread() {
  if (accept_thread_) {
    accept_thread_->Terminate();
    accept_thread_->WaitFor();
    accept_thread_.reset();
  }
  // After the accept thread: nobody routes what the stage would still hand over.
  if (tls_stage_) {
    tls_stage_->Stop();
    tls_stage_.reset();
  }
}

void TTelvoWinSocket::DropWaitingClients() {
  std::deque<TWaitingClient> dropped;
  {
    std::lock_guard lock(list_lock_);
    dropped = router_.TakeAll();
  }
  dropped.clear();  // outside ListLock: each socket leaves Connections under it
}

void TTelvoWinSocket::StopAllWorkers() {
  std::vector<std::unique_ptr<TTelvoClientThread>> workers;
  {
    std::lock_guard lock(list_lock_);
    for (auto& worker : threads_) {
      worker->Terminate();
      // A worker blocked in a send or receive on its client returns once the connection is
      // shut down; the descriptor stays its own until it closes it.
      if (worker->client_) worker->client_->Shutdown();
    }
    workers.swap(threads_);
  }
  // Never wait while holding ListLock: an ending worker needs it to leave the lists.
  for (auto& worker : workers) worker->WaitFor();
  workers.clear();
}

void TTelvoWinSocket::WorkerEnded() { accept_wake_.Signal(); }

void TTelvoWinSocket::ReapEndedWorkers() {
  std::vector<std::unique_ptr<TTelvoClientThread>> ended;
  {
    std::lock_guard lock(list_lock_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if ((*it)->Finished()) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& worker : ended) worker->WaitFor();
}

// ---------------------------------------------------------------------------------------
// Workers

TTelvoClientThread* TTelvoWinSocket::CreateWorker() {
  ReapEndedWorkers();
  return CreateWorkerFrom(this);
}

TTelvoClientThread* TTelvoWinSocket::CreateWorkerFrom(TObject* Sender) {
  std::unique_ptr<TTelvoClientThread> worker;
  if (OnGetThread) OnGetThread(Sender, nullptr, worker);
  if (!worker) throw EXSocketError("OnGetThread supplied no worker thread");
  worker->SetServerSocket(this);
  TTelvoClientThread* raw = worker.get();
  std::unique_ptr<TTelvoClientThread> failed;
  std::string failure;
  {
    // Started under ListLock, so neither the router nor the reaper can reach the worker
    // before its thread handle is in place.
    std::lock_guard lock(list_lock_);
    threads_.push_back(std::move(worker));
    AddThreadLocked(raw);
    try {
      raw->Resume();
    } catch (const std::exception& e) {
      failure = e.what();
      RemoveThreadLocked(raw);
      failed = std::move(threads_.back());
      threads_.pop_back();
    }
  }
  if (failed) {
    failed.reset();
    throw EXSocketError("Can't start a worker thread: " + failure);
  }
  return raw;
}

void TTelvoWinSocket::StartInitialWorkers(TTelvoAcceptThread& Thread) {
  const int count = ThreadCount();
  for (int i = 0; i < count && !Thread.Terminated(); ++i) {
    try {
      CreateWorkerFrom(&Thread);
    } catch (...) {
      ReportException("OnGetThread - " + ExceptionText(std::current_exception()));
    }
  }
}

// ---------------------------------------------------------------------------------------
// Accepting and the first-request stage (accept thread only)

void TTelvoWinSocket::AcceptPass(const TTelvoAcceptThread& Thread) {
  auto now = Clock::now();
  const bool accepting = now >= accept_paused_until_;
  Clock::time_point wake_at = accepting ? Clock::time_point::max() : accept_paused_until_;
  poll_fds_.clear();
  poll_fds_.push_back({accept_wake_.Fd(), POLLIN, 0});
  poll_fds_.push_back({accepting ? SocketHandle() : -1, POLLIN, 0});
  for (const PendingClient& client : pending_) {
    const short events = client.want_write ? POLLOUT : POLLIN | POLLRDHUP;
    poll_fds_.push_back({client.socket->SocketHandle(), events, 0});
    wake_at = std::min(wake_at, client.deadline);
  }
  for (const DelayedRefusal& refusal : refusals_) wake_at = std::min(wake_at, refusal.due);
  wake_at = std::min(wake_at, refusal_fold_.NextDue());
  // Queued clients are watched for a hang-up only: their first request is still unread, so
  // POLLIN would report them at once. The snapshot stays valid through the pass, since
  // only this thread adds to the queue (workers only take from it).
  polled_waiting_.clear();
  {
    std::lock_guard lock(list_lock_);
    for (const TWaitingClient& w : router_.Waiting()) {
      polled_waiting_.push_back(w.socket.get());
      poll_fds_.push_back({w.socket->SocketHandle(), POLLRDHUP, 0});
      wake_at = std::min(wake_at, w.deadline);
    }
  }
  const std::size_t first_extra = poll_fds_.size();
  for (const auto& extra : extra_listeners_) {
    poll_fds_.push_back({accepting ? extra->SocketHandle() : -1, POLLIN, 0});
  }
  int timeout = -1;
  if (wake_at != Clock::time_point::max()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
    timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
  }
  const int ready = ::poll(poll_fds_.data(), poll_fds_.size(), timeout);
  if (ready < 0) {
    if (errno == EINTR) return;
    throw EXSocketError(SocketErrorText(errno, "poll"));
  }
  if (poll_fds_[0].revents != 0) {
    accept_wake_.Clear();
    ReapEndedWorkers();
    if (tls_stage_) RouteTlsClients();
  }
  if (Thread.Terminated()) return;

  std::vector<TTelvoClientWinSocket*> hung_up;
  for (std::size_t i = 0; i < polled_waiting_.size(); ++i) {
    if (poll_fds_[2 + pending_.size() + i].revents != 0) hung_up.push_back(polled_waiting_[i]);
  }
  if (!hung_up.empty()) DropHungUpWaiting(hung_up);
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const short events = poll_fds_[2 + i].revents;
    if (events != 0 && TryRoute(pending_[i], events)) pending_[i].socket.reset();
  }
  now = Clock::now();
  ExpirePendingClients(now);
  ExpireWaitingClients(now);
  if (poll_fds_[1].revents != 0) Accept(SocketHandle());
  for (std::size_t i = 0; i < extra_listeners_.size(); ++i) {
    if (poll_fds_[first_extra + i].revents != 0) Accept(extra_listeners_[i]->SocketHandle());
  }
  AnswerDueRefusals(Clock::now(), false);
  FlushRefusalFold(Clock::now(), false);
}

void TTelvoWinSocket::Accept(int Socket) {
  for (int burst = 0; burst < kAcceptBurst; ++burst) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd = ::accept4(Socket, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) return;
      if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors: poll() would report the listener ready at once again.
        accept_paused_until_ = Clock::now() + kAcceptPause;
      }
      ReportException(SocketErrorText(code, "accept"));
      return;
    }
    // Requests and replies are single small writes: Nagle's algorithm would hold a reply
    // back until the client's delayed acknowledgement, tens of milliseconds per request.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!router_.AdmitsConnection(ConnectionCount())) {
      server::SendBeforeClose(fd, MakeFrame(ErrorText(router_.TooManyClientsText())));
      ::close(fd);
      ReportException("Connection refused: " + std::to_string(MaxClients()) +
                      " clients are connected (MaxClients)");
      continue;
    }
    std::unique_ptr<TTelvoClientWinSocket> client;
    try {
      client = GetClientSocket(fd);
      client->RememberRemoteAddress(reinterpret_cast<const sockaddr*>(&peer));
      if (OnSocketEvent) OnSocketEvent(client.get(), seAccept);
      client->SetASyncStyles(0);  // thread-blocking: a plain blocking socket for its worker
    } catch (...) {
      ReportException("Accept - " + ExceptionText(std::current_exception()));
      continue;
    }
    if (pending_.size() >= kMaxPendingClients) {
      ReportException(
          "Too many connections without a complete first request; closed the one from " +
          PeerText(*pending_.front().socket));
      pending_.erase(pending_.begin());
    }
    pending_.push_back(PendingClient{
        std::move(client), Clock::now() + std::chrono::milliseconds(FirstFrameTimeout())});
    // Most clients send their first request together with the connection: try at once.
    if (TryRoute(pending_.back(), 0)) pending_.pop_back();
  }
}

void TTelvoWinSocket::SetTls(TTlsMode Mode, std::shared_ptr<const TTlsServerContext> Context) {
  if (Mode != TTlsMode::kOff && !Context) {
    throw EXSocketError("TLS mode needs a TLS context (certificate and key)");
  }
  tls_mode_ = Mode;
  tls_context_ = std::move(Context);
}

bool TTelvoWinSocket::ClassifyClient(PendingClient& Client, bool& Done) {
  TTelvoClientWinSocket& socket = *Client.socket;
  const int fd = socket.SocketHandle();
  unsigned char first = 0;
  ssize_t got;
  do {
    got = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    Done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);  // closed or reset
    return false;
  }
  Client.classified = true;
  if (first == kTlsHandshakeByte) {
    try {
      socket.AttachTls(std::make_unique<TTlsStream>(*tls_context_, fd));
      tls_stage_->Add(std::move(Client.socket), Client.deadline, FirstFrameTimeout());
    } catch (const std::exception& e) {
      ReportException("Connection from " + PeerText(socket) + " closed: " + e.what());
    }
    Done = true;  // the handshake stage has it now, or it is closed
    return false;
  }
  if (tls_mode_ == TTlsMode::kRequire) {
    ReportException("Connection from " + PeerText(socket) +
                    " refused: a plain connection where TLS is required");
    socket.SendBeforeClose(RefusalFrames(kTlsRequiredText));
    Done = true;
  }
  return false;
}

void TTelvoWinSocket::RouteTlsClients() {
  for (TTlsHandshakeStage::TReady& ready : tls_stage_->TakeReady()) {
    try {
      GetServerThread(std::move(ready.socket), ready.frame);
    } catch (...) {
      ReportException("GetServerThread - " + ExceptionText(std::current_exception()));
    }
  }
}

bool TTelvoWinSocket::TryRoute(PendingClient& Client, short Events) {
  if (tls_mode_ != TTlsMode::kOff && !Client.classified) {
    bool done = false;
    if (!ClassifyClient(Client, done) && (done || !Client.classified)) return done;
  }
  TTelvoClientWinSocket& socket = *Client.socket;
  const int fd = socket.SocketHandle();
  ssize_t got;
  do {
    got = ::recv(fd, peek_buffer_.data(), peek_buffer_.size(), MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK;  // reset: just close it
  if (got == 0) return true;                                    // closed without a request

  const FrameExtent extent = FrameDecoder::Measure(
      std::string_view(peek_buffer_.data(), static_cast<std::size_t>(got)));
  switch (extent.state) {
    case FrameExtent::State::kBadLength:
      ReportException("Connection from " + PeerText(socket) + " closed: " + extent.error);
      return true;
    case FrameExtent::State::kIncomplete:
      if ((Events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ReportException("Connection from " + PeerText(socket) +
                        " closed: it ended before its first request was complete");
        return true;
      }
      // Wake again only once the whole frame (or at least the length field) is there:
      // unread bytes would otherwise keep poll() returning at once.
      SetReceiveLowWater(fd, extent.size != 0 ? extent.size : kFrameLengthDigits);
      Client.low_water_set = true;
      return false;
    case FrameExtent::State::kComplete:
      break;
  }
  if (Client.low_water_set) SetReceiveLowWater(fd, 1);
  try {
    GetServerThread(std::move(Client.socket),
                    std::string_view(peek_buffer_.data(), extent.size));
  } catch (...) {
    ReportException("GetServerThread - " + ExceptionText(std::current_exception()));
  }
  return true;
}

void TTelvoWinSocket::ExpirePendingClients(Clock::time_point Now) {
  for (PendingClient& client : pending_) {
    if (client.socket && client.deadline <= Now) {
      ReportException("Connection from " + PeerText(*client.socket) +
                      " closed: no complete first request within " +
                      std::to_string(FirstFrameTimeout()) + " ms");
      client.socket.reset();
    }
  }
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [](const PendingClient& c) { return !c.socket; }),
                 pending_.end());
}

void TTelvoWinSocket::DropPendingClients() {
  pending_.clear();
  // Refusals still waiting for their delay get their answer now: the listener is stopping.
  AnswerDueRefusals(Clock::now(), true);
  FlushRefusalFold(Clock::now(), true);
}

void TTelvoWinSocket::AnswerDueRefusals(Clock::time_point Now, bool all) {
  if (refusals_.empty()) return;
  static const std::string kFrames = MakeFrame(kDatabaseNotValid) + MakeFrame(kCloseReply);
  for (DelayedRefusal& refusal : refusals_) {
    if (!all && refusal.due > Now) continue;
    refusal.socket->SendBeforeClose(kFrames);
    refusal.socket.reset();
  }
  refusals_.erase(std::remove_if(refusals_.begin(), refusals_.end(),
                                 [](const DelayedRefusal& r) { return !r.socket; }),
                  refusals_.end());
}

bool TTelvoWinSocket::AdmitLogin(std::unique_ptr<TTelvoClientWinSocket>& ClientSocket,
                                 const TFirstRequest& Request) {
  const auto now = Clock::now();
  const std::string peer = PeerText(*ClientSocket);
  const std::string who =
      "user " + LogQuoted(Request.user) + " on alias " + LogQuoted(Request.alias) + " from " + peer;
  const TLoginGuardSettings& limits = login_guard_.Settings();
  const auto count_address_failure = [&] {
    if (login_guard_.RecordFailure(peer, now)) {
      ReportException("Address " + peer + " locked out for " + std::to_string(limits.lockout.count()) +
                      " s after " + std::to_string(limits.failure_limit) + " failed logins");
    }
  };
  std::string why;
  bool address_locked = false;
  if (login_guard_.LockedOut(peer, now)) {
    why = "the address is locked out after repeated failed logins";
    address_locked = true;
  } else if (login_guard_.UserLockedOut(Request.user, peer, now)) {
    // The password is not even checked: a guess made now could not succeed anyway, so the
    // answer is the one a wrong password gets, and it counts against the address.
    why = "the user is locked out after repeated failed logins";
    count_address_failure();
  } else {
    TLoginVerdict verdict = TLoginVerdict::kAccepted;
    if (OnLoginCheck) {
      try {
        verdict = OnLoginCheck(Request.alias, Request.user, Request.password);
      } catch (...) {
        ReportException("OnLoginCheck - " + ExceptionText(std::current_exception()));
        verdict = TLoginVerdict::kUnknownDatabase;
      }
    }
    if (verdict == TLoginVerdict::kAccepted) {
      login_guard_.RecordSuccess(Request.user, peer, now);
      return true;
    }
    why = verdict == TLoginVerdict::kWrongPassword ? "wrong password"
                                                    : "no slot serves this alias and user";
    count_address_failure();
    // Unknown user names are counted like known ones, so the user lock-out tells nobody
    // which names exist.
    if (const int sources = login_guard_.RecordUserFailure(Request.user, peer, now)) {
      ReportException("User " + LogQuoted(Request.user) + " locked out for " +
                      std::to_string(limits.lockout.count()) + " s after " +
                      std::to_string(limits.user_failure_limit) + " failed logins from " +
                      std::to_string(sources) + (sources == 1 ? " address" : " addresses") +
                      " (addresses it logged in from before are still let in)");
    }
  }
  std::vector<std::string> summaries;
  const bool in_full = refusal_fold_.Admit(peer, Request.user, address_locked, now, summaries);
  for (const std::string& summary : summaries) ReportException(summary);
  if (in_full) ReportException("Login refused for " + who + ": " + why);
  // Same answer, same delay, whatever the reason: a client learns nothing about which
  // aliases, users or passwords exist.
  refusals_.push_back(DelayedRefusal{
      std::move(ClientSocket), now + std::chrono::milliseconds(auth_failure_delay_ms_.load())});
  return false;
}

void TTelvoWinSocket::FlushRefusalFold(Clock::time_point Now, bool all) {
  if (!all && refusal_fold_.NextDue() > Now) return;
  std::vector<std::string> summaries;
  refusal_fold_.Flush(Now, all, summaries);
  for (const std::string& summary : summaries) ReportException(summary);
}

void TTelvoWinSocket::DropHungUpWaiting(const std::vector<TTelvoClientWinSocket*>& HungUp) {
  std::vector<TWaitingClient> gone;
  {
    std::lock_guard lock(list_lock_);
    gone = router_.TakeHungUp(HungUp);
  }
  for (TWaitingClient& w : gone) {
    const std::string text = "Queued client from " + PeerText(*w.socket) +
                             " closed the connection while waiting for " + w.Description();
    w.socket.reset();  // outside ListLock: the socket leaves Connections under it
    ReportException(text);  // after the close, so that whoever reads the report finds it done
  }
}

void TTelvoWinSocket::ExpireWaitingClients(Clock::time_point Now) {
  std::vector<TWaitingClient> expired;
  {
    std::lock_guard lock(list_lock_);
    expired = router_.TakeExpired(Now);
  }
  for (TWaitingClient& w : expired) {
    const std::string text = router_.BusyText(w);
    ReportException("Queued client from " + PeerText(*w.socket) + " refused: " + text);
    w.socket->SendBeforeClose(MakeFrame(ErrorText(text)) + MakeFrame(kCloseReply));
    w.socket.reset();
  }
}

// ---------------------------------------------------------------------------------------
// Routing

TTelvoClientThread* TTelvoWinSocket::GetServerThread(
    std::unique_ptr<TTelvoClientWinSocket> ClientSocket, std::string_view FirstFrame) {
  const TFirstRequest request = ParseFirstRequest(FirstFrame);
  return RouteClient(std::move(ClientSocket), request);
}

TTelvoClientThread* TTelvoWinSocket::RouteClient(
    std::unique_ptr<TTelvoClientWinSocket> ClientSocket, const TFirstRequest& Request) {
  if (Request.kind == TFirstRequestKind::kConnect && !AdmitLogin(ClientSocket, Request)) {
    return nullptr;
  }
  TRouteDecision decision;
  TTelvoClientThread* chosen = nullptr;
  std::string key;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(list_lock_);
    // The router sees the idle workers only; what each serves is asked here, under the
    // lock, so that no worker changes between the look and the hand-over.
    idle_workers_.clear();
    for (std::size_t i = 0; i < active_threads_.size(); ++i) {
      TTelvoClientThread* thread = active_threads_[i];
      if (thread->client_) continue;  // busy
      TIdleWorker& idle = idle_workers_.emplace_back();
      idle.position = i;
      thread->GetDatabaseInfo(idle.alias, idle.user);
      idle.accepts = thread->ValidateDatabase(Request.alias, Request.user);
    }
    decision = TClientRouter::Decide(Request, idle_workers_);
    switch (decision.action) {
      case TRouteAction::kServe:
        chosen = active_threads_[decision.position];
        chosen->ReActivateLocked(std::move(ClientSocket));
        break;
      case TRouteAction::kQueue:
        key = router_.Enqueue(std::move(ClientSocket), Request, Clock::now()).Key();
        waiting = router_.Count();
        break;
      case TRouteAction::kRefuse:
        break;
    }
  }

  switch (decision.action) {
    case TRouteAction::kServe:
      break;
    case TRouteAction::kRefuse:
      if (Request.kind == TFirstRequestKind::kRefused) {
        ReportException("Connection from " + PeerText(*ClientSocket) + " refused: first request " +
                        LogQuoted(Request.command) + " is neither CONNECT nor FILEINFO");
      }
      ClientSocket->SendBeforeClose(MakeFrame(decision.reply));
      ClientSocket.reset();  // a refused connection is closed at once
      break;
    case TRouteAction::kQueue:
      if (OnClientQueued) {
        try {
          OnClientQueued(key, waiting);
        } catch (...) {
          ReportException("OnClientQueued - " + ExceptionText(std::current_exception()));
        }
      }
      break;
  }
  return chosen;
}

}  // namespace telvo::server
