// The server socket component chain TXAbstractSocket -> TDCustomSocket ->
// TXCustomServerSocket -> TTelvoSocket: published properties (Active, Port, Service,
// ServerType, ThreadCacheSize, ThreadCount) and events, forwarding to the owned listener.
#pragma once

#include <memory>
#include <string>

#include "server/net/listener.h"
#include "server/net/socket_types.h"
#include "server/net/socket_errors.h"

namespace telvo::server {

// Thread-safety of the whole chain: properties, Loaded and activation belong to the
// owner's (main) thread. Event runs in the thread that raised the socket event: seListen
// and seDisconnect in the owner's thread, seAccept in the accept thread.
class TXAbstractSocket : public TObject {
 public:
  TXAbstractSocket() = default;
  TXAbstractSocket(const TXAbstractSocket&) = delete;
  TXAbstractSocket& operator=(const TXAbstractSocket&) = delete;

  bool Active() const { return active_; }
  // No change: nothing. While loading: only stored. Otherwise activates or deactivates;
  // failures (bind, listen, ...) propagate as EXSocketError with Active left false.
  void SetActive(bool Value);
  int Port() const { return port_; }
  // The low 16 bits are the port listened on; 0 lets the system choose. Throws
  // "Can't change value while socket is active" for a different value while active.
  void SetPort(int Value);
  const std::string& Service() const { return service_; }
  // A TCP service name from the services database; compared without regard to case.
  // Same rule as Port while active.
  void SetService(const std::string& Value);
  // Interface to bind: a numeric IPv4 or IPv6 address, or a host name (which wins). Empty:
  // the listener's own addresses, else both families on every interface.
  const std::string& Address() const { return address_; }
  void SetAddress(const std::string& Value);
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& Value);

  // Loading brackets: between BeginLoad and Loaded, setters only store; Loaded applies Active.
  void BeginLoad() { loading_ = true; }
  virtual void Loaded();
  bool Loading() const { return loading_; }

 protected:
  virtual void Event(TDCustomWinSocket* Socket, TSocketEvent SocketEvent) = 0;
  virtual void Error(TDCustomWinSocket* Socket, TErrorEvent& ErrorEvent, int& ErrorCode) = 0;
  virtual void DoActivate(bool Value) = 0;
  void CheckInactive() const;

  bool active_ = false;

 private:
  int port_ = 0;
  std::string address_;
  std::string host_;
  std::string service_;
  bool loading_ = false;
};

class TDCustomSocket : public TXAbstractSocket {
 public:
  TSocketNotifyEvent OnLookup;
  TSocketNotifyEvent OnConnecting;
  TSocketNotifyEvent OnConnect;
  TSocketNotifyEvent OnDisconnect;
  TSocketNotifyEvent OnListen;
  TSocketNotifyEvent OnAccept;
  TSocketNotifyEvent OnRead;
  TSocketNotifyEvent OnWrite;
  TSocketErrorEvent OnError;

 protected:
  // seListen/seConnect set Active, seDisconnect clears it; each event then calls its hook.
  void Event(TDCustomWinSocket* Socket, TSocketEvent SocketEvent) override;
  void Error(TDCustomWinSocket* Socket, TErrorEvent& ErrorEvent, int& ErrorCode) override;
};

// Ownership: owns its listener; the destructor deactivates it (joining every thread).
// The listener's threads raise events through this object's virtual Event, so a derived
// class must call StopListening() in its own destructor, before its part is torn down.
class TXCustomServerSocket : public TDCustomSocket {
 public:
  TXCustomServerSocket();
  ~TXCustomServerSocket() override;

  TTelvoWinSocket* Socket() const { return server_socket_.get(); }

 protected:
  void DoActivate(bool Value) override;
  // Deactivates if active, joining the accept thread and the workers; never throws
  // (a failure goes to the listener's OnException).
  void StopListening() noexcept;

  std::unique_ptr<TTelvoWinSocket> server_socket_;
};

class TTelvoSocket final : public TXCustomServerSocket {
 public:
  TTelvoSocket();
  ~TTelvoSocket() override { StopListening(); }

  TServerType ServerType() const { return server_socket_->ServerType(); }
  void SetServerType(TServerType Value) { server_socket_->SetServerType(Value); }
  int ThreadCacheSize() const { return server_socket_->ThreadCacheSize(); }
  void SetThreadCacheSize(int Value) { server_socket_->SetThreadCacheSize(Value); }
  int ThreadCount() const { return server_socket_->ThreadCount(); }
  // Safe from any thread (the main window lowers it from a worker's OnThreadEnd).
  void SetThreadCount(int Value) { server_socket_->SetThreadCount(Value); }
  // Bound on the wait for a new connection's first frame, in milliseconds (default 5000).
  int FirstFrameTimeout() const { return server_socket_->FirstFrameTimeout(); }
  void SetFirstFrameTimeout(int Value) { server_socket_->SetFirstFrameTimeout(Value); }
  // The port actually listened on (the system's choice when Port is 0); 0 when inactive.
  int BoundPort() const { return Active() ? server_socket_->LocalPort() : 0; }

  // Events stored in the listener (set them before activation).
  void SetOnGetThread(TGetThreadEvent Value) { server_socket_->OnGetThread = std::move(Value); }
  void SetOnGetSocket(TGetSocketEvent Value) { server_socket_->OnGetSocket = std::move(Value); }
  void SetOnThreadStart(TThreadNotifyEvent Value) {
    server_socket_->OnThreadStart = std::move(Value);
  }
  void SetOnThreadEnd(TThreadNotifyEvent Value) { server_socket_->OnThreadEnd = std::move(Value); }
  void SetOnClientConnect(TSocketNotifyEvent Value) {
    server_socket_->OnClientConnect = std::move(Value);
  }
  void SetOnClientDisconnect(TSocketNotifyEvent Value) {
    server_socket_->OnClientDisconnect = std::move(Value);
  }
  void SetOnClientRead(TSocketNotifyEvent Value) {
    server_socket_->OnClientRead = std::move(Value);
  }
  void SetOnClientWrite(TSocketNotifyEvent Value) {
    server_socket_->OnClientWrite = std::move(Value);
  }
  void SetOnClientError(TSocketErrorEvent Value) {
    server_socket_->OnClientError = std::move(Value);
  }
  void SetOnException(TExceptionTextEvent Value) { server_socket_->OnException = std::move(Value); }
  void SetOnClientQueued(TClientQueuedEvent Value) {
    server_socket_->OnClientQueued = std::move(Value);
  }
};

}  // namespace telvo::server
