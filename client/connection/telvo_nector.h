// TTelvoNECTOR: the connection component. Holds the server address and database login,
// opens one short-lived request socket per dataset operation (or uses its one default
// socket inside a user transaction), frames requests and replies, reads with time-outs,
// interprets status replies and runs user transactions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection/component.h"
#include "client/net/failures.h"
#include "client/net/host_list.h"
#include "client/net/reduz_socket.h"
#include "protocol/errors.h"
#include "protocol/wire.h"

namespace telvo::client {

// Thrown to applications by Send and Receive (an unframeable request, a malformed length).
using protocol::EProtocolError;

// Failures of the connection component (its fixed texts, or the server's error text). Those
// with a known meaning are also an EServerError, ELoginRefused, EConnectionLost, ETimedOut
// or ECommitUnknown (client/net/failures.h).
class TELVO_EXPORT ETelvoNECTORException : public Exception {
  using Exception::Exception;
};

enum TServerType { svUNIX = 0, svNTServer, svWAS };
// The database behind the server. dtSQLite, dtPostgreSQL and dtMySQL (MariaDB/MySQL through
// the server's ODBC driver) name their markers ":NAME" as dtOracle does; the shipped server
// translates them for its databases.
enum TDatabaseType { dtOracle = 0, dtSybase, dtSQLite, dtPostgreSQL, dtMySQL };
enum TWaitType { wtRead = 0, wtWrite };

// Message texts of the unit.
inline constexpr std::string_view sCantChangeWhileNectorActive =
    "Can't change value while TelvoNECTOR is active";
inline constexpr std::string_view sTimeOut = "Time Out";
inline constexpr std::string_view sResultFormat = "VornServer Error: Result format is not correct";
inline constexpr std::string_view sTransactionInProgress = "A user transaction is already in progress";
inline constexpr std::string_view sCannotConnect = "cannot connect to server";
inline constexpr std::string_view sNectorNotActive = "TelvoNECTOR is not active";
inline constexpr std::string_view sNoTransaction = "No user transaction is currently in progress";
inline constexpr std::string_view sPeerClosed = "Server closed the connection";
inline constexpr std::string_view sSocketNotOpen = "Socket is not open";
inline constexpr std::string_view sCommitUnknown =
    "The COMMIT was sent but its reply never came: whether the transaction was committed is "
    "unknown";

// What the connection needs of an attached dataset: whether it is open, and closing it
// when the connection goes away. Implemented by the datasets.
class TELVO_EXPORT TXDataSetLink {
 public:
  virtual bool LinkActive() const = 0;
  virtual void LinkClose() = 0;

 protected:
  ~TXDataSetLink() = default;
};

// Ownership: owns its default socket and every request socket it opened; attached datasets
// are not owned. Threads: properties, Connect, transactions and the dataset list belong to
// the application's thread; Receive, WaitForData, Readn, Writen, Send, Disconnect, Connected,
// Interrupt and InTransaction may also be called by a dataset's background reader for its
// own request socket. I/O on one socket is serialised by that socket's lock; the socket list
// is guarded by the socket lock. Failures throw ETelvoNECTORException (socket opening:
// EReduzSocketError; an unframeable request or malformed length field: EProtocolError).
class TELVO_EXPORT TTelvoNECTOR : public TComponent {
 public:
  TTelvoNECTOR();
  // Closes active attached datasets, then every socket (svUNIX: with the close request).
  ~TTelvoNECTOR() override;

  // Published properties. Setters throw "Can't change value while TelvoNECTOR is active"
  // when the value changes while the default socket is connected; every assignment clears
  // both name caches and sets the catalog lookup flag.
  // Host (else Address) is a list "host[:port],host[:port],..." (IPv6 addresses in
  // brackets; an entry without a port uses Service, else Port). Connect tries the entries in
  // order, and every address a name resolves to, IPv6 included; a malformed list makes
  // Connect throw EReduzSocketError "Invalid host list entry '...': ...".
  const std::string& Host() const { return host_; }
  void SetHost(const std::string& value) { Assign(host_, value); }
  int Port() const { return port_; }
  void SetPort(int value) { Assign(port_, value); }
  const std::string& Address() const { return address_; }
  void SetAddress(const std::string& value) { Assign(address_, value); }
  const std::string& Service() const { return service_; }
  void SetService(const std::string& value) { Assign(service_, value); }
  const std::string& Database() const { return database_; }
  void SetDatabase(const std::string& value) { Assign(database_, value); }
  // svNTServer by default, the kind of server Telvo ships; svUNIX and svWAS select the
  // dialect of other servers (svUNIX: no connect request, a close request at disconnect).
  TServerType ServerType() const { return server_type_; }
  void SetServerType(TServerType value) { Assign(server_type_, value); }
  TDatabaseType DatabaseType() const { return database_type_; }
  void SetDatabaseType(TDatabaseType value) { Assign(database_type_, value); }
  const std::string& DBUserId() const { return user_; }
  void SetDBUserId(const std::string& value) { Assign(user_, value); }
  const std::string& DBPassword() const { return password_; }
  void SetDBPassword(const std::string& value) { Assign(password_, value); }
  // TLS to the server: off by default. The server's certificate is checked (TLSVerifyPeer)
  // against TLSCAFile (empty: the system's CAs) and TLSServerName (empty: Host, else
  // Address). A refused certificate makes Connect throw ETelvoNECTORException naming the
  // reason.
  bool UseTLS() const { return use_tls_; }
  void SetUseTLS(bool value) { Assign(use_tls_, value); }
  bool TLSVerifyPeer() const { return tls_verify_peer_; }
  void SetTLSVerifyPeer(bool value) { Assign(tls_verify_peer_, value); }
  const std::string& TLSCAFile() const { return tls_ca_file_; }
  void SetTLSCAFile(const std::string& value) { Assign(tls_ca_file_, value); }
  const std::string& TLSServerName() const { return tls_server_name_; }
  void SetTLSServerName(const std::string& value) { Assign(tls_server_name_, value); }
  // The newest TLS version offered, "1.2" (the default: a resumed TLS 1.2 session is the
  // cheapest handshake for a connection per request) or "1.3"; anything else makes
  // Connect throw.
  const std::string& TLSMaxVersion() const { return tls_max_version_; }
  void SetTLSMaxVersion(const std::string& value) { Assign(tls_max_version_, value); }

