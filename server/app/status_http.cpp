// The status endpoint's poll loop. Every connection has one deadline: first for its
// request head, then for taking the answer, then a short one for draining what the client
// still sends (closing with unread input would reset the connection and could lose the
// answer). The connection count is the endpoint's whole descriptor share: at the limit a
// newcomer replaces the oldest connection that is still silent, so idle or slow-drip
// clients cannot keep a scrape out, and the process never holds more than the limit.
#include "server/app/status_http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "protocol/errors.h"
#include "server/app/http_head.h"
#include "server/app/status_text.h"

namespace telvo::server {
namespace {

using Clock = std::chrono::steady_clock;

// accept() failing for want of descriptors leaves the listening socket readable; it rests
// this long instead of spinning.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After the answer: how long what the client still sends is read and dropped.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
// Connections taken per wake-up, so that a connect flood cannot hold the loop.
constexpr int kAcceptBatch = 64;
constexpr int kListenBacklog = 128;

enum class TPhase { kReading, kAnswering, kDraining };

struct TClient {
  UniqueFd fd;
  Clock::time_point accepted;
  Clock::time_point deadline;
  TPhase phase = TPhase::kReading;
  std::string received;
  std::string answer;
  std::size_t sent = 0;
};

std::string AnswerFor(const TSlotPool& pool, std::string_view head) {
  const auto line = ParseHttpRequestLine(head);
  if (!line) return HttpAnswer(400, "text/plain", "Bad request\n");
  const bool head_only = line->method == "HEAD";
  if (line->method != "GET" && !head_only) {
    return HttpAnswer(405, "text/plain", "Only GET and HEAD\n", false, "Allow: GET, HEAD\r\n");
  }
  if (line->path == "/slots") {
    return HttpAnswer(200, "application/json", SlotsJson(TakeStatusSnapshot(pool)), head_only);
  }
  if (line->path == "/metrics") {
    return HttpAnswer(200, "text/plain; version=0.0.4", PrometheusText(TakeStatusSnapshot(pool)),
                      head_only);
  }
  return HttpAnswer(404, "text/plain", "Not found (/slots, /metrics)\n", head_only);
}

// Writes what the socket takes now. False when the connection failed.
bool SendSome(TClient& c) {
  while (c.sent < c.answer.size()) {
    const ssize_t n =
        ::send(c.fd.Get(), c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

// Once the whole answer is out: no more writes, and the rest of the input is dropped.
void AfterSending(TClient& c, Clock::time_point now) {
  if (c.phase != TPhase::kAnswering || c.sent < c.answer.size()) return;
  ::shutdown(c.fd.Get(), SHUT_WR);
  c.phase = TPhase::kDraining;
  c.answer.clear();
  c.deadline = std::min(c.deadline, now + kDrainTime);
}

}  // namespace

TStatusHttp::TStatusHttp(const TSlotPool& pool, const std::string& host, int port,
                         TStatusLimits limits)
    : pool_(pool), host_(host), limits_(limits) {
  const std::string where = "Status: cannot listen on " + host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw Exception(where + ": " + ::gai_strerror(rc));
  std::string error = "no address";
  for (addrinfo* a = found; a && !listen_fd_.Valid(); a = a->ai_next) {
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    const int on = 1;
    if (fd.Valid() && ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(fd.Get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd.Get(), kListenBacklog) == 0) {
      listen_fd_ = std::move(fd);
    } else {
      error = std::strerror(errno);
    }
  }
  ::freeaddrinfo(found);
  if (!listen_fd_.Valid()) throw Exception(where + ": " + error);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(listen_fd_.Get(), reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TStatusHttp::~TStatusHttp() {
  stop_.Signal();
  if (thread_.joinable()) thread_.join();
}

std::string TStatusHttp::Authority() const {
  const bool v6 = host_.find(':') != std::string::npos;
  return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

void TStatusHttp::Serve() {
  std::vector<TClient> clients;
  std::vector<pollfd> fds;
  Clock::time_point accept_paused_until{};
  const auto max_clients = static_cast<std::size_t>(std::max(1, limits_.max_clients));

  // Reads what has come; answers once the head is complete. False: close the connection.
  auto on_readable = [&](TClient& c, Clock::time_point now) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd.Get(), buf, sizeof buf, 0);
      if (n == 0) return false;
      if (n < 0) return errno == EINTR ? true : errno == EAGAIN || errno == EWOULDBLOCK;
      if (c.phase != TPhase::kReading) continue;  // draining
      c.received.append(buf, static_cast<std::size_t>(n));
      const std::size_t head = HttpHeadLength(c.received);
      if (head == std::string::npos && c.received.size() <= kMaxHttpHeadBytes) continue;
      try {
        c.answer = head == std::string::npos
                       ? HttpAnswer(431, "text/plain", "Request head too large\n")
                       : AnswerFor(pool_, std::string_view(c.received).substr(0, head));
      } catch (const std::exception&) {
        c.answer = HttpAnswer(500, "text/plain", "Status unavailable\n");
      }
      c.received.clear();
      c.phase = TPhase::kAnswering;
      c.deadline = now + limits_.header_timeout;
      if (!SendSome(c)) return false;
      AfterSending(c, now);
      return true;
    }
  };

  auto accept_some = [&](Clock::time_point now) {
    for (int k = 0; k < kAcceptBatch; ++k) {
      UniqueFd fd(::accept4(listen_fd_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd.Valid()) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until = now + kAcceptPause;
        return;
      }
      if (clients.size() >= max_clients) {
        // One already answered goes first, else the one silent for the longest.
        auto goes_before = [](const TClient& a, const TClient& b) {
          const bool a_done = a.phase == TPhase::kDraining;
          const bool b_done = b.phase == TPhase::kDraining;
          return a_done != b_done ? a_done : a.accepted < b.accepted;
        };
        auto victim = clients.end();
        for (auto it = clients.begin(); it != clients.end(); ++it) {
          if (it->phase == TPhase::kAnswering) continue;
          if (victim == clients.end() || goes_before(*it, *victim)) victim = it;
        }
        if (victim == clients.end()) {
          const std::string busy = HttpAnswer(503, "text/plain", "Too many status clients\n");
          [[maybe_unused]] ssize_t n = ::send(fd.Get(), busy.data(), busy.size(), MSG_NOSIGNAL);
          continue;  // closed by fd's end
        }
        clients.erase(victim);
      }
      clients.push_back(TClient{std::move(fd), now, now + limits_.header_timeout});
    }
  };

  try {
    for (;;) {
      auto now = Clock::now();
      std::erase_if(clients, [&](const TClient& c) { return c.deadline <= now; });
      const bool accepting = now >= accept_paused_until;
      fds.clear();
      fds.push_back({stop_.Fd(), POLLIN, 0});
      fds.push_back({accepting ? listen_fd_.Get() : -1, POLLIN, 0});
      Clock::time_point wake = accepting ? Clock::time_point::max() : accept_paused_until;
      for (const auto& c : clients) {
        const short events = c.phase == TPhase::kAnswering ? POLLOUT : POLLIN;
        fds.push_back({c.fd.Get(), events, 0});
        wake = std::min(wake, c.deadline);
      }
      int timeout = -1;
      if (wake != Clock::time_point::max()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;
      now = Clock::now();
      for (std::size_t i = 0; i < clients.size(); ++i) {
        TClient& c = clients[i];
        const short revents = fds[i + 2].revents;
        if (revents == 0) continue;
        bool keep = true;
        if (c.phase == TPhase::kAnswering) {
          keep = (revents & (POLLERR | POLLHUP)) == 0 && SendSome(c);
          if (keep) AfterSending(c, now);
        } else {
          keep = on_readable(c, now);
        }
        if (!keep) c.fd.Reset();
      }
      std::erase_if(clients, [](const TClient& c) { return !c.fd.Valid(); });
      if (fds[1].revents & POLLIN) accept_some(now);
    }
  } catch (...) {
    // Out of memory, most likely: the endpoint stops; the database port is not affected.
  }
}

}  // namespace telvo::server
