// The listening socket of the server (TTelvoWinSocket) and its accept thread: accepting
// connections, waiting for each one's first request without blocking the others, handing
// it where the router says (an idle worker, the waiting queue, or away), the worker lists
// with the thread cache, and the orderly stop of every thread at deactivation.
#pragma once

#include <poll.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/net/login_guard.h"
#include "server/net/refusal_fold.h"
#include "server/net/router.h"
#include "server/net/tls_handshake_stage.h"
#include "server/net/tls_stream.h"
#include "server/net/socket_types.h"
#include "server/net/unique_fd.h"
#include "server/net/connection_socket.h"
#include "server/net/socket_errors.h"

namespace telvo::server {

inline constexpr int kDefaultThreadCacheSize = 10;
inline constexpr int kDefaultThreadCount = 10;
inline constexpr int kDefaultFirstFrameTimeoutMs = 5000;

// The listener's accept thread: creates the start-up workers through OnGetThread, then
// accepts and routes connections until terminated.
// Ownership: owned by its listener (not owned back). Thread-safety: Start, Terminate and
// WaitFor are called by the listener only; the destructor terminates and joins.
class TTelvoAcceptThread : public TObject {
 public:
  explicit TTelvoAcceptThread(TTelvoWinSocket* ServerSocket);
  ~TTelvoAcceptThread() override;
  TTelvoAcceptThread(const TTelvoAcceptThread&) = delete;
  TTelvoAcceptThread& operator=(const TTelvoAcceptThread&) = delete;

  TTelvoWinSocket* ServerSocket() const { return server_socket_; }
  // Starts the thread; throws std::system_error when it cannot.
  void Start();
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  void WaitFor();
  std::thread::id ThreadId() const { return thread_id_.load(); }

 protected:
  virtual void Execute();

 private:
  TTelvoWinSocket* server_socket_;
  std::atomic<bool> terminated_{false};
  std::atomic<std::thread::id> thread_id_{};
  std::thread thread_;
};

// The server's listener.
// Ownership: owns its descriptor, its accept thread, the waiting queue's sockets, the
// first-request stage's sockets and every worker it started (joined and destroyed after
// the worker ended, at the latest at deactivation or destruction). Connections is a
// registry of the live client sockets, whoever holds them.
// Thread-safety: ListLock guards Connections, ActiveThreads, the waiting queue, the owned
// workers and ThreadCount/ThreadCacheSize changes. Lock order: the listener's SocketLock
// (held by Listen and deactivation) -> ListLock -> a worker's wake lock / a socket's
// descriptor lock. No hook runs while ListLock is held, except the workers'
// GetDatabaseInfo and ValidateDatabase, which must not call back into the listener.
// Properties, Listen/Disconnect and CreateWorker belong to the owner's (main) thread;
// AddThread, RemoveThread, the setters of ThreadCount/ThreadCacheSize and the inspection
// functions are safe from any thread. Deactivation from one of the listener's own threads
// (a hook) is refused with EXSocketError, since it would have to join itself.
class TTelvoWinSocket : public TDCustomWinSocket {
 public:
  explicit TTelvoWinSocket(int ASocket);
  ~TTelvoWinSocket() override;

  TServerType ServerType() const { return server_type_; }
  // Throws "Can't change value while socket is active" while listening.
  void SetServerType(TServerType Value);
  int ThreadCacheSize() const { return thread_cache_size_.load(); }
  void SetThreadCacheSize(int Value);
  int ThreadCount() const { return thread_count_.load(); }
  void SetThreadCount(int Value);
  // How long a new connection may take to deliver its whole first frame (ms, > 0).
  int FirstFrameTimeout() const { return first_frame_timeout_ms_.load(); }
  void SetFirstFrameTimeout(int Milliseconds);

  // Logins and client limits; set them before activation (the accept thread reads them).
  // A refused CONNECT (the login check says no, its address is locked out, or its user name
  // is locked out and the address is not one that name logged in from before) is answered
  // "-1;Database is not valid" and the close reply after AuthFailureDelay ms, held by the
  // accept thread alone: no worker and no slot wait for it. The log gets the first refusals
  // of an address in full; beyond its budget, or once it is locked out, they are summed up.
  void SetAuthFailureDelay(int Milliseconds) { auth_failure_delay_ms_ = std::max(0, Milliseconds); }
  void SetLoginGuard(TLoginGuardSettings Settings) { login_guard_.SetSettings(Settings); }
  // Open client connections beyond which a new one gets an error frame and is closed.
  int MaxClients() const { return router_.MaxClients(); }
  void SetMaxClients(int Value) { router_.SetMaxClients(Value); }
  // How long a client may wait in the queue for a busy slot (ms); 0: without limit.
  void SetQueueTimeout(int Milliseconds) { router_.SetQueueTimeout(Milliseconds); }
  int QueueTimeout() const { return router_.QueueTimeout(); }

