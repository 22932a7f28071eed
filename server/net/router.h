// Where a new client goes once its first request is known, and the queue of clients that
// wait for a busy slot. The decision is a function of the request and the idle workers
// alone; the queue keeps one record per waiting client, oldest first, with its deadline.
// No socket is read or written here: the accept loop and the workers do the I/O and call in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/net/first_request.h"

namespace telvo::server {

class ClientConnection;

// Key of a queued FILEINFO client. It cannot equal any "alias;user" key (a user id never
// holds ";"), and every worker that becomes idle takes it whatever its database.
inline constexpr std::string_view kFileInfoWaitingKey = ";;FILEINFO";

inline constexpr int kDefaultMaxClients = 1000;

// A client-supplied text for log messages: in single quotes, control characters as '?',
// cut after 64 characters.
std::string LogQuoted(std::string_view text);

// An idle worker as the router sees it.
struct TIdleWorker {
  std::size_t position = 0;  // the worker's place among the registry's active workers
  std::string alias;         // the database alias and user the worker serves
  std::string user;
  bool accepts = true;  // what the worker's ValidateDatabase says to the requested database
};

enum class TRouteAction {
  kServe,   // hand the client to the worker at `position`
  kQueue,   // no idle worker serves its database and user: the client waits
  kRefuse,  // send `reply` as one frame and close the connection
};

struct TRouteDecision {
  TRouteAction action = TRouteAction::kQueue;
  std::size_t position = 0;  // kServe: the chosen worker's place among the active workers
  std::string_view reply;    // kRefuse: the error reply (static text)
};

// A client waiting for a busy slot of its database and user. Owns its socket; the socket
// type stays incomplete here, so the special members live with the router's code.
struct TWaitingClient {
  using Clock = std::chrono::steady_clock;

  TWaitingClient();
  TWaitingClient(std::unique_ptr<ClientConnection> client_socket, const TFirstRequest& request,
                 Clock::time_point until, Clock::time_point queued = {});
  ~TWaitingClient();
  TWaitingClient(TWaitingClient&&) noexcept;
  TWaitingClient& operator=(TWaitingClient&&) noexcept;

  bool ServedBy(const std::string& worker_alias, const std::string& worker_user) const {
    return file_info || (alias == worker_alias && user == worker_user);
  }
  std::string Key() const;          // alias ";" user, or kFileInfoWaitingKey
  std::string Description() const;  // how messages name what it waits for

  std::unique_ptr<ClientConnection> socket;
  bool file_info = false;      // a FILEINFO client: any idle worker may take it
  std::string alias, user;     // what a CONNECT client waits for
  Clock::time_point deadline;  // max() without a queue time-out
  Clock::time_point queued_at;  // when it joined the queue
};

// Routing policy and waiting queue of one listener.
// Ownership: owns the queued clients (and their sockets) until they are taken out.
// Thread-safety: the limits are atomic and may be read and set from any thread. The queue
// is not locked here: the worker registry calls every queue member under its lock, so that
// choosing a worker, queueing a client and a worker's look into the queue never interleave.
// Decide is a pure function, safe from any thread.
class TClientRouter {
 public:
  using Clock = TWaitingClient::Clock;

  // Open client connections beyond which a new one is refused (at least 1).
  int MaxClients() const { return max_clients_.load(); }
  void SetMaxClients(int value);
  bool AdmitsConnection(std::size_t open_connections) const {
    return open_connections < static_cast<std::size_t>(MaxClients());
  }
  // The error message a connection beyond MaxClients gets.
  std::string TooManyClientsText() const;
  // How long a client may wait in the queue (ms); 0: without limit.
  int QueueTimeout() const { return queue_timeout_ms_.load(); }
  void SetQueueTimeout(int milliseconds);

  // Where the client with this first request goes, given the idle workers in the order
  // the workers joined (the earliest first): a request that is neither CONNECT nor
  // FILEINFO is refused; FILEINFO goes to the first idle worker; CONNECT goes to the first
  // idle worker whose alias and user equal the requested ones exactly, unless an idle
  // worker met before it does not accept the database, which refuses the client. Without
  // a match the client is queued, even while fewer workers exist than the pool will have:
  // one created later, or one that finishes, takes it.
  static TRouteDecision Decide(const TFirstRequest& request,
                               std::span<const TIdleWorker> idle_workers);

  // Queues a client; its deadline is now plus the queue time-out. Returns its record.
  const TWaitingClient& Enqueue(std::unique_ptr<ClientConnection> client_socket,
                                const TFirstRequest& request, Clock::time_point now);
  // The oldest queued client a worker of alias and user serves, taken out of the queue.
  std::optional<TWaitingClient> TakeFor(const std::string& alias, const std::string& user);
  // The queued clients whose socket is among hung_up (they closed while waiting).
  std::vector<TWaitingClient> TakeHungUp(std::span<ClientConnection* const> hung_up);
  // The queued clients whose deadline has passed at now.
  std::vector<TWaitingClient> TakeExpired(Clock::time_point now);
  std::deque<TWaitingClient> TakeAll();
  // The message an expired client gets.
  std::string BusyText(const TWaitingClient& client) const;

  // The queue, oldest first; valid until the queue changes.
  const std::deque<TWaitingClient>& Waiting() const { return waiting_; }
  std::vector<std::string> Keys() const;
  std::size_t Count() const { return waiting_.size(); }

 private:
  template <class Pred>
  std::vector<TWaitingClient> TakeIf(Pred pred);

  std::atomic<int> max_clients_{kDefaultMaxClients};
  std::atomic<int> queue_timeout_ms_{0};
  std::deque<TWaitingClient> waiting_;
};

}  // namespace telvo::server
