// A scripted stand-in for the Telvo server in client tests: it listens on 127.0.0.1 at a
// free port, serves every accepted connection with the test's handler on its own thread,
// and records the request frames it read. Requests are read and replies written with the
// protocol library, so replies are framed like the real server's. Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "protocol/frame_decoder.h"
#include "protocol/reply_writer.h"
#include "protocol/request.h"
#include "protocol/result_set.h"
#include "protocol/wire.h"

namespace telvo::test {

// A gate that one thread opens and others wait on (no sleeping).
class Gate {
 public:
  void Open() {
    {
      std::lock_guard g(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock g(m_);
    cv_.wait(g, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FakeServer;

// One accepted connection, as the handler sees it.
class FakeConnection : public protocol::ByteSink {
 public:
  FakeConnection(FakeServer& server, int fd)
      : server_(server), fd_(fd), writer_(*this), reply_(writer_) {}
  ~FakeConnection() override { ::close(fd_); }

  // Plain text of the next request frame; false when the client closed the connection.
  bool ReadFrame(std::string& plain);
  // The next request: its head and, when its count announces one, its parameter block.
  // False when the client closed the connection first.
  bool ReadRequest(protocol::ParsedRequest& request);
  // Reads frames until the client closes; true when it did.
  bool WaitClosed() {
    std::string ignored;
    while (ReadFrame(ignored)) {
    }
    return true;
  }
  // Status, error and close replies and result-set streams, sent as the server sends them.
  protocol::ResultSetWriter& Reply() { return reply_; }
  // Sends what buffered sends left pending as one final frame: a stream held back mid-way.
  void Flush() { writer_.SendResult({}, false); }
  // Bytes as they stand: frames the server would never write.
  void SendRaw(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
  void Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

  std::size_t Write(const char* data, std::size_t size) override {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }
  bool Connected() const override { return true; }

 private:
  FakeServer& server_;
  int fd_;
  protocol::FrameDecoder frames_;
  protocol::ReplyWriter writer_;
  protocol::ResultSetWriter reply_;
};

class FakeServer {
 public:
  using Handler = std::function<void(FakeConnection&)>;

  explicit FakeServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("fake server cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~FakeServer() {
    stopping_.store(true);
    ::shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(listen_fd_);
    std::vector<std::thread> threads;
    {
      std::lock_guard g(lock_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
  }

  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  std::vector<std::string> Requests() const {
    std::lock_guard g(lock_);
    return requests_;
  }
  // Blocks until n connections have been served to the end (handler returned).
  void WaitFinished(int n) {
    std::unique_lock g(lock_);
    done_cv_.wait(g, [&] { return finished_ >= n; });
  }

 private:
  friend class FakeConnection;

  void Record(const std::string& plain) {
    std::lock_guard g(lock_);
    requests_.push_back(plain);
  }

  void AcceptLoop() {
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_.load()) return;
        continue;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      accepted_.fetch_add(1);
      std::lock_guard g(lock_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] {
        {
          FakeConnection conn(*this, fd);
          try {
            handler_(conn);
          } catch (...) {
          }
          std::lock_guard g2(lock_);
          std::erase(open_fds_, fd);
        }
        std::lock_guard g2(lock_);
        ++finished_;
        done_cv_.notify_all();
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  mutable std::mutex lock_;
  std::condition_variable done_cv_;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::vector<std::string> requests_;
  int finished_ = 0;
};

inline bool FakeConnection::ReadFrame(std::string& plain) {
  constexpr std::size_t kChunk = 16 * 1024;
  while (!frames_.Next(plain)) {
    const ssize_t got = ::recv(fd_, frames_.Room(kChunk), kChunk, 0);
    if (got <= 0) return false;
    frames_.Commit(got);
  }
  server_.Record(plain);
  return true;
}

inline bool FakeConnection::ReadRequest(protocol::ParsedRequest& request) {
  std::string head;
  if (!ReadFrame(head)) return false;
  bool closed = false;
  protocol::RequestReader reader([this, &closed]() -> std::string {
    std::string frame;
    closed = closed || !ReadFrame(frame);
    return frame;
  });
  request = protocol::ParsedRequest{};
  reader.Begin(std::move(head), request.head);
  request.head_complete = reader.ReadHead(request.head);
  for (long long i = 0; request.head_complete && i < request.head.param_count; ++i) {
    protocol::ParamEntry entry;
    std::size_t length = 0;
    if (!reader.NextParamHead(entry, length) || !reader.NextParamValue(length, entry.value)) break;
    request.params.push_back(std::move(entry));
  }
  return !closed;
}

// A result set as the server writes it: column headers, counted values, the end marker.
struct FakeColumn {
  int code;
  std::string name;
  int size;
};
using FakeRow = std::vector<std::string>;  // "" travels as NULL does

// The plain text that a result-set writer's replies decode to, whatever their frame cuts:
// what a client's token reader sees. For tests that feed the cursor without a socket.
class ReplyText : public protocol::ByteSink {
 public:
  protocol::ResultSetWriter& Writer() { return result_; }
  void Columns(const std::vector<FakeColumn>& columns) {
    for (const auto& c : columns) result_.Column(c.code, c.name, c.size);
  }
  void Row(const FakeRow& row) {
    for (const auto& v : row) result_.Value(v);
    result_.EndRow();
  }
  // Everything written so far, as plain text; the writer starts again empty.
  std::string Take() {
    writer_.SendResult({}, false);
    std::string plain, frame;
    while (frames_.Next(frame)) plain += frame;
    return plain;
  }

  std::size_t Write(const char* data, std::size_t size) override {
    frames_.Feed(std::string_view(data, size));
    return size;
  }
  bool Connected() const override { return true; }

 private:
  protocol::FrameDecoder frames_;
  protocol::ReplyWriter writer_{*this};
  protocol::ResultSetWriter result_{writer_};
};

inline std::string HeaderText(const std::vector<FakeColumn>& columns) {
  ReplyText text;
  text.Columns(columns);
  return text.Take();
}

inline std::string RowText(const FakeRow& row) {
  ReplyText text;
  text.Row(row);
  return text.Take();
}

// Sends the status, headers, rows and end marker of one result set.
inline void SendResultSet(FakeConnection& conn, const std::vector<FakeColumn>& columns,
                          const std::vector<FakeRow>& rows) {
  protocol::ResultSetWriter& out = conn.Reply();
  out.Status(static_cast<long long>(columns.size()));
  for (const auto& c : columns) out.Column(c.code, c.name, c.size);
  for (const auto& r : rows) {
    for (const auto& v : r) out.Value(v);
    out.EndRow();
  }
  out.End();
}

// Reads the CONNECT request and one further request; false when the client closed.
inline bool ReadConnectAndRequest(FakeConnection& conn,
                                  protocol::ParsedRequest* request = nullptr) {
  protocol::ParsedRequest r;
  if (!conn.ReadRequest(r)) return false;
  if (r.head.command == protocol::TCommand::cmConnect && !conn.ReadRequest(r)) return false;
  if (request) *request = std::move(r);
  return true;
}

}  // namespace telvo::test
