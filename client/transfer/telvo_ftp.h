// The transfer routines the file-transfer component runs on one FTP client: connect, type,
// size, get with retries after an inactivity abort, put, quit; progress goes to the transfer
// window (ftp_form.h) and to a callback, failures to the message-box hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/net/ui_hook.h"
#include "client/transfer/ftp_client.h"
#include "client/transfer/ftp_form.h"

namespace telvo::client {

// Progress of one transfer: bytes moved so far and the expected total (0 when unknown).
// Called on the transferring thread; must not throw.
using TFtpProgressProc = std::function<void(std::int64_t position, std::int64_t size)>;

// One FTP session for one transfer. Owns its FTP client and, between CreateFTPForm and
// DestroyFTPForm, its progress window; use on one thread only (the client's events fire
// there). Every routine returns true on success; on failure ErrorMessage() holds the client's
// last error, at most 103 characters, also shown through the message-box hook with the
// caption "에러" (a failing QuitFTP in a plain box). Never throws.
class TTelvoFtpSession {
 public:
  static constexpr int kGetAttempts = 3;
  static constexpr std::size_t kMaxErrorChars = 103;

  TTelvoFtpSession();
  ~TTelvoFtpSession();
  TTelvoFtpSession(const TTelvoFtpSession&) = delete;
  TTelvoFtpSession& operator=(const TTelvoFtpSession&) = delete;

  void SetOnProgress(TFtpProgressProc proc) { on_progress_ = std::move(proc); }
  // Inactivity time-out of each synchronous request, in seconds.
  void SetTimeout(int seconds) { client_->Timeout = seconds; }

  // The progress window, made by the installed view factory; false (after the message
  // "FTP Form 생성 에러!") when it cannot be created.
  [[nodiscard]] bool CreateFTPForm();
  [[nodiscard]] bool CreateFTPFormNoShow();
  void ShowFTPForm();
  void DestroyFTPForm();
  int WidthFTPForm() const { return form_ ? form_->Width() : 0; }
  int HeightFTPForm() const { return form_ ? form_->Height() : 0; }
  // The window, or nullptr outside CreateFTPForm/DestroyFTPForm.
  const TfrmFTP* Form() const { return form_.get(); }

  [[nodiscard]] bool ConnectFTP(const std::string& host, const std::string& port, const std::string& user,
                  const std::string& password);
  // "QUIT" when connected; true when nothing had to be done.
  [[nodiscard]] bool QuitFTP();
  [[nodiscard]] bool SetBinary(bool binary);
  // "SIZE"; the answer becomes the expected size of the next transfer, and a binary
  // GetFile that brings more or fewer bytes fails.
  [[nodiscard]] bool GetSizeRemote(const std::string& remote);
  // Size of the local file, -1 when it cannot be found; becomes the expected size.
  std::int64_t GetSizeLocal(const std::string& local);
  // Active-mode "RETR"; repeated, three attempts in all, only after "426" aborts. The
  // inactivity limit drops the session: the next attempt then logs in again first.
  [[nodiscard]] bool GetFile(const std::string& remote, const std::string& local);
  // Passive-mode "STOR" of a non-empty local file (an empty or missing one fails silently:
  // ErrorMessage() stays empty).
  [[nodiscard]] bool PutFile(const std::string& remote, const std::string& local);

  const std::string& ErrorMessage() const { return error_; }
  int StatusCode() const { return client_->StatusCode(); }
  // Of the last FTP request (the failed one after a false): why it failed, and whether its
  // command had left and anything had come back.
  TFtpFailureKind FailureKind() const { return client_->FailureKind(); }
  bool CommandSent() const { return client_->CommandSent(); }
  bool ReplyStarted() const { return client_->ReplyStarted(); }
  int GetAttempts() const { return get_attempts_; }

 private:
  // Keeps the client's last error (at most kMaxErrorChars) and shows it; returns false.
  bool Fail(std::string_view caption = sFtpErrorCaption, TMsgIcon icon = TMsgIcon::miError);
  void Report(std::string_view caption, TMsgIcon icon) const;
  bool Reconnect();
  void OnDisplay(const std::string& line);
  void OnProgress(long long count);

  std::unique_ptr<TFtpClient> client_;
  std::unique_ptr<TfrmFTP> form_;
  TFtpProgressProc on_progress_;
  std::int64_t expected_size_ = 0;
  std::int64_t remote_size_ = -1;  // the SIZE answer: a binary get must bring exactly this
  std::string error_;
  std::string argument_error_;
  int get_attempts_ = 0;
  bool binary_ = true;
};

}  // namespace telvo::client
