// FTP client engine over the event-driven socket; see ftp_client.h.
#include "client/transfer/ftp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace telvo::client {

namespace {
// In text mode SendMore reads at most half of this, so a chunk made only of LFs still sends no
// more than kSendChunk bytes once each LF gains its CR.
constexpr int kSendChunk = 32768;

// 5242880 -> "5,242,880": byte counts in messages are read by people.
std::string Grouped(long long n) {
  // Works on the magnitude and puts the sign back at the end. Commas are inserted from the right
  // every three digits and never at position 0: "5242880" gets commas at 4 then 1, giving
  // "5,242,880", while "123456" stops after index 3, giving "123,456".
  std::string digits = std::to_string(n < 0 ? -n : n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), 1, ',');
  return n < 0 ? "-" + digits : digits;
}

// The address part of "a.b.c.d" or of an IPv4-mapped peer, for comparing peers.
std::string PeerOf(int fd) {
  // Returns an empty string when getpeername fails. A family other than IPv4 or IPv6 also leaves
  // the text empty, and AcceptData then reports the address as unknown.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

// Line mode makes each OnDataAvailable of the control socket deliver one reply line to
// ControlData. Socket errors are ignored here because connect failures come through
// OnSessionConnected and closings through OnSessionClosed.
TCustomFtpCli::TCustomFtpCli() {
  control_.SetLineMode(true);
  control_.LingerOnOff = wsLingerOff;
  control_.OnSessionConnected = [this](TWSocket&, int e) { ControlConnected(e); };
  control_.OnDataAvailable = [this](TWSocket&, int) { ControlData(); };
  control_.OnSessionClosed = [this](TWSocket&, int e) { ControlClosed(e); };
  control_.OnError = [](TWSocket&, int) {};  // failures reach the request through its result
  // A reply line is a code and a sentence: a server sending more without a line end is
  // broken or hostile, and is not allowed to fill the memory.
  control_.LineLimit = static_cast<int>(kMaxReplyLineBytes);
  // An overlong line sets clear for the socket and drops the whole session through ProtocolBroken.
  control_.OnLineLimitExceeded = [this](TWSocket&, int, bool& clear) {
    clear = true;
    ProtocolBroken("Reply line longer than " + std::to_string(kMaxReplyLineBytes) + " bytes");
  };
}

TCustomFtpCli::~TCustomFtpCli() = default;

// Refuses a request before it starts, so OnRequestDone is not called. With OnError assigned the
// handler gets the message; otherwise FtpException is thrown, which TFtpClient::Sync catches and
// turns into false.
void TCustomFtpCli::ArgError(const std::string& msg) {
  error_message_ = msg;
  request_result_ = 500;
  if (state_ == ftpNotConnected) state_ = ftpReady;
  if (OnError) return OnError(*this, msg);
  throw FtpException(msg);
}

// RunStep reaches this from reply handlers. Unlike ArgError it always finishes the request with
// 500, so OnRequestDone fires.
void TCustomFtpCli::StepError(const std::string& msg) {
  // Raised from inside event handlers, so never thrown: the request ends with it instead.
  error_message_ = msg;
  if (OnError) OnError(*this, msg);
  EndRequest(500);
}

// Applied by WaitUntilReady after Abort. Abort does not end the request through EndRequest, so
// this alone supplies the result, code and message of a timed-out request.
void TCustomFtpCli::SetTimedOut() {
  status_code_ = 426;
  request_result_ = 426;
  error_message_ = "426 Timeout";
  failure_ = ffTimedOut;
}

// on_reply_ is cleared so that a late reply finds no handler. failure_ is set before EndRequest,
// which only defaults it to ffRefused while it is still ffNone.
void TCustomFtpCli::Fail(TFtpFailureKind kind, int code, const std::string& message) {
  on_reply_ = nullptr;
  status_code_ = code;
  error_message_ = message;
  failure_ = kind;
  EndRequest(code);
}

void TCustomFtpCli::ProtocolBroken(const std::string& message) {
  // Nothing the server sends afterwards can be matched to a command any more: the session
  // ends here, the running request with it.
  const bool running = state_ == ftpWaitingBanner || state_ == ftpWaitingResponse;
  Abort();
  state_ = ftpNotConnected;
  if (OnSessionClosed) OnSessionClosed(*this, 0);
  if (running) Fail(ffProtocol, 500, "500 " + message);
  else error_message_ = "500 " + message;
}

// With byte_count_ 2097152 and transfer_total_ 5242880 this gives "after 2,097,152 of 5,242,880
// bytes"; with a total of -1 it gives "after 2,097,152 bytes".
std::string TCustomFtpCli::BytesSoFar() const {
  std::string text = "after " + Grouped(byte_count_);
  if (transfer_total_ >= 0) text += " of " + Grouped(transfer_total_);
  return text + " bytes";
}

// A request whose first step is open needs a closed control socket, and every other request needs
// an open one. The per-request results are reset, then the first step runs at once. Later steps
// are started by the reply handlers through NextStep.
void TCustomFtpCli::Start(TFtpRequest request, std::vector<TFtpFct> steps) {
  if (state_ != ftpReady && state_ != ftpInternalReady && state_ != ftpNotConnected)
    return ArgError("FTP component busy");
  bool opens = !steps.empty() && steps.front() == ftpFctOpen;
  if (opens && Connected()) return ArgError("FTP component already connected");
  if (!opens && !Connected()) return ArgError("FTP component not connected");
  request_type_ = request;
  request_result_ = 0;
  failure_ = ffNone;
  command_sent_ = reply_started_ = false;
  error_message_.clear();
  steps_.assign(steps.begin(), steps.end());
  NextStep();
}

void TCustomFtpCli::NextStep() {
  // An empty queue means every step succeeded.
  if (steps_.empty()) return EndRequest(0);
  fct_ = steps_.front();
  steps_.pop_front();
  RunStep(fct_);
}

// Every request ends here. The state is back to ftpReady before OnRequestDone runs, so the handler
// may start the next request past Start's busy check. A failure without its own message takes the
// server's last reply.
void TCustomFtpCli::EndRequest(int result) {
  steps_.clear();
  transferring_ = false;
  request_result_ = result;
  if (result != 0 && failure_ == ffNone) failure_ = ffRefused;
  if (result != 0 && error_message_.empty()) error_message_ = last_response_;
  state_ = ftpReady;
  TFtpRequest rq = request_type_;
  if (OnRequestDone) OnRequestDone(*this, rq, result);
}

// accepted_ and on_reply_ are set before the command leaves, so the reply always finds its
// handler. An empty accepted list lets ReplyComplete pass any code below 500.
void TCustomFtpCli::SendCommand(const std::string& cmd, std::vector<int> accepted,
                                ReplyHandler next) {
  accepted_ = std::move(accepted);
  on_reply_ = next;
  state_ = ftpWaitingResponse;
  if (OnCommand) OnCommand(*this, cmd);
  Display("> " + cmd);
  command_sent_ = true;
  control_.SendStr(cmd + "\r\n");
}

void TCustomFtpCli::RunStep(TFtpFct fct) {
  switch (fct) {
    case ftpFctOpen:
      if (HostName.empty()) {
        error_message_ = "HostName emtpy";
        return EndRequest(500);
      }
      status_code_ = 0;
      last_response_.clear();
      // A fresh assembler keeps a partial reply of an earlier session from merging into the new
      // banner.
      replies_ = TFtpReplyAssembler();
      control_.Addr = HostName;
      control_.Port = Port;
      state_ = ftpWaitingBanner;
      on_reply_ = &TCustomFtpCli::BannerDone;
      accepted_ = {220};
      try {
        control_.Connect();
      } catch (const Exception& e) {
        error_message_ = std::string("500 ") + e.what();
        status_code_ = 500;
        return EndRequest(500);
      }
      // Connect only starts the connection. Any state other than wsConnecting means it failed at
      // once, and the rest of the outcome arrives in ControlConnected and then the 220 banner.
      if (control_.State() != wsConnecting) {
        int e = control_.LastError();
        status_code_ = 500;
        error_message_ = "500 " + SocketErrorDesc(e) + " (socket error #" + std::to_string(e) + ")";
        return EndRequest(500);
      }
      return;
    case ftpFctUser:
      if (UserName.empty()) return StepError("UserName emtpy");
      // The proxy receives the real target in the user name: UserName "u", HostName "h", Port
      // "2121" sends "USER u@h:2121", while Port "21" or "ftp" sends "USER u@h".
      if (ConnectionType == ftpProxy) {
        std::string u = "USER " + UserName + "@" + HostName;
        if (Port != "ftp" && Port != "21") u += ":" + Port;
        return SendCommand(u, {331, 230}, &TCustomFtpCli::UserDone);
      }
      return SendCommand("USER " + UserName, {331, 230}, &TCustomFtpCli::UserDone);
    case ftpFctPass:
      if (Password.empty()) return StepError("Password emtpy");
      return SendCommand("PASS " + Password, {230}, &TCustomFtpCli::StepDone);
    case ftpFctCwd:
      if (HostDirName.empty()) return StepError("HostDirName emtpy");
      return SendCommand("CWD " + HostDirName, {200, 250, 257}, &TCustomFtpCli::StepDone);
    case ftpFctSyst: return SendCommand("SYST", {215}, &TCustomFtpCli::StepDone);
    case ftpFctSize:
      return SendCommand("SIZE " + HostFileName, {213}, &TCustomFtpCli::SizeDone);
    case ftpFctTypeSet: return SendCommand("TYPE " + TypeLetter, {200}, &TCustomFtpCli::StepDone);
    case ftpFctDele: return SendCommand("DELE " + HostFileName, {250}, &TCustomFtpCli::StepDone);
    case ftpFctMkd: return SendCommand("MKD " + HostDirName, {257}, &TCustomFtpCli::StepDone);
    case ftpFctRenFrom:
      return SendCommand("RNFR " + HostFileName, {350}, &TCustomFtpCli::StepDone);
    case ftpFctRenTo: return SendCommand("RNTO " + NewName, {250}, &TCustomFtpCli::StepDone);
    case ftpFctQuit: return SendCommand("QUIT", {221}, &TCustomFtpCli::QuitDone);
    // Get, Dir, Ls and Put are queued only behind ftpFctPort, so the data connection or PASV port
    // is prepared before the transfer command.
    case ftpFctPort: return StartPort();
    case ftpFctGet: transfer_cmd_ = "RETR"; return StartTransfer(true);
    case ftpFctDir: transfer_cmd_ = "LIST"; return StartTransfer(true);
    case ftpFctLs: transfer_cmd_ = "NLST"; return StartTransfer(true);
    case ftpFctPut: transfer_cmd_ = "STOR"; return StartTransfer(false);
    // A step without a case here, such as ftpFctRmd, ends the request with 500.
    default: return EndRequest(500);
  }
}

// Only a failure is handled. On success the request goes on when the 220 banner reaches
// BannerDone.
void TCustomFtpCli::ControlConnected(int error) {
  if (error != 0) {
    status_code_ = 500;
    error_message_ =
        "500 " + SocketErrorDesc(error) + " (socket error #" + std::to_string(error) + ")";
    return EndRequest(500);
  }
}

void TCustomFtpCli::ControlData() {
  std::string line = control_.ReceiveStr();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  Display("< " + line);
  reply_started_ = true;
  // Once the assembler holds an error the session is being dropped, and later lines are only
  // displayed.
  if (!replies_.Error().empty()) return;  // the session is being dropped
  // AddLine returns false while a multi-line reply is still open, as well as on a malformed one.
  // Only the latter carries an error and breaks the session.
  if (!replies_.AddLine(line)) {
    if (!replies_.Error().empty()) ProtocolBroken(replies_.Error());
    return;
  }
  status_code_ = replies_.Code();
  last_response_ = replies_.Text();
  ReplyComplete();
}

void TCustomFtpCli::ReplyComplete() {
  // The address in a 227 reply is ignored: data goes to the control connection's peer.
  if (status_code_ == 227) passive_port_ = PassivePortOfReply(last_response_);
  ReplyHandler h = on_reply_;
  // A reply with no waiting command is displayed but otherwise ignored.
  if (h == nullptr) return;  // an unsolicited reply (421 before closing, for one)
  bool ok = accepted_.empty()
                ? status_code_ < 500
                : std::find(accepted_.begin(), accepted_.end(), status_code_) != accepted_.end();
  // The two transfer handlers judge the code themselves and may stay registered for a second
  // reply. Every other handler is cleared before it runs, so it can register the next one, and a
  // refused code ends the request with the server's code. A refused banner also closes the control
  // socket.
  if (h != &TCustomFtpCli::TransferFirstReply && h != &TCustomFtpCli::TransferFinalReply) {
    on_reply_ = nullptr;
    if (!ok) {
      error_message_ = last_response_;
      if (h == &TCustomFtpCli::BannerDone) control_.Close();
      return EndRequest(status_code_);
    }
  }
  (this->*h)();
}

void TCustomFtpCli::StepDone() { NextStep(); }

void TCustomFtpCli::BannerDone() {
  state_ = ftpConnected;
  if (OnSessionConnected) OnSessionConnected(*this, 0);
  NextStep();
}

// For ConnectAsync (open, user, pass), a 230 answer to USER removes the queued pass step.
void TCustomFtpCli::UserDone() {
  // Logged in without a password: the pass step has nothing to do.
  if (status_code_ == 230 && !steps_.empty() && steps_.front() == ftpFctPass) steps_.pop_front();
  NextStep();
}

void TCustomFtpCli::SizeDone() {
  size_result_ = SizeOfReply(last_response_);
  NextStep();
}

void TCustomFtpCli::QuitDone() {
  control_.Close();
  NextStep();
}

// running is read before the state is reset. Only a request waiting for a reply fails; an idle
// closing just calls OnSessionClosed.
void TCustomFtpCli::ControlClosed(int error) {
  bool running = state_ == ftpWaitingBanner || state_ == ftpWaitingResponse;
  on_reply_ = nullptr;
  steps_.clear();
  CloseData();
  file_.close();
  state_ = ftpNotConnected;
  if (OnSessionClosed) OnSessionClosed(*this, error);
  if (!running) return;
  // The cause is the closing, not the last reply (during a transfer that is the "125 ...
  // transfer starting" that went before); a server that said why (421) keeps its words.
  if (transferring_) {
    Fail(ffConnectionLost, 421, "421 Control connection closed " + BytesSoFar());
  } else if (status_code_ == 421 && !last_response_.empty()) {
    Fail(ffConnectionLost, 421, last_response_);
  } else {
    Fail(ffConnectionLost, 421, "421 Connection closed by the server");
  }
}

void TCustomFtpCli::StartPort() {
  CloseData();
  if (Passive) return SendCommand("PASV", {227}, &TCustomFtpCli::PortDone);
  data_listen_ = std::make_unique<TWSocket>();
  data_listen_->Addr = "0.0.0.0";
  data_listen_->Port = "0";
  data_listen_->LingerOnOff = wsLingerOn;
  data_listen_->LingerTimeout = 10;
  data_listen_->OnError = [](TWSocket&, int) {};
  data_listen_->OnSessionAvailable = [this](TWSocket& s, int) { AcceptData(s); };
  data_listen_->Listen();
  if (data_listen_->State() != wsListening) {
    error_message_ = "550 Unable to listen for the data connection";
    status_code_ = 550;
    return EndRequest(550);
  }
  int port = 0;
  data_listen_->GetSockName(&port);
  std::string peer = control_.GetPeerAddr();
  std::string local = peer == "127.0.0.1" ? "127.0.0.1" : control_.GetSockName();
  std::replace(local.begin(), local.end(), '.', ',');
  SendCommand("PORT " + local + "," + std::to_string(port >> 8) + "," + std::to_string(port & 255),
              {200, 227}, &TCustomFtpCli::PortDone);
}

// A connection from another address is closed while the listener stays open for the server's own.
// Once the server connects the listener is closed. Sending starts here only if the put's first
// reply has already arrived; otherwise TransferFirstReply starts it.
void TCustomFtpCli::AcceptData(TWSocket& listener) {
  int fd = listener.Accept();
  if (fd < 0) return;
  // The data port is open to anyone: only the server we talk to may fill the local file.
  const std::string from = PeerOf(fd);
  const std::string server = control_.GetPeerAddr();
  if (from != server) {
    ::close(fd);
    Display("! Data connection from " + (from.empty() ? std::string("an unknown address") : from) +
            " refused: the server is " + server);
    return;
  }
  {
    data_ = std::make_unique<TWSocket>();
    data_->LingerOnOff = wsLingerOn;
    data_->LingerTimeout = 10;
    data_->OnError = [](TWSocket&, int) {};
    data_->OnDataAvailable = [this](TWSocket&, int) { DataAvailable(); };
    data_->OnSessionClosed = [this](TWSocket&, int e) { DataClosed(e); };
    data_->OnDataSent = [this](TWSocket&, int) { DataSent(); };
    data_->Dup(fd);
    data_listen_->Close();
    if (!get_ && sending_) SendMore();
  }
}

void TCustomFtpCli::PortDone() { NextStep(); }

// ExpectedSize is consumed by every transfer, even when it does not apply: 1000 with TypeLetter
// "A" sets expected_get_ to -1 and ExpectedSize back to -1.
void TCustomFtpCli::StartTransfer(bool get) {
  get_ = get;
  first_reply_ = true;
  final_ok_ = data_done_ = sending_ = cr_pending_ = false;
  data_error_ = 0;
  write_failed_ = false;
  byte_count_ = 0;
  // Only a binary RETR moves exactly the bytes SIZE counted.
  expected_get_ = get && transfer_cmd_ == "RETR" && TypeLetter == "I" ? ExpectedSize : -1;
  ExpectedSize = -1;
  transfer_total_ = expected_get_;
  file_.close();
  file_.clear();
  // The local file is opened and truncated before the command is sent, so a refused RETR still
  // leaves it empty.
  if (get) file_.open(LocalFileName, std::ios::out | std::ios::binary | std::ios::trunc);
  else file_.open(LocalFileName, std::ios::in | std::ios::binary);
  if (!file_.is_open()) {
    CloseData();
    return Fail(ffLocal, 550, "Unable to open local file " + LocalFileName);
  }
  if (!get && TypeLetter == "I") {
    file_.seekg(0, std::ios::end);
    transfer_total_ = static_cast<long long>(file_.tellg());
    file_.seekg(0, std::ios::beg);
  }
  // In passive mode the data socket connects to the control connection's peer at the port of the
  // last 227 reply, before the transfer command is sent.
  if (Passive) {
    data_ = std::make_unique<TWSocket>();
    data_->Addr = control_.GetPeerAddr();
    data_->Port = std::to_string(passive_port_);
    data_->LingerOnOff = wsLingerOff;
    data_->OnError = [](TWSocket&, int) {};
    data_->OnSessionConnected = [this](TWSocket&, int e) { DataConnected(e); };
    data_->OnDataAvailable = [this](TWSocket&, int) { DataAvailable(); };
    data_->OnSessionClosed = [this](TWSocket&, int e) { DataClosed(e); };
    data_->OnDataSent = [this](TWSocket&, int) { DataSent(); };
    try {
      data_->Connect();
    } catch (const Exception& e) {
      file_.close();
      error_message_ = std::string("550 ESocketException: ") + e.what();
      return EndRequest(550);
    }
  }
  std::string cmd = transfer_cmd_;
  // RETR and STOR always name HostFileName; LIST and NLST name it only when it is not empty.
  if (transfer_cmd_ == "RETR" || transfer_cmd_ == "STOR" || !HostFileName.empty())
    cmd += " " + HostFileName;
  transferring_ = true;
  SendCommand(cmd, {}, &TCustomFtpCli::TransferFirstReply);
}

// In passive mode, sending starts here when the put's first reply came before the data connection.
void TCustomFtpCli::DataConnected(int error) {
  if (error != 0) {
    file_.close();
    error_message_ = "550 ESocketException: " + SocketErrorText(error, "Connect");
    status_code_ = 550;
    on_reply_ = nullptr;
    return EndRequest(550);
  }
  if (!get_ && sending_) SendMore();
}

void TCustomFtpCli::TransferFirstReply() {
  // Only 125 or 150 to 159 for a get, and 150 or 125 for a put, let the transfer go on. Any other
  // reply closes the data side and ends the request with the server's code.
  bool ok = get_ ? (status_code_ == 125 || (status_code_ >= 150 && status_code_ <= 159))
                 : (status_code_ == 150 || status_code_ == 125);
  if (!ok) {
    on_reply_ = nullptr;
    CloseData();
    file_.close();
    error_message_ = last_response_;
    return EndRequest(status_code_);
  }
  on_reply_ = &TCustomFtpCli::TransferFinalReply;
  if (!get_) {
    sending_ = true;
    if (data_ && data_->State() == wsConnected) SendMore();
  }
}

void TCustomFtpCli::TransferFinalReply() {
  on_reply_ = nullptr;
  // Accepting the final reply only sets final_ok_. The request ends in CheckTransferDone once the
  // data connection has also closed, in whichever order the two arrive.
  bool ok = get_ ? (status_code_ == 125 || status_code_ == 226 || status_code_ == 250)
                 : (status_code_ == 226 || status_code_ == 250);
  if (!ok) {
    Display("! " + transfer_cmd_ + " Failed");
    CloseData();
    file_.close();
    error_message_ = last_response_;
    return EndRequest(status_code_);
  }
  final_ok_ = true;
  CheckTransferDone();
}

// Activity pushes back the synchronous deadline. An OnProgress handler that sets abort triggers
// Abort, which does not go through EndRequest.
void TCustomFtpCli::Progress() {
  Activity();
  bool abort = false;
  if (OnProgress) OnProgress(*this, byte_count_, abort);
  if (abort) Abort();
}

void TCustomFtpCli::DataAvailable() {
  char buf[65536];
  int n = data_->Receive(buf, sizeof buf);
  if (n <= 0) return;
  reply_started_ = true;
  // Checked before writing, so the excess never reaches the file. For example, with 1000 expected,
  // 900 already received and 200 arriving, 1100 > 1000 fails with 451 and drops the session.
  if (get_ && expected_get_ >= 0 && byte_count_ + n > expected_get_) {
    // The server is out of step with its own SIZE answer: what it sends is not that file.
    const std::string message = "451 Received more than the " + Grouped(expected_get_) +
                                " bytes announced";
    Abort();
    state_ = ftpNotConnected;
    return Fail(ffProtocol, 451, message);
  }
  if (get_ && file_.is_open()) {
    // A CR is held back in cr_pending_ until the next byte, even across chunks. "a\r" followed by
    // "\nb" writes "a\nb". A CR that is not followed by LF is kept: "\r\r\n" writes "\r\n".
    if (TypeLetter == "A") {
      // Network text ends lines in CR LF; the local form is LF alone.
      std::string out;
      out.reserve(static_cast<std::size_t>(n) + 1);
      for (int i = 0; i < n; ++i) {
        char c = buf[i];
        if (cr_pending_ && c != '\n') out += '\r';
        cr_pending_ = c == '\r';
        if (!cr_pending_) out += c;
      }
      file_.write(out.data(), static_cast<std::streamsize>(out.size()));
    } else {
      file_.write(buf, n);
    }
    if (!file_) {
      const std::string message = "550 Unable to write local file " + LocalFileName;
      Abort();
      state_ = ftpNotConnected;
      return Fail(ffLocal, 550, message);
    }
  }
  // Counts network bytes before conversion, which is what the SIZE check compares.
  byte_count_ += n;
  Progress();
}

// Runs only with a connected data socket after the first reply. Each sent chunk triggers DataSent,
// which reads the next.
void TCustomFtpCli::SendMore() {
  if (!data_ || data_->State() != wsConnected || !sending_) return;
  char buf[kSendChunk];
  file_.read(buf, TypeLetter == "A" ? kSendChunk / 2 : kSendChunk);
  std::streamsize n = file_.gcount();
  if (n <= 0) {
    sending_ = false;
    file_.close();
    data_->Close();  // the end of the file is the end of the data connection
    data_done_ = true;
    return CheckTransferDone();
  }
  if (TypeLetter == "A") {
    std::string out;
    for (std::streamsize i = 0; i < n; ++i) {
      // Text mode turns each LF into CR LF. For example, "a\nb" sends 4 bytes while byte_count_
      // grows by the 3 file bytes.
      if (buf[i] == '\n') out += '\r';
      out += buf[i];
    }
    data_->Send(out.data(), static_cast<int>(out.size()));
  } else {
    data_->Send(buf, static_cast<int>(n));
  }
  byte_count_ += n;
  Progress();
}

void TCustomFtpCli::DataSent() {
  if (!get_) SendMore();
}

void TCustomFtpCli::DataClosed(int error) {
  if (get_) {
    // A CR still held at the end of the data is written as it is.
    if (cr_pending_ && file_.is_open()) file_.put('\r');
    cr_pending_ = false;
    if (file_.is_open()) {
      file_.close();  // writes out what is buffered: a full disk shows here
      write_failed_ = file_.fail();
    }
  } else if (sending_) {
    sending_ = false;
    file_.close();
  }
  data_error_ = error;
  data_done_ = true;
  CheckTransferDone();
}

// final_ok_ is reset so a second call finds nothing to do. Checks run in this order: a broken data
// socket, then a short get, then a failed local write. For example, 2,097,152 of 5,242,880 bytes
// gives "451 Data connection closed after 2,097,152 of 5,242,880 bytes".
void TCustomFtpCli::CheckTransferDone() {
  if (!final_ok_ || !data_done_) return;
  final_ok_ = false;
  file_.close();
  CloseData();
  // The server's "226" says it is done sending, not that everything arrived.
  if (data_error_ != 0) {
    return Fail(ffConnectionLost, 451, "451 Data connection broken " + BytesSoFar() + ": " +
                                           SocketErrorDesc(data_error_));
  }
  if (expected_get_ >= 0 && byte_count_ < expected_get_) {
    return Fail(ffConnectionLost, 451, "451 Data connection closed " + BytesSoFar());
  }
  if (write_failed_) return Fail(ffLocal, 550, "550 Unable to write local file " + LocalFileName);
  EndRequest(0);
}

// The socket objects remain allocated until StartPort, AcceptData or StartTransfer replace them.
void TCustomFtpCli::CloseData() {
  if (data_) data_->Close();
  if (data_listen_) data_listen_->Close();
}

// Abort does not call EndRequest, so OnRequestDone does not fire and request_result_ keeps its
// value. The state reads ftpReady although the control socket is closed, so the next request must
// begin with an open.
void TCustomFtpCli::Abort() {
  on_reply_ = nullptr;
  steps_.clear();
  transferring_ = false;
  CloseData();
  file_.close();
  control_.Close();
  state_ = ftpReady;
}

void TCustomFtpCli::OpenAsync() { Start(ftpOpenAsync, {ftpFctOpen}); }
void TCustomFtpCli::UserAsync() { Start(ftpUserAsync, {ftpFctUser}); }
void TCustomFtpCli::PassAsync() { Start(ftpPassAsync, {ftpFctPass}); }
// Connect chains open, user and pass in one request. Each transfer request puts the port step
// before its transfer step.
void TCustomFtpCli::ConnectAsync() { Start(ftpConnectAsync, {ftpFctOpen, ftpFctUser, ftpFctPass}); }
void TCustomFtpCli::CwdAsync() { Start(ftpCwdAsync, {ftpFctCwd}); }
void TCustomFtpCli::TypeSetAsync() { Start(ftpTypeSetAsync, {ftpFctTypeSet}); }
void TCustomFtpCli::SizeAsync() { Start(ftpSizeAsync, {ftpFctSize}); }
void TCustomFtpCli::GetAsync() { Start(ftpGetAsync, {ftpFctPort, ftpFctGet}); }
void TCustomFtpCli::PutAsync() { Start(ftpPutAsync, {ftpFctPort, ftpFctPut}); }
void TCustomFtpCli::DirAsync() { Start(ftpDirAsync, {ftpFctPort, ftpFctDir}); }
void TCustomFtpCli::LsAsync() { Start(ftpLsAsync, {ftpFctPort, ftpFctLs}); }
void TCustomFtpCli::DeleAsync() { Start(ftpDeleAsync, {ftpFctDele}); }
void TCustomFtpCli::MkdAsync() { Start(ftpMkdAsync, {ftpFctMkd}); }
void TCustomFtpCli::RenameAsync() { Start(ftpRenameAsync, {ftpFctRenFrom, ftpFctRenTo}); }
void TCustomFtpCli::QuitAsync() { Start(ftpQuitAsync, {ftpFctQuit}); }

// ---- TFtpClient ----
bool TFtpClient::Sync(void (TCustomFtpCli::*start)()) {
  // The deadline starts when the request does. Activity moves it only while transfer bytes move,
  // so a request without a transfer must finish within Timeout. An exception thrown by the start
  // method returns false without waiting.
  deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(Timeout);
  try {
    (this->*start)();
  } catch (const std::exception&) {
    return false;
  }
  return WaitUntilReady();
}

// The loop polls the state between rounds of ProcessMessages(20). It returns success only when the
// request ended with result 0. A terminated loop, like a passed deadline, ends in Abort and is
// reported as "426 Timeout".
bool TFtpClient::WaitUntilReady() {
  EventLoop& loop = EventLoop::ForThisThread();
  for (;;) {
    if (State() == ftpReady || State() == ftpInternalReady)
      return RequestResult() == 0;
    if (loop.Terminated() || std::chrono::steady_clock::now() >= deadline_) break;
    loop.ProcessMessages(20);
  }
  Abort();
  SetTimedOut();
  return false;
}

bool TFtpClient::Connect() { return Sync(&TCustomFtpCli::ConnectAsync); }
bool TFtpClient::Open() { return Sync(&TCustomFtpCli::OpenAsync); }
bool TFtpClient::User() { return Sync(&TCustomFtpCli::UserAsync); }
bool TFtpClient::Pass() { return Sync(&TCustomFtpCli::PassAsync); }
bool TFtpClient::Cwd() { return Sync(&TCustomFtpCli::CwdAsync); }
bool TFtpClient::TypeSet() { return Sync(&TCustomFtpCli::TypeSetAsync); }
bool TFtpClient::Size() { return Sync(&TCustomFtpCli::SizeAsync); }
bool TFtpClient::Get() { return Sync(&TCustomFtpCli::GetAsync); }
bool TFtpClient::Put() { return Sync(&TCustomFtpCli::PutAsync); }
bool TFtpClient::Dir() { return Sync(&TCustomFtpCli::DirAsync); }
bool TFtpClient::Ls() { return Sync(&TCustomFtpCli::LsAsync); }
bool TFtpClient::Dele() { return Sync(&TCustomFtpCli::DeleAsync); }
bool TFtpClient::Mkd() { return Sync(&TCustomFtpCli::MkdAsync); }
bool TFtpClient::Rename() { return Sync(&TCustomFtpCli::RenameAsync); }
bool TFtpClient::Quit() { return Sync(&TCustomFtpCli::QuitAsync); }

}  // namespace telvo::client
