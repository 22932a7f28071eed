// Raw protocol client. Reads use poll() with the client's time-out so a silent server ends
// a test with an error instead of hanging it.
#include "tools/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/codec.h"
#include "protocol/errors.h"
#include "protocol/wire.h"

namespace telvo::tools {

RawClient::RawClient(int port, int timeout_ms)
    : timeout_ms_(timeout_ms), reader_([this] { return ReadFrame(); }, false) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw Exception(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    throw Exception(std::string("connect: ") + std::strerror(err));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

void RawClient::SendRaw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw Exception(std::string("send: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

void RawClient::Send(std::string_view plain) { SendRaw(MakeFrame(plain)); }

void RawClient::Connect(std::string_view user, std::string_view password,
                        std::string_view database) {
  std::string req = "CONNECT;";
  req.append(user).append(";").append(password).append(";").append(database).append(";\n");
  Send(req);
}

bool RawClient::ReadExactly(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms_);
    if (r == 0) throw Exception("Time Out");
    if (r < 0 && errno == EINTR) continue;
    const ssize_t k = ::recv(fd_, buf + got, n - got, 0);
    if (k == 0) return false;
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(k);
  }
  return true;
}

std::string RawClient::ReadFrame() {
  char digits[4];
  if (!ReadExactly(digits, 4)) throw Exception("Connection closed by the server");
  const int n = ParseLengthField(std::string_view(digits, 4));
  std::string payload(static_cast<std::size_t>(n), '\0');
  if (n > 0 && !ReadExactly(payload.data(), payload.size())) {
    throw Exception("Connection closed by the server");
  }
  return Base64Decode(payload);
}

bool RawClient::WaitClosed(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;  // an orderly close or a reset
}

bool RawClient::Silent(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 0;
}

std::string RawClient::Token() {
  std::string t;
  if (!reader_.NextToken(t)) throw Exception("Reply ended early");
  return t;
}

std::string RawClient::Value() {
  std::string v;
  bool eof = false;
  if (!reader_.NextCountedValue(v, &eof)) throw Exception(eof ? "EOF" : "Reply ended early");
  return v;
}

RawResult RawClient::ReadResultSet(int columns) {
  RawResult result;
  reader_.Clear();
  for (int i = 0; i < columns; ++i) {
    RawColumn c;
    c.code = std::stoi(Token());
    c.name = Token();
    c.size = std::stoi(Token());
    Token();
    result.columns.push_back(c);
  }
  for (;;) {
    std::vector<std::string> row;
    std::string v;
    bool eof = false;
    for (int i = 0; i < columns; ++i) {
      if (!reader_.NextCountedValue(v, &eof)) {
        if (eof && i == 0) return result;
        throw Exception(eof ? "EOF inside a row" : "Reply ended early");
      }
      row.push_back(v);
    }
    if (columns == 0) {
      std::string t = Token();
      if (t == "EOF") return result;
      throw Exception("Unexpected token " + t);
    }
    result.rows.push_back(std::move(row));
  }
}

namespace {
int StatusOrThrow(const std::string& status) {
  const auto semi = status.find(';');
  if (semi == std::string::npos) throw Exception("Result format is not correct: " + status);
  const int code = std::stoi(status.substr(0, semi));
  if (code < 0) throw Exception(status.substr(semi + 1));
  return code;
}
}  // namespace

RawResult RawClient::Open(std::string_view sql, std::string_view param_block, int params) {
  std::string req = "OPEN;;;" + std::to_string(params) + ";\n";
  req.append(sql);
  Send(req);
  if (params > 0) Send(param_block);
  return ReadResultSet(StatusOrThrow(ReadFrame()));
}

RawResult RawClient::OpenPart(std::string_view sql, int first_row, int row_count) {
  std::string req = "OPENPART;" + std::to_string(first_row) + ";" + std::to_string(row_count) + ";0;\n";
  req.append(sql);
  Send(req);
  return ReadResultSet(StatusOrThrow(ReadFrame()));
}

long long RawClient::OpenCount(std::string_view sql, long long* bytes) {
  std::string req = "OPEN;;;0;\n";
  req.append(sql);
  Send(req);
  const int columns = StatusOrThrow(ReadFrame());
  reader_.Clear();
  for (int i = 0; i < columns * 4; ++i) Token();
  long long rows = 0;
  std::string v;
  bool eof = false;
  for (;;) {
    for (int i = 0; i < columns; ++i) {
      if (!reader_.NextCountedValue(v, &eof)) {
        if (eof && i == 0) return rows;
        throw Exception("Reply ended early");
      }
      if (bytes) *bytes += static_cast<long long>(v.size());
    }
    ++rows;
  }
}

std::string RawClient::Exec(std::string_view sql, std::string_view param_block, int params) {
  std::string req = "EXEC;;;" + std::to_string(params) + ";\n";
  req.append(sql);
  Send(req);
  if (params > 0) Send(param_block);
  return ReadFrame();
}

std::string RawClient::Param(char direction, std::string_view name, int code,
                             std::string_view value) {
  std::string s(1, direction);
  s += ';';
  s.append(name);
  s += ';' + std::to_string(code) + ';' + std::to_string(value.size()) + ';';
  s.append(value);
  s += ';';
  return s;
}

}  // namespace telvo::tools