  // A client certificate (PEM, with its chain) and its key (empty: in the certificate's
  // file), for servers that ask for one. A server that requires one refuses the login
  // without it.
  const std::string& TLSCertFile() const { return tls_cert_file_; }
  void SetTLSCertFile(const std::string& value) { Assign(tls_cert_file_, value); }
  const std::string& TLSKeyFile() const { return tls_key_file_; }
  void SetTLSKeyFile(const std::string& value) { Assign(tls_key_file_, value); }
  // Milliseconds one address may take to accept the TCP connection (default 5000; 0 or
  // less: the system's own limit) before the next one is tried.
  int ConnectTimeout() const { return connect_timeout_; }
  void SetConnectTimeout(int value) { Assign(connect_timeout_, value); }
  // Starts each connect at a random entry of the host list (then goes on in order), so
  // that clients spread over the servers. Off by default.
  bool LoadBalanceHosts() const { return load_balance_hosts_; }
  void SetLoadBalanceHosts(bool value) { Assign(load_balance_hosts_, value); }

  // Milliseconds; bounds every wait for data and every write. 0 or less waits for ever.
  int TimeOut() const { return time_out_.load(); }
  void SetTimeOut(int value) { time_out_.store(value); }

  // Opens a socket (the default one inside a transaction) to the first server of the host
  // list that accepts it and, for svNTServer (the default kind, the server this project
  // ships) and svWAS, sends the connect request. Returns its handle, or -1 when the connect
  // request could not be written in time. Throws EReduzSocketError "Server is not ready: "
  // and every address tried with its reason (an EConnectionLost, or an ETimedOut when every
  // address timed out) when no server is reachable; ETelvoNECTORException naming the
  // reason when the last one refused TLS.
  [[nodiscard]] int Connect();
  // Failover: closes the request socket `handle`, whose server refused or dropped the request
  // before anything of it ran, and connects to the entries after that server's. Returns and
  // throws as Connect. Not for the transaction's socket.
  [[nodiscard]] int ConnectNext(int handle);
  // Whether the host list has entries after the server of request socket `handle`.
  bool HasNextServer(int handle) const;
  // Since the socket's current request began (its first byte written after the previous
  // reply): whether any byte of it was written, and whether any reply byte arrived.
  bool RequestSent(int handle) const;
  bool ReplyStarted(int handle) const;
  // Closes the socket with this handle (svUNIX: after the close request). The default
  // socket is kept for reuse; a request socket is freed. Unknown handles are ignored.
  void Disconnect(int handle);
  bool Connected(int handle) const;
  bool CheckDefaultSocket(int handle) const { return handle >= 0 && handle == DefaultHandle(); }
  int DefaultHandle() const;
  bool DefaultConnected() const;

  // Waits until the socket is readable (buffered reply bytes count) or writable; ms <= 0
  // only looks.
  [[nodiscard]] bool WaitForData(int handle, int ms, TWaitType type);
  // One read of at most count bytes: 0 when nothing was ready; throws "Read error %d, %s"
  // on a socket error and sPeerClosed when the server has closed the connection (both an
  // EConnectionLost), and sSocketNotOpen for a handle that is not one of this connection's
  // sockets.
  [[nodiscard]] int Readn(int handle, void* buffer, int count);
  // Writes count bytes within TimeOut; returns the bytes written (fewer on a time-out, after
  // which the socket is shut down because a partial frame leaves the stream unusable).
  // Throws "Write error %d, %s" on a socket error (an EConnectionLost), sSocketNotOpen for a
  // foreign handle.
  [[nodiscard]] int Writen(int handle, const void* buffer, int count);
  // Encodes text and writes it as one frame; returns Writen's count (complete: 4 + encoded
  // length). Throws EProtocolError when the text does not fit one frame.
  [[nodiscard]] int Send(int handle, std::string_view text);
  // Decoded text of the next reply frame ("" for a frame of length 0). Throws sTimeOut (an
  // ETimedOut) when no data arrives within TimeOut, sPeerClosed or a read error (an
  // EConnectionLost), or EProtocolError for a malformed length field; after any of them the
  // socket is shut down, because a late or misframed reply would be taken for the answer to
  // the next request.
  std::string Receive(int handle);
  // Drops the close reply that follows an error reply, when it arrives within TimeOut, so
  // that the next request on a kept socket reads its own reply. Other text stays unread.
  void SkipCloseReply(int handle);
  // Wakes a reader blocked on this socket (shuts the socket down); ignored for unknown
  // handles. The socket still has to be disconnected by its user.
  void Interrupt(int handle);

