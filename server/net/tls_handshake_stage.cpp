// The TLS handshake stage: one poll() over its wake-up descriptor and every connection in
// its handshake or first frame. Every step is non-blocking; a connection that stalls only
// waits for its deadline.
#include "server/net/tls_handshake_stage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/frame_decoder.h"
#include "server/net/client_connection.h"
#include "server/net/tls_stream.h"

namespace telvo::server {
using namespace telvo::protocol;

// The thread starts in the body, after every member is built, so Run never meets a queue or wake
// descriptor that is not yet constructed.
TTlsHandshakeStage::TTlsHandshakeStage(std::function<void(const std::string&)> report,
                                       std::function<void()> ready)
    : report_(std::move(report)), ready_signal_(std::move(ready)) {
  thread_ = std::thread([this] { Run(); });
}

TTlsHandshakeStage::~TTlsHandshakeStage() { Stop(); }

void TTlsHandshakeStage::Add(std::unique_ptr<ClientConnection> socket,
                             Clock::time_point deadline, int timeout_ms) {
  {
    std::lock_guard guard(lock_);
    if (stopping_) return;  // the socket closes here
    incoming_.push_back(TPending{std::move(socket), deadline, timeout_ms, false});
  }
  // Signalled after the lock is released; the readable wake descriptor ends Run's poll() so that
  // the next pass moves the new connection into pending_.
  wake_.Signal();
}

// Hands back every connection completed so far in one batch; the ready hook tells the owner when
// to call it.
std::vector<TTlsHandshakeStage::TReady> TTlsHandshakeStage::TakeReady() {
  std::lock_guard guard(lock_);
  return std::move(ready_);
}

void TTlsHandshakeStage::Stop() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.Signal();
  // Stop can run on the stage thread itself, for instance from a hook, and joining there would
  // wait on itself forever.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::vector<TPending> incoming;
  std::vector<TReady> ready;
  {
    std::lock_guard guard(lock_);
    incoming.swap(incoming_);
    ready.swap(ready_);
  }
  pending_.clear();  // sockets close outside the lock: they leave the listener's list
}

void TTlsHandshakeStage::Run() {
  for (;;) {
    {
      std::lock_guard guard(lock_);
      if (stopping_) return;
      for (TPending& p : incoming_) pending_.push_back(std::move(p));
      incoming_.clear();
    }
    Clock::time_point wake_at = Clock::time_point::max();
    poll_fds_.clear();
    // Slot 0 is always the wake descriptor, so pending_[i] pairs with poll_fds_[1 + i]; pending_
    // is not reordered until the erase at the end of the pass.
    poll_fds_.push_back({wake_.Fd(), POLLIN, 0});
    for (const TPending& p : pending_) {
      // A step that ended in kWantWrite waits for POLLOUT; otherwise POLLIN, with POLLRDHUP so
      // that a peer's hang-up also wakes the loop.
      const short events = p.want_write ? POLLOUT : POLLIN | POLLRDHUP;
      poll_fds_.push_back({p.socket->SocketHandle(), events, 0});
      wake_at = std::min(wake_at, p.deadline);
    }
    // With no deadlines it waits until signalled (-1); a deadline 1500.2 ms away gives 1501 ms;
    // one already past gives 0.
    int timeout = -1;
    if (wake_at != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    // On failure the revents stay 0, so the pass steps nothing and only expires deadlines; EINTR
    // is silent.
    if (::poll(poll_fds_.data(), poll_fds_.size(), timeout) < 0 && errno != EINTR) {
      report_("TLS handshake stage - poll failed: " + std::string(std::strerror(errno)));
    }
    // Cleared only when signalled, so the wake-up does not stay readable and spin the loop.
    if (poll_fds_[0].revents != 0) wake_.Clear();
    bool handed = false;
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      if (poll_fds_[1 + i].revents == 0) continue;
      // A true Step either moved the socket into ready_ (leaving it null) or dropped the
      // connection, which reset closes here.
      if (Step(pending_[i])) {
        handed = handed || !pending_[i].socket;  // moved to ready_
        pending_[i].socket.reset();
      }
    }
    // Deadlines are checked after the steps, so a connection that completed in this pass is handed
    // over even at its deadline.
    Expire(Clock::now());
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [](const TPending& p) { return !p.socket; }),
                   pending_.end());
    // One hook call per pass, however many connections were handed over.
    if (handed) ready_signal_();
  }
}

bool TTlsHandshakeStage::Step(TPending& client) {
  ClientConnection& socket = *client.socket;
  TTlsStream& tls = *socket.Tls();
  std::string error;
  // want_write is recomputed on every step, so only the latest kWantWrite asks for POLLOUT.
  client.want_write = false;
  switch (tls.Handshake(error)) {
    case TTlsStream::TStep::kDone: break;
    case TTlsStream::TStep::kWantWrite: client.want_write = true; return false;
    case TTlsStream::TStep::kWantRead: return false;
    case TTlsStream::TStep::kClosed:
    case TTlsStream::TStep::kFailed:
      report_("Connection from " + socket.PeerName() + " closed: TLS handshake failed: " +
              (error.empty() ? "the peer closed the connection" : error));
      // OpenSSL has sent its alert; what the client sent after its part of the handshake
      // is dropped, so that closing does not reset the connection before the alert is read.
      server::SendBeforeClose(socket.SocketHandle(), {});
      return true;
  }
  // Read at once after the handshake: plaintext that OpenSSL already pulled in with the last
  // flight would never make poll() report the descriptor again.
  const TTlsStream::TStep step = tls.ReadAhead(error);
  const std::string_view held = tls.ReadAheadBytes();
  const FrameExtent extent = FrameDecoder::Measure(held);
  if (extent.state == FrameExtent::State::kBadLength) {
    report_("Connection from " + socket.PeerName() + " closed: " + extent.error);
    return true;
  }
  if (extent.state == FrameExtent::State::kIncomplete) {
    if (step == TTlsStream::TStep::kFailed || step == TTlsStream::TStep::kClosed) {
      report_("Connection from " + socket.PeerName() + " closed: " +
              (step == TTlsStream::TStep::kFailed
                   ? error
                   : std::string("it ended before its first request was complete")));
      return true;
    }
    return false;
  }
  // Only the first extent.size bytes become the frame; with 120 bytes held and a 80-byte frame,
  // frame gets 80.
  TReady ready{std::move(client.socket), std::string(held.substr(0, extent.size))};
  // ready_ is shared with TakeReady on other threads.
  std::lock_guard guard(lock_);
  ready_.push_back(std::move(ready));
  return true;
}

void TTlsHandshakeStage::Expire(Clock::time_point now) {
  for (TPending& p : pending_) {
    // Entries already emptied by Step are skipped; a deadline equal to now counts as expired.
    if (p.socket && p.deadline <= now) {
      report_("Connection from " + p.socket->PeerName() +
              " closed: no complete first request within " + std::to_string(p.timeout_ms) +
              " ms");
      p.socket.reset();
    }
  }
}

}  // namespace telvo::server
