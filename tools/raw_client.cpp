// Raw protocol client. Reads use poll() with the client's time-out so a silent server ends
// a test with an error instead of hanging it.
#include "tools/raw_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/errors.h"
#include "protocol/value_text.h"
#include "protocol/wire.h"

namespace telvo::tools {

using namespace telvo::protocol;

// Connects to the IPv4 loopback address.
RawClient::RawClient(int port, int timeout_ms, const client::TTlsClientOptions* tls)
    : RawClient("127.0.0.1", port, timeout_ms, tls) {}

// reader_ pulls frames through ReadFrame, so result-set parsing shares frames_ and the time-out
// with direct reads.
RawClient::RawClient(const std::string& host, int port, int timeout_ms,
                     const client::TTlsClientOptions* tls)
    : timeout_ms_(timeout_ms), reader_([this] { return ReadFrame(); }) {
  addrinfo hints{};
  // AF_UNSPEC lets getaddrinfo return IPv4 and IPv6 addresses, tried in the order returned.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string where = host + ":" + service;
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    throw Exception("cannot resolve " + host + ": " + ::gai_strerror(rc));
  }
  int err = 0;
  // Stops at the first address that connects; err keeps the errno of the last failure for the
  // message.
  for (const addrinfo* a = found; a && fd_ < 0; a = a->ai_next) {
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
      // A socket that fails to connect is closed and fd_ reset to -1, so the loop moves on to the
      // next address.
      err = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd_ < 0) throw Exception("connect to " + where + ": " + std::strerror(err));
  // Disables Nagle so small request frames are sent without delay.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (tls) {
    try {
      // The TLS session runs over the connected socket; if it throws, the socket is closed here
      // because the destructor does not run for a partly built object.
      tls_ = std::make_unique<client::TTlsClientSession>(fd_, port, *tls, timeout_ms);
    } catch (...) {
      ::close(fd_);
      fd_ = -1;
      throw;
    }
  }
}

