// TTelvoVer: uploads one local file to, or downloads one file from, the server machine over
// FTP, and before a download can ask the middleware server (FILEINFO) whether the local copy
// is already current, so that an unchanged file is never fetched again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "client/connection/component.h"
#include "client/net/failures.h"
#include "client/net/tls_client.h"
#include "client/transfer/telvo_ftp.h"
#include "protocol/errors.h"
#include "telvo/telvo_export.h"

namespace telvo::client {

// Failures of the file-transfer component: version check, missing files, FTP steps.
class TELVO_EXPORT ETelvoFtpException : public Exception {
  using Exception::Exception;
};

// Messages of the component, as its callers have always seen them.
inline constexpr std::string_view sFileDoesNotExist = "File does not exist!!";
inline constexpr std::string_view sCantConnectToServer = "Can't connect to Server!";
inline constexpr std::string_view sLocalFileNotSet = "LocalFile이 지정되지 않았습니다.";
inline constexpr std::string_view sCantDownloadDirectory = "Can't download a directory file!!";
inline constexpr std::string_view sFileIsNotExist = "File is not exist!!";
inline constexpr std::string_view sCantDownloadSpecial = "Can't download a special file!!";

enum class TRemoteFileKind { rfFile, rfDirectory, rfNotFound, rfSpecial };

// The server's answer about one remote file. date is "YYYYMMDD", time "hhnnss"; both and
// size are meaningful only for rfFile.
struct TRemoteFileInfo {
  TRemoteFileKind kind = TRemoteFileKind::rfNotFound;
  char letter = 'N';
  std::string date, time;
  std::int64_t size = 0;
};

// Parses the decoded 30-character FILEINFO reply (text after an embedded NUL is dropped,
// fields are trimmed). Throws ETelvoFtpException for a reply shorter than 30 characters, an
// error reply ("-1;..."), or a file whose size is not a decimal number. Pure; thread-safe.
TELVO_EXPORT TRemoteFileInfo ParseFileInfoReply(std::string_view reply);

// HostPath + HostFile, with a "/" between them unless HostFile starts with one.
TELVO_EXPORT std::string RemoteFileName(std::string_view host_path, std::string_view host_file);
// LocalPath with a trailing "/" added when missing, + LocalFile.
TELVO_EXPORT std::string LocalFileName(std::string_view local_path, std::string_view local_file);

// Whether the local file exists with the same "YYYYMMDDhhnnss" (local time, two-second
// file-date resolution) and size as the remote file. False when it is missing.
TELVO_EXPORT bool LocalCopyIsCurrent(const std::filesystem::path& local,
                                     const TRemoteFileInfo& remote);

// Sets the local file's modification time to the remote date and time (local time).
// Throws ETelvoFtpException when the file cannot be touched or the stamp is malformed.
TELVO_EXPORT void SetLocalFileTime(const std::filesystem::path& local,
                                   const TRemoteFileInfo& remote);

// Asks the middleware server at host:port (numeric IPv4) about "host_path;host_file" on a
// connection of its own, closed before returning. The request always travels as a single
// frame so that the server sees the whole path: a path too long for one frame is refused
// before anything is sent, as is a host path holding ";" (the server splits there).
// Throws ETelvoFtpException (sCantConnectToServer when the connection fails; a clear message
// for a refused path, a lost connection, no reply within 30 seconds or a bad reply).
// With tls, the request goes over TLS (a refused certificate throws ETelvoFtpException
// naming the reason). Thread-safe (no shared state).
TELVO_EXPORT TRemoteFileInfo QueryFileInfo(const std::string& host, int port,
                                           std::string_view host_path, std::string_view host_file,
                                           const TTlsClientOptions* tls = nullptr);

// The non-visual component (owned like any component by its owner). Owns nothing beyond its
// settings; each SendFile or ReceiveFile opens and closes its own connections. One transfer
// at a time per object; not thread-safe.
class TELVO_EXPORT TTelvoVer : public TComponent {
 public:
  TTelvoVer() = default;
  ~TTelvoVer() override = default;