  // TLS of client connections; set before activation (the accept thread reads it). With a
  // mode other than off the context must be given. The handshake and the first frame of a
  // TLS client are read on a thread of their own, bounded by FirstFrameTimeout together.
  void SetTls(TTlsMode Mode, std::shared_ptr<const TTlsServerContext> Context);
  TTlsMode TlsMode() const { return tls_mode_; }

  // Numeric addresses to listen on (IPv4, or IPv6 with or without brackets), all on the
  // one port; empty: both families on every interface. Used when activation names no host
  // or address of its own. Owner's thread, before activation; a bad address fails Listen.
  void SetListenAddresses(std::vector<std::string> Addresses) {
    listen_addresses_ = std::move(Addresses);
  }
  const std::vector<std::string>& ListenAddresses() const { return listen_addresses_; }

  std::mutex& ListLock() { return list_lock_; }
  TTelvoAcceptThread* ServerAcceptThread() const { return accept_thread_.get(); }

  // Snapshots for inspection. Thread pointers stay valid until the worker has ended and
  // been reaped; compare them, do not keep them.
  std::size_t ConnectionCount() const;
  std::vector<TTelvoClientThread*> ActiveThreads() const;
  std::vector<std::string> WaitingKeys() const;
  std::size_t WaitingCount() const;
  // The queue's length and how long its oldest client has waited, read at once.
  struct TWaitingSummary {
    std::size_t count = 0;
    std::chrono::steady_clock::duration longest_wait{};
  };
  TWaitingSummary WaitingSummary() const;
  // Started workers not yet joined (including ended ones awaiting their join).
  std::size_t OwnedThreadCount() const;

  // Listens, then starts the accept thread in thread-blocking mode.
  void Listen(const std::string& host, const std::string& address, const std::string& service,
              int port, int queue_size) override;
  // Deactivation when Socket is the listening descriptor: stops the accept thread, closes
  // the listening descriptor, closes queued and unrouted clients, stops every worker (busy
  // ones have their client shut down) and joins them. Returns when no thread it started
  // is left. Throws EXSocketError when called from one of its own threads.
  void Disconnect(int Socket) override;
  // Accepts the connections that are ready (accept thread only) and admits each to the
  // first-request stage.
  void Accept(int Socket) override;

  // Obtains one more worker from OnGetThread, starts it idle and lists it. Throws
  // EXSocketError when OnGetThread supplies none, or what the hook throws. Returns the
  // worker (owned by the listener).
  TTelvoClientThread* CreateWorker();
  // Lists a worker (no duplicates); one of the first ThreadCacheSize gets KeepInCache.
  void AddThread(TTelvoClientThread* Thread);
  void RemoveThread(TTelvoClientThread* Thread);

  // Routes a client whose complete first frame is FirstFrame: to the earliest idle worker
  // of the requested alias and user (any idle worker for FILEINFO), or into the waiting
  // queue; refusals get their error frame and are closed. Returns the worker chosen, or
  // nullptr (queued or refused). Accept thread; takes ListLock itself.
  virtual TTelvoClientThread* GetServerThread(std::unique_ptr<TTelvoClientWinSocket> ClientSocket,
                                              std::string_view FirstFrame);

  // Client-event and client-error dispatchers (workers forward their socket's hooks here).
  void ClientEvent(TObject* Sender, TDCustomWinSocket* Socket, TSocketEvent SocketEvent);
  void ClientError(TObject* Sender, TDCustomWinSocket* Socket, TErrorEvent& ErrorEvent,
                   int& ErrorCode);
  // Hands a caught failure's text to OnException; never throws.
  void ReportException(const std::string& Message) noexcept;

  TGetSocketEvent OnGetSocket;
  TGetThreadEvent OnGetThread;
  TThreadNotifyEvent OnThreadStart;
  TThreadNotifyEvent OnThreadEnd;
  TSocketNotifyEvent OnClientConnect;
  TSocketNotifyEvent OnClientDisconnect;
  TSocketNotifyEvent OnClientRead;
  TSocketNotifyEvent OnClientWrite;
  TSocketErrorEvent OnClientError;
  TExceptionTextEvent OnException;
  TClientQueuedEvent OnClientQueued;
  TLoginCheckEvent OnLoginCheck;

 protected:
  // A plain worker carrying ClientSocket; the server's own paths use OnGetThread instead.
  virtual std::unique_ptr<TTelvoClientThread> DoCreateThread(
      std::unique_ptr<TTelvoClientWinSocket> ClientSocket);
  virtual void ThreadStart(TTelvoClientThread* Thread);
  virtual void ThreadEnd(TTelvoClientThread* Thread);
  virtual std::unique_ptr<TTelvoClientWinSocket> GetClientSocket(int Socket);
  virtual void ClientRead(TObject* Sender, TDCustomWinSocket* Socket);
  virtual void ClientWrite(TObject* Sender, TDCustomWinSocket* Socket);
  virtual void ClientConnect(TObject* Sender, TDCustomWinSocket* Socket);
  virtual void ClientDisconnect(TObject* Sender, TDCustomWinSocket* Socket);
  virtual void ClientErrorEvent(TObject* Sender, TDCustomWinSocket* Socket, TErrorEvent& ErrorEvent,
                                int& ErrorCode);

