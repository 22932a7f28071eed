// FTP client engine (RFC 959): TCustomFtpCli runs requests as sequences of steps over an
// event-driven control socket and data socket; TFtpClient adds synchronous operations that
// pump the thread's event loop until the request ends or stays inactive for Timeout seconds.
#pragma once

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/transfer/ftp_reply.h"
#include "client/transfer/wsocket.h"

namespace telvo::client {

// An engine failure raised when no error handler is assigned (empty user name and the like).
class FtpException : public Exception {
  using Exception::Exception;
};

enum TFtpState { ftpNotConnected, ftpReady, ftpInternalReady, ftpDnsLookup, ftpConnected,
                 ftpAbort, ftpInternalAbort, ftpWaitingBanner, ftpWaitingResponse };

enum TFtpRequest {
  ftpNone, ftpOpenAsync, ftpUserAsync, ftpPassAsync, ftpCwdAsync, ftpConnectAsync,
  ftpReceiveAsync, ftpDirAsync, ftpLsAsync, ftpPortAsync, ftpGetAsync, ftpDirectoryAsync,
  ftpListAsync, ftpSystemAsync, ftpSystAsync, ftpQuitAsync, ftpAbortXferAsync, ftpSizeAsync,
  ftpPutAsync, ftpAppendAsync, ftpFileSizeAsync, ftpRqAbort, ftpMkdAsync, ftpRmdAsync,
  ftpRenameAsync, ftpDeleAsync, ftpRenAsync, ftpRenToAsync, ftpRenFromAsync, ftpDeleteAsync,
  ftpMkdirAsync, ftpRmdirAsync, ftpPwdAsync, ftpQuoteAsync, ftpCDupAsync, ftpDoQuoteAsync,
  ftpTransmitAsync, ftpTypeSetAsync, ftpRestAsync, ftpRestGetAsync, ftpRestartGetAsync,
  ftpRestPutAsync, ftpRestartPutAsync };

enum TFtpFct { ftpFctNone, ftpFctOpen, ftpFctUser, ftpFctPass, ftpFctCwd, ftpFctSize, ftpFctMkd,
               ftpFctRmd, ftpFctRenFrom, ftpFctRenTo, ftpFctGet, ftpFctDir, ftpFctQuit,
               ftpFctSyst, ftpFctDele, ftpFctPwd, ftpFctQuote, ftpFctPut, ftpFctTypeSet,
               ftpFctRest, ftpFctCDup, ftpFctLs, ftpFctAppend, ftpFctPort, ftpFctAbortXfer };

enum TFtpConnectionType { ftpDirect, ftpProxy, ftpSocks4, ftpSocks4A, ftpSocks5 };
enum TFtpShareMode { ftpShareCompat, ftpShareExclusive, ftpShareDenyWrite, ftpShareDenyRead,
                     ftpShareDenyNone };
enum TFtpDisplayFileMode { ftpLineByLine, ftpBinary };
enum TFtpOption { ftpAcceptLF = 1, ftpNoAutoResumeAt = 2 };

// Why the last request failed, beyond its reply code: so that a caller can tell a server's
// refusal from a broken or stalled conversation without reading the message.
enum TFtpFailureKind {
  ffNone,            // succeeded
  ffRefused,         // the server answered with an error reply, or an argument was missing
  ffConnectionLost,  // the control or data connection closed or broke before the end
  ffTimedOut,        // no progress for Timeout seconds
  ffProtocol,        // the server broke the protocol (endless reply, more data than announced)
  ffLocal,           // the local file could not be opened or written
};

// The asynchronous client. Owns its two sockets and the local file of a transfer. Use only on
// the thread that created it: events fire there while its event loop is pumped. Request
// failures end in OnRequestDone with a non-zero code (status code and error message set);
// argument errors go to OnError when assigned and are thrown as FtpException otherwise.
class TCustomFtpCli {
 public:
  using Event = std::function<void(TCustomFtpCli&)>;
  using TextEvent = std::function<void(TCustomFtpCli&, const std::string&)>;
  using ErrorEvent = std::function<void(TCustomFtpCli&, int error)>;

  TCustomFtpCli();
  virtual ~TCustomFtpCli();
  TCustomFtpCli(const TCustomFtpCli&) = delete;
  TCustomFtpCli& operator=(const TCustomFtpCli&) = delete;

  // Properties.
  std::string HostName;
  std::string Port = "21";
  std::string UserName;
  std::string Password;
  std::string HostDirName;
  std::string HostFileName;
  std::string LocalFileName;
  std::string NewName;            // the target of a rename
  bool Passive = false;
  std::string TypeLetter = "I";   // "I" binary, "A" text (lines end in LF locally)
  TFtpConnectionType ConnectionType = ftpDirect;
  int Options = 0;
  void SetBinary(bool binary) { TypeLetter.assign(1, binary ? 'I' : 'A'); }
  bool Binary() const { return TypeLetter == "I"; }
  int StatusCode() const { return status_code_; }
  const std::string& ErrorMessage() const { return error_message_; }
  const std::string& LastResponse() const { return last_response_; }
  bool Connected() const { return control_.State() == wsConnected; }
  long long SizeResult() const { return size_result_; }
  TFtpState State() const { return state_; }
  TFtpRequest RequestType() const { return request_type_; }
  int RequestResult() const { return request_result_; }
  TFtpFailureKind FailureKind() const { return failure_; }
  // Whether the last request's command left (any byte of it) and whether any reply line or
  // data byte came back: a request that sent nothing can be repeated safely.
  bool CommandSent() const { return command_sent_; }
  bool ReplyStarted() const { return reply_started_; }
  long long ByteCount() const { return byte_count_; }
  // The bytes the next binary RETR must bring (the SIZE answer), -1 when unknown. A get that
  // brings more fails at once (the session is dropped: the server is out of step), one that
  // brings fewer fails at its end. Consumed by that get: it returns to -1.
  long long ExpectedSize = -1;
  TWSocket& ControlSocket() { return control_; }

