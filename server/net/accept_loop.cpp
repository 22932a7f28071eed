// Accept loop. The accept thread sleeps in one poll() over its wake-up descriptor, the
// listening sockets and every connection whose first frame is not complete yet; a
// connection is routed once its whole first frame can be peeked, so a slow or silent
// client never holds up the others and never holds the registry lock.
#include "server/net/accept_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "protocol/errors.h"
#include "protocol/frame_decoder.h"
#include "protocol/reply_writer.h"
#include "protocol/wire.h"
#include "server/net/admission.h"
#include "server/net/client_connection.h"
#include "server/net/first_request.h"
#include "server/net/worker_registry.h"

namespace telvo::server {
using namespace telvo::protocol;
namespace {

constexpr int kAcceptBurst = 64;  // connections taken per wake-up before polling again
constexpr std::size_t kMaxPendingClients = 1024;               // unrouted connections held at once
constexpr auto kAcceptPause = std::chrono::milliseconds(100);  // back-off when out of descriptors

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

AcceptLoop::AcceptLoop(WorkerRegistry& registry, Admission& admission,
                       ListenerCallbacks& callbacks)
    : registry_(registry), admission_(admission), callbacks_(callbacks) {
  peek_buffer_.resize(kMaxFirstFrame);
}

AcceptLoop::~AcceptLoop() { Stop(); }

void AcceptLoop::SetFirstFrameTimeout(int milliseconds) {
  if (milliseconds <= 0) {
    throw EXSocketError(
        "The first request time-out must be a positive number of milliseconds, not " +
        std::to_string(milliseconds));
  }
  first_frame_timeout_ms_ = milliseconds;
}

void AcceptLoop::SetTls(TTlsMode mode, std::shared_ptr<const TTlsServerContext> context) {
  if (mode != TTlsMode::kOff && !context) {
    throw EXSocketError("TLS mode needs a TLS context (certificate and key)");
  }
  tls_mode_ = mode;
  tls_context_ = std::move(context);
}

// ---------------------------------------------------------------------------------------
// The thread

void AcceptLoop::Start(std::vector<int> listen_fds) {
  listen_fds_ = std::move(listen_fds);
  wake_.Clear();
  accept_paused_until_ = {};
  terminated_ = false;
  try {
    if (tls_mode_ != TTlsMode::kOff) {
      tls_stage_ = std::make_unique<TTlsHandshakeStage>(
          [this](const std::string& message) { ReportFailure(callbacks_, message); },
          [this] { wake_.Signal(); });
    }
    thread_ = std::thread([this] { Run(); });
  } catch (const std::exception& e) {
    tls_stage_.reset();
    listen_fds_.clear();
    throw EXSocketError(std::string("Can't start the accept thread: ") + e.what());
  }
}

void AcceptLoop::Stop() {
  terminated_.store(true, std::memory_order_release);
  wake_.Signal();
  if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
  thread_id_ = std::thread::id{};
  listen_fds_.clear();
  // After the accept thread: nobody routes what the stage would still hand over.
  if (tls_stage_) {
    tls_stage_->Stop();
    tls_stage_.reset();
  }
}

void AcceptLoop::Run() {
  thread_id_ = std::this_thread::get_id();
  try {
    registry_.StartInitialWorkers([this] { return Terminated(); });
    while (!Terminated()) {
      try {
        Pass();
      } catch (...) {
        ReportFailure(callbacks_, "Accept - " + ExceptionText(std::current_exception()));
      }
    }
  } catch (...) {
    ReportFailure(callbacks_, "TTelvoAcceptThread - " + ExceptionText(std::current_exception()));
  }
  DropPendingClients();
}

void AcceptLoop::Pass() {
  auto now = Clock::now();
  const bool accepting = now >= accept_paused_until_;
  Clock::time_point wake_at = accepting ? Clock::time_point::max() : accept_paused_until_;
  poll_fds_.clear();
  poll_fds_.push_back({wake_.Fd(), POLLIN, 0});
  for (const int fd : listen_fds_) poll_fds_.push_back({accepting ? fd : -1, POLLIN, 0});
  const std::size_t first_pending = poll_fds_.size();
  for (const PendingClient& client : pending_) {
    const short events = client.want_write ? POLLOUT : POLLIN | POLLRDHUP;
    poll_fds_.push_back({client.socket->SocketHandle(), events, 0});
    wake_at = std::min(wake_at, client.deadline);
  }
  wake_at = std::min(wake_at, admission_.NextDue());
  // Queued clients are watched for a hang-up only: their first request is still unread, so
  // POLLIN would report them at once. The snapshot stays valid through the pass, since
  // only this thread adds to the queue (workers only take from it).
  polled_waiting_.clear();
  registry_.SnapshotWaiting(polled_waiting_, wake_at);
  const std::size_t first_waiting = poll_fds_.size();
  for (ClientConnection* waiting : polled_waiting_) {
    poll_fds_.push_back({waiting->SocketHandle(), POLLRDHUP, 0});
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
    wake_.Clear();
    registry_.ReapEndedWorkers();
    if (tls_stage_) RouteTlsClients();
  }
  if (Terminated()) return;

  std::vector<ClientConnection*> hung_up;
  for (std::size_t i = 0; i < polled_waiting_.size(); ++i) {
    if (poll_fds_[first_waiting + i].revents != 0) hung_up.push_back(polled_waiting_[i]);
  }
  if (!hung_up.empty()) registry_.DropHungUpWaiting(hung_up);
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const short events = poll_fds_[first_pending + i].revents;
    if (events != 0 && TryRoute(pending_[i], events)) pending_[i].socket.reset();
  }
  now = Clock::now();
  ExpirePendingClients(now);
  registry_.ExpireWaitingClients(now);
  for (std::size_t i = 0; i < listen_fds_.size(); ++i) {
    if (poll_fds_[1 + i].revents != 0) Accept(listen_fds_[i]);
  }
  admission_.AnswerDueRefusals(Clock::now(), false);
  admission_.FlushRefusalFold(Clock::now(), false);
}

// ---------------------------------------------------------------------------------------
// Accepting and the first-request stage

void AcceptLoop::Accept(int listen_fd) {
  for (int burst = 0; burst < kAcceptBurst; ++burst) {
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const int fd =
        ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) return;
      if (code == EINTR || code == ECONNABORTED || code == EPROTO) continue;
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        // Out of descriptors: poll() would report the listener ready at once again.
        accept_paused_until_ = Clock::now() + kAcceptPause;
      }
      ReportFailure(callbacks_, SocketErrorText(code, "accept"));
      return;
    }
    // Requests and replies are single small writes: Nagle's algorithm would hold a reply
    // back until the client's delayed acknowledgement, tens of milliseconds per request.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const TClientRouter& router = registry_.Router();
    if (!router.AdmitsConnection(registry_.ConnectionCount())) {
      server::SendBeforeClose(fd, MakeFrame(ErrorText(router.TooManyClientsText())));
      ::close(fd);
      ReportFailure(callbacks_, "Connection refused: " + std::to_string(router.MaxClients()) +
                                    " clients are connected (MaxClients)");
      continue;
    }
    std::unique_ptr<ClientConnection> client;
    try {
      try {
        client = std::make_unique<ClientConnection>(fd, &registry_);
      } catch (...) {
        ::close(fd);
        throw;
      }
      client->RememberRemoteAddress(reinterpret_cast<const sockaddr*>(&peer));
      callbacks_.ClientAccepted(*client);
    } catch (...) {
      ReportFailure(callbacks_, "Accept - " + ExceptionText(std::current_exception()));
      continue;
    }
    if (pending_.size() >= kMaxPendingClients) {
      ReportFailure(callbacks_,
                    "Too many connections without a complete first request; closed the one "
                    "from " +
                        pending_.front().socket->PeerName());
      pending_.erase(pending_.begin());
    }
    pending_.push_back(PendingClient{
        std::move(client), Clock::now() + std::chrono::milliseconds(FirstFrameTimeout())});
    // Most clients send their first request together with the connection: try at once.
    if (TryRoute(pending_.back(), 0)) pending_.pop_back();
  }
}