 private:
  friend class TTelvoAcceptThread;
  friend class TTelvoClientThread;
  friend class TTelvoClientWinSocket;

  using Clock = std::chrono::steady_clock;
  struct PendingClient {
    std::unique_ptr<TTelvoClientWinSocket> socket;
    Clock::time_point deadline;
    bool low_water_set = false;  // SO_RCVLOWAT raised while a partial frame is waiting
    bool classified = false;     // plain or TLS decided (by the first byte)
    bool want_write = false;     // the TLS handshake waits for room to send
  };
  // A refused login, answered once its delay has passed.
  struct DelayedRefusal {
    std::unique_ptr<TTelvoClientWinSocket> socket;
    Clock::time_point due;
  };

  void RegisterConnection(TTelvoClientWinSocket* Socket);
  void UnregisterConnection(TTelvoClientWinSocket* Socket);
  void AddThreadLocked(TTelvoClientThread* Thread);
  void RemoveThreadLocked(TTelvoClientThread* Thread);

  // Accept thread.
  TTelvoClientThread* CreateWorkerFrom(TObject* Sender);
  void StartInitialWorkers(TTelvoAcceptThread& Thread);
  void AcceptPass(const TTelvoAcceptThread& Thread);
  bool TryRoute(PendingClient& Client, short Events);
  // The TLS part of TryRoute: the first byte chooses plain or TLS; a TLS client goes to
  // the handshake stage (Done). False while the connection stays pending here.
  bool ClassifyClient(PendingClient& Client, bool& Done);
  // Routes the clients whose handshake and first frame the stage has completed.
  void RouteTlsClients();
  void ExpirePendingClients(Clock::time_point Now);
  void DropPendingClients();
  // Login check of a CONNECT; false when it was refused (the socket then waits for its
  // delayed answer).
  bool AdmitLogin(std::unique_ptr<TTelvoClientWinSocket>& ClientSocket,
                  const struct TFirstRequest& Request);
  void AnswerDueRefusals(Clock::time_point Now, bool all);
  // Logs the refusal summaries whose window ended (all of them when stopping).
  void FlushRefusalFold(Clock::time_point Now, bool all);
  // GetServerThread once the first request is read: a CONNECT passes the login check
  // first, then the router decides and the client is handed over, queued or refused.
  TTelvoClientThread* RouteClient(std::unique_ptr<TTelvoClientWinSocket> ClientSocket,
                                  const TFirstRequest& Request);
  // Queued clients that hung up or waited too long leave the queue.
  void DropHungUpWaiting(const std::vector<TTelvoClientWinSocket*>& HungUp);
  void ExpireWaitingClients(Clock::time_point Now);
  void WorkerEnded();  // a worker's last act: lets the accept thread reap it
  void ReapEndedWorkers();

  void StopAcceptThread();
  void DropWaitingClients();
  void StopAllWorkers();
  bool IsOwnThread() const;

  TServerType server_type_ = stNonBlocking;
  std::atomic<int> thread_cache_size_{kDefaultThreadCacheSize};
  std::atomic<int> thread_count_{kDefaultThreadCount};
  std::atomic<int> first_frame_timeout_ms_{kDefaultFirstFrameTimeoutMs};
  std::atomic<int> auth_failure_delay_ms_{1000};
  TTlsMode tls_mode_ = TTlsMode::kOff;
  std::shared_ptr<const TTlsServerContext> tls_context_;

  mutable std::mutex list_lock_;  // ListLock
  std::vector<TTelvoClientWinSocket*> connections_;
  std::vector<TTelvoClientThread*> active_threads_;
  TClientRouter router_;                   // its queue under ListLock; its limits atomic
  std::vector<TIdleWorker> idle_workers_;  // the router's view of ActiveThreads, under ListLock
  std::vector<std::unique_ptr<TTelvoClientThread>> threads_;  // started, not yet joined

  std::unique_ptr<TTelvoAcceptThread> accept_thread_;
  std::unique_ptr<TTlsHandshakeStage> tls_stage_;  // with a TLS mode: handshakes off the accept thread
  WakeFd accept_wake_;  // termination of the accept thread, ended workers to reap
  std::vector<std::string> listen_addresses_;
  // The listening sockets of the second and further listen addresses (the first is this
  // object's own descriptor); open while active, polled by the accept thread.
  std::vector<std::unique_ptr<TDCustomWinSocket>> extra_listeners_;

  // Accept-thread state.
  std::vector<PendingClient> pending_;
  std::vector<DelayedRefusal> refusals_;
  TLoginGuard login_guard_;
  TRefusalFold refusal_fold_;
  std::vector<TTelvoClientWinSocket*> polled_waiting_;  // queue snapshot of this pass
  std::vector<pollfd> poll_fds_;
  std::string peek_buffer_;
  Clock::time_point accept_paused_until_{};
};

}  // namespace telvo::server