  bool Binary() const { return binary_; }
  void SetBinary(bool value) { binary_ = value; }
  const std::string& Host() const { return host_; }
  void SetHost(std::string value) { host_ = std::move(value); }
  const std::string& HostPath() const { return host_path_; }
  void SetHostPath(std::string value) { host_path_ = std::move(value); }
  const std::string& HostFile() const { return host_file_; }
  void SetHostFile(std::string value) { host_file_ = std::move(value); }
  const std::string& LocalPath() const { return local_path_; }
  void SetLocalPath(std::string value) { local_path_ = std::move(value); }
  const std::string& LocalFile() const { return local_file_; }
  void SetLocalFile(std::string value) { local_file_ = std::move(value); }
  const std::string& Password() const { return password_; }
  void SetPassword(std::string value) { password_ = std::move(value); }
  // Middleware server port, used only by the version check.
  int Port() const { return port_; }
  void SetPort(int value) { port_ = value; }
  // FTP control port of the server machine.
  int FtpPort() const { return ftp_port_; }
  void SetFtpPort(int value) { ftp_port_ = value; }
  // Stored for compatibility; the transfers do not use it.
  int Timeout() const { return timeout_; }
  void SetTimeOut(int value) { timeout_ = value; }
  const std::string& UserID() const { return user_id_; }
  void SetUserID(std::string value) { user_id_ = std::move(value); }
  // TLS of the version check's FILEINFO request; TLSServerName empty: Host.
  bool UseTLS() const { return use_tls_; }
  void SetUseTLS(bool value) { use_tls_ = value; }
  bool TLSVerifyPeer() const { return tls_.verify_peer; }
  void SetTLSVerifyPeer(bool value) { tls_.verify_peer = value; }
  const std::string& TLSCAFile() const { return tls_.ca_file; }
  void SetTLSCAFile(std::string value) { tls_.ca_file = std::move(value); }
  const std::string& TLSServerName() const { return tls_.server_name; }
  void SetTLSServerName(std::string value) { tls_.server_name = std::move(value); }
  const std::string& TLSMaxVersion() const { return tls_.max_version; }
  void SetTLSMaxVersion(std::string value) { tls_.max_version = std::move(value); }
  // A client certificate (PEM, with its chain) and its key (empty: in the certificate's
  // file), for servers that ask for one.
  const std::string& TLSCertFile() const { return tls_.cert_file; }
  void SetTLSCertFile(std::string value) { tls_.cert_file = std::move(value); }
  const std::string& TLSKeyFile() const { return tls_.key_file; }
  void SetTLSKeyFile(std::string value) { tls_.key_file = std::move(value); }
  bool VerCheck() const { return ver_check_; }
  void SetVerCheck(bool value) { ver_check_ = value; }
  void SetOnProgress(TFtpProgressProc proc) { on_progress_ = std::move(proc); }

  std::string RemoteName() const { return RemoteFileName(host_path_, host_file_); }
  std::string LocalName() const { return LocalFileName(local_path_, local_file_); }

  // Uploads LocalName() to RemoteName(). Throws ETelvoFtpException sFileDoesNotExist before
  // any connection when the local file is missing. Returns false when an FTP step failed
  // (LastError() says why). A transfer cut by a lost connection or stalled past the FTP
  // client's inactivity limit throws ETelvoFtpException that is also EConnectionLost or
  // ETimedOut (client/net/failures.h), after the session was closed.
  [[nodiscard]] bool SendFile();
  // Downloads RemoteName() to LocalName(). With VerCheck, asks the server first: the
  // version-check failures throw ETelvoFtpException and nothing is downloaded; a current
  // local copy returns true without any FTP connection, and a fresh download gets the
  // remote time stamp (a failure to set it throws ETelvoFtpException). Returns false when an
  // FTP step failed (LastError() says why); a download that brings other than the SIZE the
  // server announced never succeeds. Lost connections and time-outs throw as SendFile's do.
  [[nodiscard]] bool ReceiveFile();

  // Whether the last ReceiveFile found the local copy current and skipped the download.
  bool Skipped() const { return skipped_; }
  const std::string& LastError() const { return last_error_; }

 protected:
  // The FTP transfers; true on success, false with last_error_ set on failure.
  [[nodiscard]] virtual bool Download(const std::string& remote, const std::string& local);
  [[nodiscard]] virtual bool Upload(const std::string& remote, const std::string& local);
  void ReportProgress(std::int64_t position, std::int64_t size) const {
    if (on_progress_) on_progress_(position, size);
  }
  std::string last_error_;

 private:
  // Opens the progress window and an FTP session, logs in, runs the steps, then always says
  // goodbye and closes the window; last_error_ holds the failure. Throws (as SendFile) when
  // a connection was lost or timed out.
  [[nodiscard]] bool RunFtp(const std::function<bool(TTelvoFtpSession&)>& steps);

  bool binary_ = false;
  std::string host_, host_path_, host_file_, local_path_, local_file_, password_, user_id_;
  int port_ = 0;
  int ftp_port_ = 21;
  int timeout_ = 5000;
  bool ver_check_ = false;
  bool use_tls_ = false;
  TTlsClientOptions tls_;
  bool skipped_ = false;
  TFtpProgressProc on_progress_;
};

}  // namespace telvo::client
