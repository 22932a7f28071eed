// Transfer routines over the synchronous FTP client. Errors are collected as text rather
// than shown, so the component decides whether a message box, a log line or an exception
// carries them.
#include "client/transfer/telvo_ftp.h"

#include <sys/stat.h>

namespace telvo::client {

TTelvoFtpSession::TTelvoFtpSession() : client_(std::make_unique<TFtpClient>()) {
  client_->OnDisplay = [this](TCustomFtpCli&, const std::string& line) { OnDisplay(line); };
  client_->OnProgress = [this](TCustomFtpCli&, long long count, bool&) { OnProgress(count); };
  // Argument errors would otherwise be thrown; the routines report every failure as text.
  client_->OnError = [this](TCustomFtpCli&, const std::string& message) { argument_error_ = message; };
}

TTelvoFtpSession::~TTelvoFtpSession() = default;

bool TTelvoFtpSession::Fail() {
  error_ = client_->ErrorMessage();
  if (error_.empty()) error_ = argument_error_;
  if (error_.empty()) error_ = client_->LastResponse();
  if (error_.empty()) error_ = "FTP error " + std::to_string(client_->StatusCode());
  if (error_.size() > kMaxErrorChars) error_.resize(kMaxErrorChars);
  return false;
}

bool TTelvoFtpSession::ConnectFTP(const std::string& host, const std::string& port,
                                  const std::string& user, const std::string& password) {
  error_.clear();
  argument_error_.clear();
  client_->HostName = host;
  client_->Port = port;
  client_->UserName = user;
  client_->Password = password;
  // The synchronous connect already waits, bounded by the inactivity time-out, for the
  // banner and the login; a refused connection ends it too, so no further wait is needed.
  if (!client_->Connect() || !client_->Connected()) return Fail();
  return true;
}

bool TTelvoFtpSession::QuitFTP() {
  if (!client_->Connected()) return true;
  return client_->Quit() ? true : Fail();
}

bool TTelvoFtpSession::SetBinary(bool binary) {
  binary_ = binary;
  client_->SetBinary(binary);
  return client_->TypeSet() ? true : Fail();
}

bool TTelvoFtpSession::GetSizeRemote(const std::string& remote) {
  client_->HostFileName = remote;
  if (!client_->Size()) return Fail();
  expected_size_ = client_->SizeResult();
  return true;
}

std::int64_t TTelvoFtpSession::GetSizeLocal(const std::string& local) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  expected_size_ = st.st_size;
  return expected_size_;
}

bool TTelvoFtpSession::GetFile(const std::string& remote, const std::string& local) {
  get_attempts_ = 0;
  bool ok = false;
  for (int attempt = 0; attempt < kGetAttempts; ++attempt) {
    ++get_attempts_;
    if (on_progress_) on_progress_(0, expected_size_);
    client_->HostFileName = remote;
    client_->LocalFileName = local;
    client_->Passive = false;
    ok = client_->Get();
    if (ok || client_->StatusCode() != 426 || attempt + 1 == kGetAttempts) break;
    // The inactivity limit aborts the whole session, not only the transfer: log in again
    // so that the next attempt has a control connection.
    if (!client_->Connected() && !Reconnect()) break;
  }
  if (!ok || client_->StatusCode() != 226) return Fail();
  return true;
}

bool TTelvoFtpSession::PutFile(const std::string& remote, const std::string& local) {
  error_.clear();
  if (GetSizeLocal(local) <= 0) return false;
  if (on_progress_) on_progress_(0, expected_size_);
  client_->HostFileName = remote;
  client_->LocalFileName = local;
  client_->Passive = true;
  return client_->Put() ? true : Fail();
}

bool TTelvoFtpSession::Reconnect() {
  return client_->Connect() && client_->Connected() && client_->TypeSet();
}

void TTelvoFtpSession::OnDisplay(const std::string& line) {
  // A "150" reply to RETR names the size in parentheses: "(1234 bytes)".
  if (client_->RequestType() != ftpGetAsync || line.find("< 150") == std::string::npos) return;
  const auto open = line.find('(');
  if (open == std::string::npos) return;
  std::int64_t size = 0;
  std::size_t i = open + 1;
  bool any = false;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    size = size * 10 + (line[i] - '0');
    any = true;
  }
  if (!any) return;
  expected_size_ = size;
  if (on_progress_) on_progress_(0, expected_size_);
}

void TTelvoFtpSession::OnProgress(long long count) {
  const TFtpRequest request = client_->RequestType();
  if (expected_size_ <= 0 || (request != ftpGetAsync && request != ftpPutAsync)) return;
  if (on_progress_) on_progress_(count, expected_size_);
}

}  // namespace telvo::client