  // Events.
  TextEvent OnCommand, OnDisplay;
  std::function<void(TCustomFtpCli&, long long count, bool& abort)> OnProgress;
  std::function<void(TCustomFtpCli&, TFtpRequest request, int error)> OnRequestDone;
  ErrorEvent OnSessionConnected, OnSessionClosed;
  TextEvent OnError;

  // Requests: each starts at once and ends in OnRequestDone. Refused (OnError/FtpException)
  // while another request runs.
  void OpenAsync();
  void UserAsync();
  void PassAsync();
  void ConnectAsync();
  void CwdAsync();
  void TypeSetAsync();
  void SizeAsync();
  void GetAsync();
  void PutAsync();
  void DirAsync();    // LIST into LocalFileName
  void LsAsync();     // NLST into LocalFileName
  void DeleAsync();
  void MkdAsync();
  void RenameAsync(); // HostFileName -> NewName
  void QuitAsync();
  // Ends the running request: closes the sockets and the local file; the session is lost.
  void Abort();

 protected:
  // Called on every progress of a transfer (the synchronous wrapper's inactivity clock).
  virtual void Activity() {}
  // Marks the running request as ended by the inactivity limit.
  void SetTimedOut();
  // Ends the running request with a failure of the given kind (status code, message).
  void Fail(TFtpFailureKind kind, int code, const std::string& message);
  // Drops the session after the server broke the protocol; fails the running request.
  void ProtocolBroken(const std::string& message);

 private:
  using ReplyHandler = void (TCustomFtpCli::*)();
  void Start(TFtpRequest request, std::vector<TFtpFct> steps);
  void NextStep();
  void RunStep(TFtpFct fct);
  void SendCommand(const std::string& cmd, std::vector<int> accepted, ReplyHandler next);
  void Display(const std::string& text) { if (OnDisplay) OnDisplay(*this, text); }
  void ArgError(const std::string& msg);
  void StepError(const std::string& msg);
  void EndRequest(int result);
  void ControlConnected(int error);
  void ControlData();
  void ControlClosed(int error);
  void ReplyComplete();
  void StepDone();
  void BannerDone();
  void UserDone();
  void SizeDone();
  void PortDone();
  void QuitDone();
  void StartPort();
  void StartTransfer(bool get);
  void TransferFirstReply();
  void TransferFinalReply();
  void DataConnected(int error);
  void DataAvailable();
  void DataClosed(int error);
  void DataSent();
  void SendMore();
  void CheckTransferDone();
  void CloseData();
  void Progress();
  void AcceptData(TWSocket& listener);
  // "after 2,097,152 of 5,242,880 bytes" of the running transfer (total when known).
  std::string BytesSoFar() const;

  TWSocket control_;
  std::unique_ptr<TWSocket> data_listen_;
  std::unique_ptr<TWSocket> data_;
  TFtpState state_ = ftpNotConnected;
  TFtpRequest request_type_ = ftpNone;
  std::deque<TFtpFct> steps_;
  TFtpFct fct_ = ftpFctNone;
  int status_code_ = 0;
  std::string error_message_;
  std::string last_response_;
  long long size_result_ = 0;
  int request_result_ = 0;
  TFtpFailureKind failure_ = ffNone;
  bool command_sent_ = false;
  bool reply_started_ = false;
  std::vector<int> accepted_;
  ReplyHandler on_reply_ = nullptr;
  TFtpReplyAssembler replies_;
  int passive_port_ = 0;
  // Transfer state.
  bool get_ = false;
  bool first_reply_ = true;
  bool final_ok_ = false;
  bool data_done_ = false;
  int data_error_ = 0;
  bool sending_ = false;
  bool cr_pending_ = false;
  long long byte_count_ = 0;
  long long transfer_total_ = -1;  // bytes the running transfer should move, -1 unknown
  long long expected_get_ = -1;    // ExpectedSize taken over by the running get
  bool transferring_ = false;      // between the transfer command and its end
  bool write_failed_ = false;      // the local file did not take all the received bytes
  std::fstream file_;
  std::string transfer_cmd_;
};

// Synchronous operations: each starts the request and pumps the thread's event loop until it
// ends; True on success. Never throws: failures leave StatusCode and ErrorMessage set. A
// request that sees no progress for Timeout seconds is aborted with "426 Timeout".
class TFtpClient : public TCustomFtpCli {
 public:
  int Timeout = 15;  // seconds of inactivity
  [[nodiscard]] bool Connect();
  [[nodiscard]] bool Open();
  [[nodiscard]] bool User();
  [[nodiscard]] bool Pass();
  [[nodiscard]] bool Cwd();
  [[nodiscard]] bool TypeSet();
  [[nodiscard]] bool Size();
  [[nodiscard]] bool Get();
  [[nodiscard]] bool Put();
  [[nodiscard]] bool Dir();
  [[nodiscard]] bool Ls();
  [[nodiscard]] bool Dele();
  [[nodiscard]] bool Mkd();
  [[nodiscard]] bool Rename();
  [[nodiscard]] bool Quit();

 private:
  bool Sync(void (TCustomFtpCli::*start)());
  bool WaitUntilReady();
  void Activity() override { deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(Timeout); }
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace telvo::client
