// Routing decision and waiting queue. The queue is one list of records, oldest first: the
// hand-over to a finishing worker, the hang-ups, the time-outs and the stop all take from
// it by record, so a client and what it waits for can never drift apart.
#include "server/net/router.h"

#include <algorithm>

#include "protocol/wire.h"
#include "server/net/client_connection.h"

namespace telvo::server {

// Keeps only the first 64 characters and turns each byte below 32 into '?'; bytes of 127 and above
// pass unchanged. For example "ab\ncd" gives 'ab?cd', and a 70-character text gives its first 64
// characters followed by "..." inside the quotes.
std::string LogQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text.substr(0, 64)) out += (static_cast<unsigned char>(c) < 32) ? '?' : c;
  if (text.size() > 64) out += "...";
  return out + "'";
}

// ---------------------------------------------------------------------------------------
// TWaitingClient

TWaitingClient::TWaitingClient() = default;

// The alias and user are copied even for a FILEINFO client, but Key and ServedBy ignore them
// whenever file_info is set.
TWaitingClient::TWaitingClient(std::unique_ptr<ClientConnection> client_socket,
                               const TFirstRequest& request, Clock::time_point until,
                               Clock::time_point queued)
    : socket(std::move(client_socket)),
      file_info(request.kind == TFirstRequestKind::kFileInfo),
      alias(request.alias),
      user(request.user),
      deadline(until),
      queued_at(queued) {}

TWaitingClient::~TWaitingClient() = default;
TWaitingClient::TWaitingClient(TWaitingClient&&) noexcept = default;
TWaitingClient& TWaitingClient::operator=(TWaitingClient&&) noexcept = default;

// A CONNECT client for alias "main" and user "bob" gets the key "main;bob". All FILEINFO clients
// share one key.
std::string TWaitingClient::Key() const {
  return file_info ? std::string(kFileInfoWaitingKey) : alias + ";" + user;
}

std::string TWaitingClient::Description() const {
  return file_info ? std::string("any database")
                   : "database " + LogQuoted(alias) + " for user " + LogQuoted(user);
}

// ---------------------------------------------------------------------------------------
// TClientRouter: limits

void TClientRouter::SetMaxClients(int value) { max_clients_ = std::max(1, value); }

std::string TClientRouter::TooManyClientsText() const {
  return "Too many connections: the server serves at most " + std::to_string(MaxClients()) +
         " clients at once";
}

// A negative value clamps to 0, which means no limit.
void TClientRouter::SetQueueTimeout(int milliseconds) {
  queue_timeout_ms_ = std::max(0, milliseconds);
}

// ---------------------------------------------------------------------------------------
// The decision

TRouteDecision TClientRouter::Decide(const TFirstRequest& request,
                                     std::span<const TIdleWorker> idle_workers) {
  switch (request.kind) {
    case TFirstRequestKind::kRefused:
      // Any request kind other than CONNECT or FILEINFO is refused with the server-type reply;
      // position is unused for a refusal.
      return {TRouteAction::kRefuse, 0, protocol::kCheckServerType};
    case TFirstRequestKind::kFileInfo:
      if (idle_workers.empty()) return {TRouteAction::kQueue, 0, {}};
      // FILEINFO looks at neither accepts nor the alias. It takes the idle worker that joined
      // first.
      return {TRouteAction::kServe, idle_workers.front().position, {}};
    case TFirstRequestKind::kConnect:
      break;
  }
  // Order decides the outcome. For idle workers [A with accepts false, B matching], the loop meets
  // A first and refuses the client, even though B would serve it.
  for (const TIdleWorker& worker : idle_workers) {
    if (!worker.accepts) return {TRouteAction::kRefuse, 0, protocol::kDatabaseNotValid};
    if (worker.alias == request.alias && worker.user == request.user) {
      return {TRouteAction::kServe, worker.position, {}};
    }
  }
  // This is reached both when there are no idle workers and when none matches exactly.
  return {TRouteAction::kQueue, 0, {}};
}

// ---------------------------------------------------------------------------------------
// The queue

const TWaitingClient& TClientRouter::Enqueue(std::unique_ptr<ClientConnection> client_socket,
                                             const TFirstRequest& request, Clock::time_point now) {
  const int timeout = QueueTimeout();
  waiting_.emplace_back(
      std::move(client_socket), request,
      timeout > 0 ? now + std::chrono::milliseconds(timeout) : Clock::time_point::max(), now);
  // The reference points into the deque. An erase or TakeAll invalidates it, so use it before the
  // queue changes again.
  return waiting_.back();
}

std::optional<TWaitingClient> TClientRouter::TakeFor(const std::string& alias,
                                                     const std::string& user) {
  // Searching from the front returns the oldest match. A FILEINFO client matches every worker, so
  // an older FILEINFO client is taken before a newer matching CONNECT client.
  const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const TWaitingClient& w) { return w.ServedBy(alias, user); });
  if (it == waiting_.end()) return std::nullopt;
  // The record is moved out before the erase, because the erase destroys the element it removes.
  std::optional<TWaitingClient> taken(std::move(*it));
  waiting_.erase(it);
  return taken;
}

template <class Pred>
std::vector<TWaitingClient> TClientRouter::TakeIf(Pred pred) {
  std::vector<TWaitingClient> taken;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (pred(*it)) {
      taken.push_back(std::move(*it));
      // erase returns the next position, so no element is skipped. Both the taken records and the
      // remaining ones keep their queue order.
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::vector<TWaitingClient> TClientRouter::TakeHungUp(
    std::span<ClientConnection* const> hung_up) {
  // One a worker took meanwhile is simply no longer in the queue.
  return TakeIf([hung_up](const TWaitingClient& w) {
    // Raw pointers are compared against the sockets the records own; each waiting client costs one
    // linear scan of hung_up.
    return std::find(hung_up.begin(), hung_up.end(), w.socket.get()) != hung_up.end();
  });
}

std::vector<TWaitingClient> TClientRouter::TakeExpired(Clock::time_point now) {
  // The test uses <=, so a deadline exactly equal to now counts as expired.
  return TakeIf([now](const TWaitingClient& w) { return w.deadline <= now; });
}

std::deque<TWaitingClient> TClientRouter::TakeAll() {
  std::deque<TWaitingClient> all;
  // The swap leaves the queue empty and hands back every record, oldest first.
  all.swap(waiting_);
  return all;
}

std::string TClientRouter::BusyText(const TWaitingClient& client) const {
  // Integer division truncates the time-out: 1500 ms reads as "1 s", and anything under 1000 ms
  // reads as "0 s".
  return "Server busy: no slot of " + client.Description() + " became free within " +
         std::to_string(QueueTimeout() / 1000) + " s";
}

std::vector<std::string> TClientRouter::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(waiting_.size());
  // The keys come out in queue order and may repeat, for example when several FILEINFO clients
  // wait.
  for (const TWaitingClient& w : waiting_) keys.push_back(w.Key());
  return keys;
}

}  // namespace telvo::server
