// Component behaviour: property setters with the "not while active" rule, activation
// through the listener, and the mapping of listener events to Active and the hooks.
#include "server/net/server_socket.h"

#include <strings.h>

#include "protocol/errors.h"

namespace telvo::server {

void TXAbstractSocket::SetActive(bool Value) {
  // Setting the current value does nothing, even while loading.
  if (Value == active_) return;
  if (loading_) {
    // During loading the value is only a wish that Loaded applies later; no listener is touched
    // yet.
    active_ = Value;
    return;
  }
  DoActivate(Value);
}

void TXAbstractSocket::Loaded() {
  loading_ = false;
  const bool wanted = active_;
  // The value stored during loading never reflected a real listener. Clearing it makes Active
  // false unless DoActivate actually brings the listener up; on a throw, DoActivate resets the
  // flag from Connected().
  active_ = false;
  if (wanted) DoActivate(true);
}

void TXAbstractSocket::CheckInactive() const {
  // While loading every setter passes, since activation waits for Loaded.
  if (!loading_ && active_) throw EXSocketError(std::string(kCantChangeWhileActive));
}

void TXAbstractSocket::SetPort(int Value) {
  // The comparison comes first, so setting an unchanged port while active does not throw.
  if (Value == port_) return;
  CheckInactive();
  port_ = Value;
}

void TXAbstractSocket::SetService(const std::string& Value) {
  // strcasecmp makes "HTTP" equal "http", so such a change is dropped without the active check.
  if (::strcasecmp(Value.c_str(), service_.c_str()) == 0) return;
  CheckInactive();
  service_ = Value;
}

void TXAbstractSocket::SetAddress(const std::string& Value) {
  if (Value == address_) return;
  CheckInactive();
  address_ = Value;
}

void TXAbstractSocket::SetHost(const std::string& Value) {
  if (Value == host_) return;
  CheckInactive();
  host_ = Value;
}

void TDCustomSocket::Event(TDCustomWinSocket* Socket, TSocketEvent SocketEvent) {
  const TSocketNotifyEvent* hook = nullptr;
  switch (SocketEvent) {
    case seLookup:
      hook = &OnLookup;
      break;
    case seConnecting:
      hook = &OnConnecting;
      break;
    case seConnect:
      // The flag changes before the hook runs, so a handler already sees the new Active state.
      active_ = true;
      hook = &OnConnect;
      break;
    case seDisconnect:
      active_ = false;
      hook = &OnDisconnect;
      break;
    case seListen:
      active_ = true;
      hook = &OnListen;
      break;
    case seAccept:
      hook = &OnAccept;
      break;
    case seWrite:
      hook = &OnWrite;
      break;
    case seRead:
      hook = &OnRead;
      break;
  }
  // A hook that was never assigned is skipped.
  if (hook != nullptr && *hook) (*hook)(this, Socket);
}

void TDCustomSocket::Error(TDCustomWinSocket* Socket, TErrorEvent& ErrorEvent, int& ErrorCode) {
  if (OnError) OnError(this, Socket, ErrorEvent, ErrorCode);
}

TXCustomServerSocket::TXCustomServerSocket()
    : server_socket_(std::make_unique<TTelvoWinSocket>(kInvalidSocket)) {
  // The lambdas capture this, so listener events reach the virtual Event and Error of the most
  // derived class.
  server_socket_->OnSocketEvent = [this](TDCustomWinSocket* s, TSocketEvent e) { Event(s, e); };
  server_socket_->OnErrorEvent = [this](TDCustomWinSocket* s, TErrorEvent& e, int& code) {
    Error(s, e, code);
  };
}

TXCustomServerSocket::~TXCustomServerSocket() {
  StopListening();
  // No thread of the listener runs any more; its remaining events must not reach a
  // component that is half destroyed.
  server_socket_->OnSocketEvent = nullptr;
  server_socket_->OnErrorEvent = nullptr;
  // The listener is destroyed only after its hooks are cleared.
  server_socket_.reset();
}

void TXCustomServerSocket::StopListening() noexcept {
  try {
    if (server_socket_->Connected()) server_socket_->Disconnect(server_socket_->SocketHandle());
  } catch (const std::exception& e) {
    server_socket_->ReportException(std::string("Deactivation - ") + e.what());
  }
  // Active is read back from the listener, so a disconnect that failed leaves Active true.
  active_ = server_socket_->Connected();
}

void TXCustomServerSocket::DoActivate(bool Value) {
  // If the listener is already in the wanted state, only the flag is brought in line.
  if (Value == server_socket_->Connected()) {
    active_ = Value;
    return;
  }
  try {
    if (server_socket_->Connected()) {
      server_socket_->Disconnect(server_socket_->SocketHandle());
    } else {
      // The listen backlog is 5.
      server_socket_->Listen(Host(), Address(), Service(), Port(), 5);
    }
  } catch (...) {
    // The flag is synced with the listener before rethrowing, so a failed bind or listen leaves
    // Active false.
    active_ = server_socket_->Connected();
    throw;
  }
  active_ = server_socket_->Connected();
}

TTelvoSocket::TTelvoSocket() {
  // Both defaults go to the listener at construction, so they hold before any property is set.
  server_socket_->SetThreadCacheSize(kDefaultThreadCacheSize);
  server_socket_->SetThreadCount(kDefaultThreadCount);
}

}  // namespace telvo::server
