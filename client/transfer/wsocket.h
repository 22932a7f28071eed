// Event-driven TCP socket for the FTP engine: non-blocking connect, listen and accept, a
// queue of send chunks, a receive loop and a line mode. Events are delivered by a per-thread
// poll loop that the owner pumps with ProcessMessages or MessageLoop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "protocol/errors.h"

namespace telvo::client {

// A socket failure that no OnError handler took: "Error N in function F" + description.
class ESocketException : public Exception {
  using Exception::Exception;
};

// One send chunk: a block with a write and a read position. Not thread-safe.
class TBuffer {
 public:
  static constexpr int kDefaultSize = 1514;
  explicit TBuffer(int size = kDefaultSize) { SetBufSize(size); }
  void SetBufSize(int size);
  int BufSize() const { return static_cast<int>(block_.size()); }
  int Write(const void* data, int length);  // bytes copied, 0 when full
  int Read(void* dest, int length);
  void Remove(int length);
  int Peek(const char** data) const;  // pending length, *data the first pending byte
  int WrCount() const { return wr_count_; }
  int RdCount() const { return rd_count_; }

 private:
  std::vector<char> block_;
  int wr_count_ = 0;
  int rd_count_ = 0;
};

enum TSocketState { wsInvalidState, wsOpened, wsBound, wsConnecting, wsConnected, wsAccepting,
                    wsListening, wsClosed };
enum TSocketSendFlags { wsSendNormal, wsSendUrgent };
enum TSocketLingerOnOff { wsLingerOff, wsLingerOn, wsLingerNoSet };
enum TWSocketOption { wsoNoReceiveLoop = 1, wsoTcpNoDelay = 2 };

class TWSocket;

// The per-thread stand-in for a hidden window: sockets of a thread register here and their
// network events and posted messages are delivered when the thread pumps it.
class EventLoop {
 public:
  static EventLoop& ForThisThread();
  // Delivers posted messages and ready network events, waiting up to timeout_ms for one.
  void ProcessMessages(int timeout_ms = 0);
  // Pumps until Terminate() is called on this thread's loop.
  void MessageLoop();
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_; }

 private:
  friend class TWSocket;
  struct Posted { std::uint64_t id; std::function<void()> fn; };
  void Register(TWSocket* s);
  void Unregister(TWSocket* s);
  TWSocket* Find(std::uint64_t id) const;
  void Post(std::uint64_t id, std::function<void()> fn) { posted_.push_back({id, std::move(fn)}); }
  std::vector<TWSocket*> sockets_;
  std::deque<Posted> posted_;
  bool terminated_ = false;
};

// The socket. Owns its descriptor (closed in Close and the destructor); move is not offered
// because the loop keeps its address. Use only on the thread that created it. Failures go to
// OnError, or are thrown as ESocketException when no handler is set; resets end in
// OnSessionClosed.
class TWSocket {
 public:
  using ErrorEvent = std::function<void(TWSocket&, int error)>;
  TWSocket();
  ~TWSocket();
  TWSocket(const TWSocket&) = delete;
  TWSocket& operator=(const TWSocket&) = delete;

  // Properties.
  std::string Addr;            // remote host (connect) or bind address (listen)
  std::string Port;            // remote port (connect) or listening port (listen)
  std::string Proto = "tcp";
  std::string LocalAddr = "0.0.0.0";
  std::string LocalPort = "0";
  TSocketLingerOnOff LingerOnOff = wsLingerOn;
  int LingerTimeout = 0;
  int ComponentOptions = 0;    // TWSocketOption bits
  int BufSize = 1460;          // send chunk size
  std::string LineEnd = "\r\n";
  int LineLimit = 65536;
  TSocketState State() const { return state_; }
  int LastError() const { return last_error_; }
  bool LineMode() const { return line_mode_; }
  void SetLineMode(bool on);
  int Handle() const { return fd_; }

  // Events.
  ErrorEvent OnSessionConnected, OnSessionAvailable, OnDataAvailable, OnDataSent,
      OnSessionClosed, OnError;
  std::function<void(TWSocket&, TSocketState old_state, TSocketState new_state)> OnChangeState;
  std::function<void(TWSocket&, int count, bool& clear)> OnLineLimitExceeded;

  // Operations.
  void Connect();
  void Listen();
  int Accept();                // the accepted descriptor (ownership passes to the caller), -1
  void Dup(int fd);            // adopts a connected descriptor (from Accept)
  void Close();
  void Abort() { Close(); }
  void Shutdown(int how);
  int Send(const void* data, int length);
  int SendStr(const std::string& text) { return Send(text.data(), static_cast<int>(text.size())); }
  int Receive(void* buffer, int length);
  std::string ReceiveStr();
  std::string GetSockName(int* port = nullptr) const;  // local address, port
  std::string GetPeerAddr(int* port = nullptr) const;
  std::size_t QueuedChunks() const { return queue_.size(); }
  std::size_t QueuedBytes() const;
  std::vector<int> QueuedChunkSizes() const;
  void ProcessMessages(int timeout_ms = 0) { EventLoop::ForThisThread().ProcessMessages(timeout_ms); }
  void MessageLoop() { EventLoop::ForThisThread().MessageLoop(); }
  // Queues data without trying to send (for inspecting the chunking).
  void PutDataInSendBuffer(const void* data, int length);

 private:
  friend class EventLoop;
  short PollEvents() const;
  void HandleEvents(short revents);
  void ChangeState(TSocketState s);
  void SocketError(const std::string& function, int code);
  void TryToSend();
  void ReceiveLoop();
  void LineReceive();
  void DeliverLines(bool final);
  void PeerClosed(int error);
  void ApplyOptions();

  int fd_ = -1;
  std::uint64_t id_;
  TSocketState state_ = wsClosed;
  int last_error_ = 0;
  std::deque<TBuffer> queue_;
  bool sent_notify_ = false;
  bool closing_ = false;
  bool eof_ = false;
  bool line_mode_ = false;
  std::string line_buf_;
  std::size_t line_avail_ = 0;  // bytes of line_buf_ handed to the current OnDataAvailable
  EventLoop* loop_;
};

using TCustomWSocket = TWSocket;
using TCustomLineWSocket = TWSocket;

// "Error N in function F\r\n" + description.
std::string SocketErrorText(int code, const std::string& function);
std::string SocketErrorDesc(int code);

}  // namespace telvo::client