bool AcceptLoop::ClassifyClient(PendingClient& client, bool& done) {
  ClientConnection& socket = *client.socket;
  const int fd = socket.SocketHandle();
  unsigned char first = 0;
  ssize_t got;
  do {
    got = ::recv(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    done = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);  // closed or reset
    return false;
  }
  client.classified = true;
  if (first == kTlsHandshakeByte) {
    try {
      socket.AttachTls(std::make_unique<TTlsStream>(*tls_context_, fd));
      tls_stage_->Add(std::move(client.socket), client.deadline, FirstFrameTimeout());
    } catch (const std::exception& e) {
      ReportFailure(callbacks_, "Connection from " + socket.PeerName() + " closed: " + e.what());
    }
    done = true;  // the handshake stage has it now, or it is closed
    return false;
  }
  if (tls_mode_ == TTlsMode::kRequire) {
    ReportFailure(callbacks_, "Connection from " + socket.PeerName() +
                                  " refused: a plain connection where TLS is required");
    socket.SendBeforeClose(RefusalFrames(kTlsRequiredText));
    done = true;
  }
  return false;
}

void AcceptLoop::RouteTlsClients() {
  for (TTlsHandshakeStage::TReady& ready : tls_stage_->TakeReady()) {
    RouteFirstFrame(std::move(ready.socket), ready.frame);
  }
}