RawClient::~RawClient() {
  // The TLS session is released before the socket it uses is closed.
  tls_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// Loops until every byte is written, since a send or TLS write may take only part; MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE.
void RawClient::SendRaw(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const long n = tls_ ? tls_->Write(bytes.data() + done, static_cast<int>(bytes.size() - done), timeout_ms_)
                        : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw Exception(std::string("send: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

void RawClient::Send(std::string_view plain) { SendRaw(MakeFrame(plain)); }

// The request and, when its count (arg3) is not "0", the parameter block are framed and sent in
// one write.
void RawClient::Send(const Request& request, std::string_view param_block) {
  std::string frames = MakeFrame(WriteRequest(request));
  if (request.arg3 != "0") frames += MakeFrame(param_block);
  SendRaw(frames);
}

void RawClient::Connect(std::string_view user, std::string_view password,
                        std::string_view database) {
  Send(Request::Connect(std::string(user), std::string(password), std::string(database)));
}

// Reads up to kReceiveChunk bytes into frames_; returns false when the peer closed or the read
// failed, and throws on time-out.
bool RawClient::Receive() {
  if (tls_) {
    const int k = tls_->Read(frames_.Room(kReceiveChunk), static_cast<int>(kReceiveChunk), timeout_ms_);
    // A negative TLS read is reported as a time-out.
    if (k < 0) throw Exception("Time Out");
    if (k == 0) return false;
    frames_.Commit(k);
    return true;
  }
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, timeout_ms_);
    if (r == 0) throw Exception("Time Out");
    if (r < 0) {
      // Interrupted polls and reads are retried.
      if (errno == EINTR) continue;
      return false;
    }
    const ssize_t k = ::recv(fd_, frames_.Room(kReceiveChunk), kReceiveChunk, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    frames_.Commit(k);
    return true;
  }
}

// Receives until frames_ yields one complete frame; a close before that throws.
std::string RawClient::ReadFrame() {
  std::string plain;
  while (!frames_.Next(plain)) {
    if (!Receive()) throw Exception("Connection closed by the server");
  }
  return plain;
}

// True only when nothing is buffered and the socket turns readable with a zero or failed peek;
// MSG_PEEK leaves any data for later reads.
bool RawClient::WaitClosed(int timeout_ms) {
  if (frames_.Buffered() > 0) return false;  // the server sent more
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;  // an orderly close or a reset
}

// True only when nothing is buffered and no byte arrives within timeout_ms; readable data or a
// poll error give false.
bool RawClient::Silent(int timeout_ms) {
  if (frames_.Buffered() > 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 0;
}

// Throws a refusal's message without reading a close reply, and narrows the count to int.
int RawClient::StatusOrThrow(const std::string& reply) {
  const StatusReply status = SplitStatus(reply);
  if (!status.has_separator) throw Exception("Result format is not correct: " + reply);
  const long long code = StrToInt64(status.number);
  if (code < 0) throw Exception(std::string(status.message));
  return static_cast<int>(code);
}

RawResult RawClient::ReadResultSet(int columns) {
  RawResult result;
  reader_.Clear();
  HeaderTokens h;
  for (int i = 0; i < columns; ++i) {
    if (!reader_.NextHeader(h)) throw Exception("Reply ended early");
    // Each header's type and third token are converted with stoi, which throws on non-numeric
    // text.
    result.columns.push_back(RawColumn{std::stoi(h.type), h.name, std::stoi(h.third)});
  }
  std::string v;
  for (;;) {
    std::vector<std::string> row;
    for (int i = 0; i < columns; ++i) {
      switch (reader_.NextValue(v)) {
        case ResultSetReader::Item::kValue: row.push_back(v); continue;
        case ResultSetReader::Item::kEnd:
          // The end marker is accepted only at a row boundary; inside a row it is an error.
          if (i == 0) return result;
          throw Exception("EOF inside a row");
        case ResultSetReader::Item::kBadLength:
          throw EProtocolError("'" + v + "' is not a valid value length");
        case ResultSetReader::Item::kRefused:
          throw Exception("The server stopped the result after " +
                          std::to_string(result.rows.size()) + " rows: " + v);
        case ResultSetReader::Item::kEndedEarly: throw Exception("Reply ended early");
      }
    }
    // With no columns the inner loop reads nothing, so the end marker is read here; such a result
    // never has rows.
    if (columns == 0) {
      if (reader_.NextEnd(v) == ResultSetReader::Item::kEnd) return result;
      throw Exception("Unexpected token " + v);
    }
    result.rows.push_back(std::move(row));
  }
}

RawResult RawClient::Open(std::string_view sql, std::string_view param_block, int params) {
  Send(Request::Open(std::string(sql), static_cast<std::size_t>(params)), param_block);
  return ReadResultSet(StatusOrThrow(ReadFrame()));
}

// Sends no parameters; first_row and row_count select the slice.
RawResult RawClient::OpenPart(std::string_view sql, int first_row, int row_count) {
  Send(Request::OpenPart(first_row, row_count, std::string(sql), 0));
  return ReadResultSet(StatusOrThrow(ReadFrame()));
}

// Counts rows without keeping them; when bytes is given, each value's length is added to *bytes,
// so the caller sets its starting value.
long long RawClient::OpenCount(std::string_view sql, long long* bytes) {
  Send(Request::Open(std::string(sql), 0));
  const int columns = StatusOrThrow(ReadFrame());
  reader_.Clear();
  HeaderTokens h;
  for (int i = 0; i < columns; ++i) {
    if (!reader_.NextHeader(h)) throw Exception("Reply ended early");
  }
  long long rows = 0;
  std::string v;
  for (;;) {
    for (int i = 0; i < columns; ++i) {
      const ResultSetReader::Item item = reader_.NextValue(v);
      if (item == ResultSetReader::Item::kEnd && i == 0) return rows;
      if (item != ResultSetReader::Item::kValue) throw Exception("Reply ended early");
      if (bytes) *bytes += static_cast<long long>(v.size());
    }
    ++rows;
  }
}

// Returns the status frame unparsed, so a refusal comes back as text instead of an exception.
std::string RawClient::Exec(std::string_view sql, std::string_view param_block, int params) {
  Send(Request::Exec(std::string(sql), static_cast<std::size_t>(params)), param_block);
  return ReadFrame();
}

// Encodes one parameter entry as text to be appended to a parameter block.
std::string RawClient::Param(char direction, std::string_view name, int code,
                             std::string_view value) {
  std::string entry;
  AppendParamEntry(entry, ParamEntry{direction, std::string(name), code, std::string(value)});
  return entry;
}

}  // namespace telvo::tools
