// The version check and the component's flow. The FILEINFO exchange goes through protocol/
// only; the local stamp is compared at the two-second resolution the server reports.
#include "client/transfer/telvo_ver.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "client/net/reduz_socket.h"
#include "client/transfer/telvo_ftp.h"
#include "protocol/frame_decoder.h"
#include "protocol/request.h"
#include "protocol/wire.h"

namespace telvo::client {
namespace fs = std::filesystem;
namespace {

// Returns a copy of s without leading or trailing spaces, tabs, CR or LF, so "  42\r" gives "42";
// an empty or all-blank view gives an empty string.
std::string Trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

// True only when s has exactly n characters and each is an ASCII digit; for example, "12345"
// passes with n 5 but fails with n 6, and "12a45" fails with n 5.
bool AllDigits(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "YYYYMMDDhhnnss" of a file's modification time, rounded down to an even second.
std::string LocalStamp(const struct stat& st) {
  std::time_t t = st.st_mtime;
  // Drops an odd second, so a file written at hh:mm:07 stamps as hh:mm:06; the server reports at
  // that resolution, and without this an unchanged file would compare as different about half the
  // time.
  t -= t % 2;
  std::tm tm{};
  // Local time, because the remote date and time are compared as local time; SetLocalFileTime
  // converts back the same way.
  localtime_r(&t, &tm);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return stamp;
}

// SendBuf may take only part of the buffer, so this loops until every byte is gone; zero or a
// negative count (including the send time-out set by BoundWaits) ends the exchange as a closed
// connection.
void SendAll(TReduzSocket& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = socket.SendBuf(bytes.data(), static_cast<int>(bytes.size()));
    if (n <= 0) throw ETelvoFtpException("FILEINFO: the server closed the connection");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A server that takes the request and never answers must not hang the caller for ever.
constexpr int kReplyLimitSeconds = 30;

// With SO_RCVTIMEO and SO_SNDTIMEO set, a blocked receive or send returns after kReplyLimitSeconds
// instead of waiting indefinitely; ReceiveFrame reads that negative return as the reply time-out,
// so this must run before the first send.
void BoundWaits(TReduzSocket& socket) {
  timeval limit{kReplyLimitSeconds, 0};
  ::setsockopt(socket.Handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.Handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Reads exactly the bytes the decoder says it still misses, straight into the decoder's own
// buffer, until Next yields one whole decoded frame; a negative read is the time-out from
// BoundWaits, and zero is the peer closing mid-reply.
std::string ReceiveFrame(TReduzSocket& socket) {
  protocol::FrameDecoder decoder;
  std::string plain;
  while (!decoder.Next(plain)) {
    const std::size_t want = decoder.Missing();
    const int n = socket.ReceiveBuf(decoder.Room(want), static_cast<int>(want));
    if (n < 0) {
      throw ETelvoFtpException("FILEINFO: no reply within " + std::to_string(kReplyLimitSeconds) +
                               " seconds");
    }
    if (n == 0) throw ETelvoFtpException("FILEINFO: the server closed the connection before its reply");
    decoder.Commit(n);
  }
  return plain;
}

}  // namespace

TRemoteFileInfo ParseFileInfoReply(std::string_view reply) {
  // Cut at the first NUL before any check, so NUL padding cannot make a short reply pass the
  // length test.
  if (const auto nul = reply.find('\0'); nul != std::string_view::npos) reply = reply.substr(0, nul);
  if (reply.starts_with(protocol::kErrorPrefix)) {
    throw ETelvoFtpException("FILEINFO refused by the server: " +
                             std::string(reply.substr(protocol::kErrorPrefix.size())));
  }
  // The fixed layout is the kind letter at 0, the date in characters 4 to 11, the time in 12 to 17
  // and the size in 18 to 29; the length check makes every substr below in range.
  if (reply.size() < protocol::kFileInfoLength) {
    throw ETelvoFtpException("FILEINFO reply too short: " + std::to_string(reply.size()) +
                             " characters, expected " +
                             std::to_string(protocol::kFileInfoLength));
  }
  TRemoteFileInfo info;
  info.letter = reply[0];
  switch (info.letter) {
    case 'F': info.kind = TRemoteFileKind::rfFile; break;
    case 'D': info.kind = TRemoteFileKind::rfDirectory; break;
    case 'N': info.kind = TRemoteFileKind::rfNotFound; break;
    // Any letter other than F, D or N counts as a special file; the raw letter stays in
    // info.letter.
    default: info.kind = TRemoteFileKind::rfSpecial; break;
  }
  info.date = Trim(reply.substr(4, 8));
  info.time = Trim(reply.substr(12, 6));
  // Directories, missing and special files return before the size is read, so their size field may
  // be blank.
  if (info.kind != TRemoteFileKind::rfFile) return info;
  const std::string size = Trim(reply.substr(18, 12));
  // After trimming, only decimal digits are accepted; twelve digits at most fit an int64, so stoll
  // cannot overflow here.
  if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) {
    throw ETelvoFtpException("FILEINFO reply has no file size: \"" + std::string(reply) + "\"");
  }
  info.size = std::stoll(size);
  return info;
}

// "/data" with "a.txt" or with "/a.txt" both give "/data/a.txt"; the separator is added only when
// host_file lacks one.
std::string RemoteFileName(std::string_view host_path, std::string_view host_file) {
  std::string name(host_path);
  if (!host_file.starts_with('/')) name += '/';
  name.append(host_file);
  return name;
}

// "dir" and "dir/" with "a.txt" both give "dir/a.txt".
std::string LocalFileName(std::string_view local_path, std::string_view local_file) {
  std::string name(local_path);
  if (!name.ends_with('/')) name += '/';
  name.append(local_file);
  return name;
}

bool LocalCopyIsCurrent(const fs::path& local, const TRemoteFileInfo& remote) {
  struct stat st {};
  // A missing path, a stat failure or a directory counts as not current, so the caller downloads.
  if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The 14-character date+time string must equal the rounded local stamp, and the byte sizes must
  // match as well.
  return LocalStamp(st) == remote.date + remote.time &&
         static_cast<std::int64_t>(st.st_size) == remote.size;
}

void SetLocalFileTime(const fs::path& local, const TRemoteFileInfo& remote) {
  // Checking the digits first means none of the stoi calls below can throw.
  if (!AllDigits(remote.date, 8) || !AllDigits(remote.time, 6)) {
    throw ETelvoFtpException("Bad remote file time: " + remote.date + remote.time);
  }
  std::tm tm{};
  tm.tm_year = std::stoi(remote.date.substr(0, 4)) - 1900;
  tm.tm_mon = std::stoi(remote.date.substr(4, 2)) - 1;
  tm.tm_mday = std::stoi(remote.date.substr(6, 2));
  tm.tm_hour = std::stoi(remote.time.substr(0, 2));
  tm.tm_min = std::stoi(remote.time.substr(2, 2));
  // Rounded down to an even second as LocalStamp does, so "153007" sets 15:30:06, and the next
  // check compares equal.
  tm.tm_sec = std::stoi(remote.time.substr(4, 2)) / 2 * 2;
  // Lets mktime decide whether daylight saving applies to that local date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  std::error_code ec;
  // time_t to system_clock to the file clock; failure comes back in ec and is rethrown as the
  // component's exception.
  fs::last_write_time(local, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)), ec);
  if (ec) throw ETelvoFtpException("Can't set the time of " + local.string() + ": " + ec.message());
}

TRemoteFileInfo QueryFileInfo(const std::string& host, int port, std::string_view host_path,
                              std::string_view host_file, const TTlsClientOptions* tls) {
  // The server splits "path;file" at the first ";": a host path holding one would name
  // another file.
  if (host_path.find(';') != std::string_view::npos) {
    throw ETelvoFtpException("Remote path must not contain \";\": " + std::string(host_path));
  }
  std::string frame;
  try {
    // The frame is built before connecting, so a name too long for one frame throws without any
    // network traffic.
    frame = protocol::MakeFrame(protocol::WriteRequest(protocol::Request::FileInfo(host_path, host_file)));
  } catch (const protocol::EProtocolError&) {
    throw ETelvoFtpException("Remote file name too long for the version check: " +
                             std::to_string(host_path.size() + host_file.size()) + " characters");
  }
  TReduzSocket socket;
  try {
    // The range check comes before the cast to uint16, so port 70000 is refused instead of
    // wrapping to 4464.
    if (port <= 0 || port > 65535 ||
        !socket.Open("", host, "", static_cast<std::uint16_t>(port))) {
      throw ETelvoFtpException(std::string(sCantConnectToServer));
    }
  } catch (const EReduzSocketError&) {
    throw ETelvoFtpException(std::string(sCantConnectToServer));
  }
  BoundWaits(socket);
  std::string reply;
  try {
    if (tls) {
      // A copy, so defaulting the server name to host leaves the caller's options unchanged.
      TTlsClientOptions options = *tls;
      if (options.server_name.empty()) options.server_name = host;
      socket.StartTls(options, kReplyLimitSeconds * 1000);
    }
    SendAll(socket, frame);
    reply = ReceiveFrame(socket);
  } catch (const EReduzSocketError& e) {
    throw ETelvoFtpException(std::string("FILEINFO: ") + e.what());
  } catch (const ETlsError& e) {
    throw ETelvoFtpException(std::string("FILEINFO: ") + e.what());
  } catch (const protocol::EProtocolError& e) {
    throw ETelvoFtpException(std::string("FILEINFO: ") + e.what());
  }
  socket.Close();
  // Parsing happens after the socket is closed; a refused or malformed reply throws from here.
  return ParseFileInfoReply(reply);
}

bool TTelvoVer::SendFile() {
  const std::string local = LocalName();
  std::error_code ec;
  // The local file is checked before any FTP connection is opened.
  if (!fs::is_regular_file(local, ec)) throw ETelvoFtpException(std::string(sFileDoesNotExist));
  return Upload(RemoteName(), local);
}

bool TTelvoVer::ReceiveFile() {
  // Both results are reset on each call, so Skipped and LastError describe only this call.
  skipped_ = false;
  last_error_.clear();
  TRemoteFileInfo remote;
  if (ver_check_) {
    if (local_path_.empty() && local_file_.empty()) {
      throw ETelvoFtpException(std::string(sLocalFileNotSet));
    }
    remote = QueryFileInfo(host_, port_, host_path_, host_file_, use_tls_ ? &tls_ : nullptr);
    switch (remote.kind) {
      case TRemoteFileKind::rfDirectory: throw ETelvoFtpException(std::string(sCantDownloadDirectory));
      case TRemoteFileKind::rfNotFound: throw ETelvoFtpException(std::string(sFileIsNotExist));
      case TRemoteFileKind::rfSpecial: throw ETelvoFtpException(std::string(sCantDownloadSpecial));
      case TRemoteFileKind::rfFile: break;
    }
    // Returning true with skipped_ set means no FTP session is opened at all.
    if (LocalCopyIsCurrent(LocalName(), remote)) {
      skipped_ = true;
      return true;
    }
  }
  const std::string local = LocalName();
  if (!Download(RemoteName(), local)) return false;
  // remote is filled only when ver_check_ is set, and the stamp is applied only after a successful
  // download.
  if (ver_check_) SetLocalFileTime(local, remote);
  return true;
}

bool TTelvoVer::RunFtp(const std::function<bool(TTelvoFtpSession&)>& steps) {
  TTelvoFtpSession ftp;
  ftp.SetOnProgress(on_progress_);
  if (!ftp.CreateFTPForm()) {
    last_error_ = ftp.ErrorMessage();
    return false;
  }
  const bool ok =
      ftp.ConnectFTP(host_, std::to_string(ftp_port_), user_id_, password_) && steps(ftp);
  // The failed request's account, before the goodbye starts a request of its own.
  const TFtpFailureKind failure = ok ? ffNone : ftp.FailureKind();
  const bool sent = ftp.CommandSent(), started = ftp.ReplyStarted();
  if (!ok) last_error_ = ftp.ErrorMessage();
  // A failed goodbye has been shown to the user; it does not change what the transfer did.
  if (!ftp.QuitFTP() && ok) last_error_ = ftp.ErrorMessage();
  // Any exception below is thrown only after the goodbye and the window teardown, so the session
  // never leaks.
  ftp.DestroyFTPForm();
  if (failure == ffConnectionLost) {
    throw TFailure<ETelvoFtpException, EConnectionLost>(last_error_, EConnectionLost(sent, started));
  }
  if (failure == ffTimedOut) throw TFailure<ETelvoFtpException, ETimedOut>(last_error_, ETimedOut(sent));
  return ok;
}

bool TTelvoVer::Download(const std::string& remote, const std::string& local) {
  return RunFtp([&](TTelvoFtpSession& ftp) {
    // SIZE is asked in binary mode: servers may refuse it in ASCII mode, the default at
    // login, and the byte count is what the progress needs.
    return ftp.SetBinary(true) && ftp.GetSizeRemote(remote) &&
           (binary_ || ftp.SetBinary(false)) && ftp.GetFile(remote, local);
  });
}

bool TTelvoVer::Upload(const std::string& remote, const std::string& local) {
  const bool ok =
      RunFtp([&](TTelvoFtpSession& ftp) { return ftp.SetBinary(binary_) && ftp.PutFile(remote, local); });
  // A failure that left no message gets one, so LastError is never empty after a failed upload.
  if (!ok && last_error_.empty()) last_error_ = "Nothing sent: the local file is empty";
  return ok;
}

}  // namespace telvo::client