bool AcceptLoop::TryRoute(PendingClient& client, short events) {
  if (tls_mode_ != TTlsMode::kOff && !client.classified) {
    bool done = false;
    if (!ClassifyClient(client, done) && (done || !client.classified)) return done;
  }
  ClientConnection& socket = *client.socket;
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
      ReportFailure(callbacks_, "Connection from " + socket.PeerName() + " closed: " + extent.error);
      return true;
    case FrameExtent::State::kIncomplete:
      if ((events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
        ReportFailure(callbacks_, "Connection from " + socket.PeerName() +
                                      " closed: it ended before its first request was complete");
        return true;
      }
      // Wake again only once the whole frame (or at least the length field) is there:
      // unread bytes would otherwise keep poll() returning at once.
      SetReceiveLowWater(fd, extent.size != 0 ? extent.size : kFrameLengthDigits);
      client.low_water_set = true;
      return false;
    case FrameExtent::State::kComplete:
      break;
  }
  if (client.low_water_set) SetReceiveLowWater(fd, 1);
  RouteFirstFrame(std::move(client.socket), std::string_view(peek_buffer_.data(), extent.size));
  return true;
}

void AcceptLoop::RouteFirstFrame(std::unique_ptr<ClientConnection> client,
                                 std::string_view first_frame) {
  try {
    const TFirstRequest request = ParseFirstRequest(first_frame);
    if (request.kind == TFirstRequestKind::kConnect && !admission_.Admit(client, request)) return;
    registry_.Route(std::move(client), request);
  } catch (...) {
    ReportFailure(callbacks_, "GetServerThread - " + ExceptionText(std::current_exception()));
  }
}

void AcceptLoop::ExpirePendingClients(Clock::time_point now) {
  for (PendingClient& client : pending_) {
    if (client.socket && client.deadline <= now) {
      ReportFailure(callbacks_, "Connection from " + client.socket->PeerName() +
                                    " closed: no complete first request within " +
                                    std::to_string(FirstFrameTimeout()) + " ms");
      client.socket.reset();
    }
  }
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [](const PendingClient& c) { return !c.socket; }),
                 pending_.end());
}

void AcceptLoop::DropPendingClients() {
  pending_.clear();
  // Refusals still waiting for their delay get their answer now: the listener is stopping.
  admission_.AnswerDueRefusals(Clock::now(), true);
  admission_.FlushRefusalFold(Clock::now(), true);
}

}  // namespace telvo::server
