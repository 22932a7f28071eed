// A scripted stand-in for the Telvo server in client tests: it listens on 127.0.0.1 at a
// free port, serves every accepted connection with the test's handler on its own thread,
// and records the request frames it read. Replies are framed like the real server's
// (ReplyWriter). Header-only; used by the connection and dataset tests.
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

#include "protocol/codec.h"
#include "protocol/reply_writer.h"
#include "protocol/wire.h"

namespace telvo::test {
using namespace telvo::client;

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
class FakeConnection : public ByteSink {
 public:
  FakeConnection(FakeServer& server, int fd) : server_(server), fd_(fd), writer_(*this) {}
  ~FakeConnection() override { ::close(fd_); }

  // Plain text of the next request frame; false when the client closed the connection.
  bool ReadFrame(std::string& plain);
  // Reads frames until the client closes; true when it did.
  bool WaitClosed() {
    std::string ignored;
    while (ReadFrame(ignored)) {
    }
    return true;
  }
  // Buffered (more = true) or flushing send, framed as the server frames replies.
  void Send(std::string_view plain, bool more = false) { writer_.SendResult(plain, more); }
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
  bool ReadExactly(char* out, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
      const ssize_t got = ::recv(fd_, out + have, n - have, 0);
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    return true;
  }

  FakeServer& server_;
  int fd_;
  ReplyWriter writer_;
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
  char field[4];
  if (!ReadExactly(field, 4)) return false;
  const int n = ParseLengthField(std::string_view(field, 4));
  std::string encoded(static_cast<std::size_t>(n), '\0');
  if (n > 0 && !ReadExactly(encoded.data(), encoded.size())) return false;
  plain = Base64Decode(encoded);
  server_.Record(plain);
  return true;
}

// A result set as the server writes it: header tokens, counted values, "EOF;".
struct FakeColumn {
  int code;
  std::string name;
  int size;
};
using FakeRow = std::vector<std::string>;

inline std::string HeaderText(const std::vector<FakeColumn>& columns) {
  std::string out;
  for (const auto& c : columns) {
    out += std::to_string(c.code) + ";" + c.name + ";" + std::to_string(c.size) + ";0;";
  }
  return out;
}

inline std::string RowText(const FakeRow& row) {
  std::string out;
  for (const auto& v : row) out += std::to_string(v.size()) + ";" + v + ";";
  return out;
}

// Sends the status, header, rows and end marker of one result set.
inline void SendResultSet(FakeConnection& conn, const std::vector<FakeColumn>& columns,
                          const std::vector<FakeRow>& rows) {
  conn.Send(std::to_string(columns.size()) + ";");
  conn.Send(HeaderText(columns), true);
  for (const auto& r : rows) conn.Send(RowText(r), true);
  conn.Send("EOF;");
}

// Reads the CONNECT request and one statement request; false when the client closed.
inline bool ReadConnectAndRequest(FakeConnection& conn, std::string* request = nullptr) {
  std::string frame;
  if (!conn.ReadFrame(frame)) return false;
  if (frame.rfind("CONNECT;", 0) == 0 && !conn.ReadFrame(frame)) return false;
  if (request) *request = frame;
  return true;
}

}  // namespace telvo::test
