// Transfer routines over the synchronous FTP client. The client's events feed the progress
// window while one exists; errors are kept as text for the caller and shown through the
// message-box hook, which an application may point anywhere (dialog, log, nothing).
#include "client/transfer/telvo_ftp.h"

#include <sys/stat.h>

namespace telvo::client {

TTelvoFtpSession::TTelvoFtpSession() : client_(std::make_unique<TFtpClient>()) {
  client_->OnCommand = [this](TCustomFtpCli&, const std::string& command) {
    if (form_) form_->FtpClient1Command(command);
  };
  client_->OnDisplay = [this](TCustomFtpCli&, const std::string& line) { OnDisplay(line); };
  client_->OnProgress = [this](TCustomFtpCli&, long long count, bool&) { OnProgress(count); };
  client_->OnRequestDone = [this](TCustomFtpCli& ftp, TFtpRequest, int) {
    if (form_) form_->FtpClient1RequestDone(ftp.StatusCode());
  };
  client_->OnSessionConnected = [this](TCustomFtpCli&, int error) {
    if (form_) form_->FtpClient1SessionConnected(error);
  };
  client_->OnSessionClosed = [this](TCustomFtpCli&, int error) {
    if (form_) form_->FtpClient1SessionClosed(error);
  };
  // Argument errors would otherwise be thrown; the routines report every failure as text.
  client_->OnError = [this](TCustomFtpCli&, const std::string& message) { argument_error_ = message; };
}

TTelvoFtpSession::~TTelvoFtpSession() = default;

bool TTelvoFtpSession::CreateFTPForm() {
  if (!CreateFTPFormNoShow()) return false;
  ShowFTPForm();
  return true;
}

bool TTelvoFtpSession::CreateFTPFormNoShow() {
  form_.reset();
  try {
    form_ = std::make_unique<TfrmFTP>(MakeFtpFormView());
  } catch (const std::exception&) {
    error_ = std::string(sFtpFormCreateError);
    Report(sFtpErrorCaption, TMsgIcon::miError);
    return false;
  }
  return true;
}

void TTelvoFtpSession::ShowFTPForm() {
  if (form_) form_->Show();
}

void TTelvoFtpSession::DestroyFTPForm() { form_.reset(); }

void TTelvoFtpSession::Report(std::string_view caption, TMsgIcon icon) const {
  ShowMessageBox(error_, caption, icon);
}

bool TTelvoFtpSession::Fail(std::string_view caption, TMsgIcon icon) {
  error_ = client_->ErrorMessage();
  if (error_.empty()) error_ = argument_error_;
  if (error_.empty()) error_ = client_->LastResponse();
  if (error_.empty()) error_ = "FTP error " + std::to_string(client_->StatusCode());
  if (error_.size() > kMaxErrorChars) error_.resize(kMaxErrorChars);
  Report(caption, icon);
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
  // A failed goodbye gets a plain box, not an error box: the transfer's outcome is known.
  return client_->Quit() ? true : Fail(ApplicationTitle(), TMsgIcon::miNone);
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
  remote_size_ = expected_size_;
  // The bar needs its maximum before the first byte: not every server names the size in
  // its "150" reply.
  if (form_) form_->SetExpectedSize(expected_size_);
  return true;
}

std::int64_t TTelvoFtpSession::GetSizeLocal(const std::string& local) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  expected_size_ = st.st_size;
  if (form_) form_->SetExpectedSize(expected_size_);
  return expected_size_;
}

bool TTelvoFtpSession::GetFile(const std::string& remote, const std::string& local) {
  get_attempts_ = 0;
  if (form_) form_->StartTransfer(local, remote);
  bool ok = false;
  for (int attempt = 0; attempt < kGetAttempts; ++attempt) {
    ++get_attempts_;
    if (form_) form_->ResetProgress();
    if (on_progress_) on_progress_(0, expected_size_);
    client_->HostFileName = remote;
    client_->LocalFileName = local;
    client_->Passive = false;
    client_->ExpectedSize = remote_size_;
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
  if (form_) form_->StartTransfer(local, remote);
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
  if (form_) form_->FtpClient1Display(line);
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
  if (form_) form_->SetAnnouncedSize(size);
  if (on_progress_) on_progress_(0, expected_size_);
}

void TTelvoFtpSession::OnProgress(long long count) {
  const TFtpRequest request = client_->RequestType();
  if (expected_size_ <= 0 || (request != ftpGetAsync && request != ftpPutAsync)) return;
  if (form_) form_->FtpClient1Progress(count);
  if (on_progress_) on_progress_(count, expected_size_);
}

}  // namespace telvo::client