  // Status of a reply: the integer before the first ";". Throws sResultFormat when there is
  // none, and the server's text after the first ";" for a negative status (an ELoginRefused
  // for a refused login, else an EServerError). Thread-safe.
  [[nodiscard]] static int GetResult(std::string_view reply);

  // Opens the transaction's socket on the first server of the host list that accepts the
  // login (a refused login or a busy server moves on to the next).
  void StartTransaction();
  // A COMMIT whose reply never came after it was sent throws sCommitUnknown and the reason
  // as an ECommitUnknown.
  void Commit();
  void Rollback();
  bool InTransaction() const { return in_transaction_.load(); }

  // The attached datasets (not owned); each one only once.
  void AddXDataSet(TXDataSetLink* dataset);
  void RemoveXDataSet(TXDataSetLink* dataset);
  int DataSetCount() const;

  // Design-time name caches and the flag that allows catalog lookups.
  std::vector<std::string>& TableNameCache() { return table_cache_; }
  std::vector<std::string>& ProcNameCache() { return proc_cache_; }
  // Primary-key columns by table name (as the dataset names it), looked up once per table
  // for generated updates; emptied with the name caches.
  std::map<std::string, std::vector<std::string>>& PrimaryKeyCache() { return key_cache_; }
  bool CatalogLookup() const { return catalog_lookup_; }

 private:
  struct Socket;  // a socket, its I/O lock and its frame decoder

  template <class T>
  void Assign(T& field, const T& value) {
    if (!(field == value) && DefaultConnected()) {
      throw ETelvoNECTORException(std::string(sCantChangeWhileNectorActive));
    }
    field = value;
    table_cache_.clear();
    proc_cache_.clear();
    key_cache_.clear();
    catalog_lookup_ = true;
  }
  std::shared_ptr<Socket> Find(int handle) const;
  // The host list with every entry's port filled in.
  std::vector<THostEntry> HostEntries() const;
  // Connect over the entries from the one at `skip` on, counted from `first` (cyclically).
  int ConnectFrom(std::size_t skip, std::size_t first);
  // Opens `target` on the first address that accepts it; throws when none does.
  void OpenFirst(Socket& target, const std::vector<THostEntry>& entries, std::size_t skip,
                 std::size_t first);
  TTlsClientOptions TlsOptions(const std::string& host) const;
  // Under the socket's io_lock: one recv into the decoder; false when nothing was ready.
  bool RecvMore(Socket& socket, int handle);
  // Under the socket's io_lock: waits until `need` bytes are buffered (ms <= 0: for ever).
  void Fill(Socket& socket, int handle, std::size_t need, int ms);
  // Sends a request head alone; Send's count.
  int SendRequest(int handle, protocol::TCommand command);
  // The same, throwing sTimeOut (an ETimedOut) when it could not be written whole.
  void CheckedSendRequest(int handle, protocol::TCommand command);
  // The entry of the host list a connect starts at: 0, or a random one (LoadBalanceHosts).
  std::size_t FirstEntry() const;
  void EndTransaction(protocol::TCommand command);

  std::string host_, address_, service_, database_, user_, password_;
  int port_ = 0;
  bool use_tls_ = false;
  bool tls_verify_peer_ = true;
  std::string tls_ca_file_, tls_server_name_, tls_max_version_ = "1.2";
  std::string tls_cert_file_, tls_key_file_;
  int connect_timeout_ = 5000;
  bool load_balance_hosts_ = false;
  TServerType server_type_ = svNTServer;
  TDatabaseType database_type_ = dtOracle;
  std::atomic<int> time_out_{5000};

  mutable std::mutex dataset_lock_;
  std::vector<TXDataSetLink*> datasets_;  // under dataset_lock_

  std::shared_ptr<Socket> default_;
  mutable std::mutex socket_lock_;
  std::vector<std::shared_ptr<Socket>> sockets_;  // request sockets, under socket_lock_

  std::vector<std::string> table_cache_, proc_cache_;
  std::map<std::string, std::vector<std::string>> key_cache_;
  std::atomic<bool> in_transaction_{false};
  bool catalog_lookup_ = true;
};

}  // namespace telvo::client
