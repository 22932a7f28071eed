// Listener: the "not while active" rule of the address properties, activation (every
// listening socket on one port, then the accept thread) and the orderly deactivation that
// leaves no thread, no connection and no descriptor behind.
#include "server/net/listener.h"

#include <strings.h>

#include <exception>
#include <thread>

namespace telvo::server {

Listener::Listener(ListenerCallbacks& callbacks)
    : callbacks_(callbacks),
      registry_(callbacks, [this] { accept_loop_.Wake(); }),
      admission_(callbacks),
      accept_loop_(registry_, admission_, callbacks) {}

Listener::~Listener() {
  try {
    Deactivate();
  } catch (const std::exception& e) {
    ReportFailure(callbacks_, std::string("Deactivation - ") + e.what());
  }
  // Workers created while not listening wake the accept loop when they end: they go
  // before it does.
  registry_.DropWaitingClients();
  registry_.StopAllWorkers();
}

void Listener::CheckInactive() const {
  if (Active()) throw EXSocketError(std::string(kCantChangeWhileActive));
}

void Listener::SetPort(int port) {
  if (port == port_) return;
  CheckInactive();
  port_ = port;
}

void Listener::SetService(const std::string& service) {
  if (::strcasecmp(service.c_str(), service_.c_str()) == 0) return;
  CheckInactive();
  service_ = service;
}

void Listener::SetAddress(const std::string& address) {
  if (address == address_) return;
  CheckInactive();
  address_ = address;
}

void Listener::SetHost(const std::string& host) {
  if (host == host_) return;
  CheckInactive();
  host_ = host;
}

void Listener::Activate() {
  std::lock_guard guard(activation_lock_);
  if (Active()) return;
  constexpr int kQueueSize = 5;
  const bool own_addresses = host_.empty() && address_.empty() && !listen_addresses_.empty();
  // Closed again by their destructors when any step fails.
  std::vector<ListenSocket> sockets;
  sockets.emplace_back().Listen(host_, own_addresses ? listen_addresses_.front() : address_,
                                service_, port_, kQueueSize);
  // Every further address shares the port the first one got (the system's choice for 0).
  for (std::size_t i = 1; own_addresses && i < listen_addresses_.size(); ++i) {
    sockets.emplace_back().Listen("", listen_addresses_[i], "", sockets.front().LocalPort(),
                                  kQueueSize);
  }
  std::vector<int> fds;
  for (const ListenSocket& socket : sockets) fds.push_back(socket.Fd());
  accept_loop_.Start(std::move(fds));
  listen_sockets_ = std::move(sockets);
  bound_port_ = listen_sockets_.front().LocalPort();
  active_.store(true, std::memory_order_release);
}

bool Listener::IsOwnThread() const {
  const auto me = std::this_thread::get_id();
  return accept_loop_.ThreadId() == me || registry_.IsWorkerThread(me);
}

void Listener::Deactivate() {
  std::lock_guard guard(activation_lock_);
  if (!Active()) return;
  if (IsOwnThread()) {
    throw EXSocketError("Can't deactivate the listener from one of its own threads");
  }
  const int saved_cache_size = ThreadCacheSize();
  registry_.SetThreadCacheSize(0);  // every worker ends after its current client
  // The accept thread goes first, so that no client is routed to a worker that is being
  // stopped and none is left half-admitted.
  accept_loop_.Stop();
  std::exception_ptr failure;
  for (auto it = listen_sockets_.rbegin(); it != listen_sockets_.rend(); ++it) {
    try {
      it->Close();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  listen_sockets_.clear();
  active_.store(false, std::memory_order_release);
  bound_port_ = 0;
  registry_.DropWaitingClients();
  registry_.StopAllWorkers();
  registry_.SetThreadCacheSize(saved_cache_size);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace telvo::server
