// A raw protocol client for tools, tests and benchmarks: a blocking TCP connection that sends
// request frames and reads reply frames and tokens, built on the protocol library alone.
// Not thread-safe; one per test thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/net/tls_client.h"
#include "protocol/frame_decoder.h"
#include "protocol/request.h"
#include "protocol/result_set.h"

namespace telvo::tools {

struct RawColumn {
  int code = 0;
  std::string name;
  int size = 0;
};

struct RawResult {
  std::vector<RawColumn> columns;
  std::vector<std::vector<std::string>> rows;
};

class RawClient {
 public:
  // Connects to 127.0.0.1:port, over TLS when tls is given. Throws telvo::Exception on
  // failure (client::ETlsError for a failed handshake).
  explicit RawClient(int port, int timeout_ms = 10000,
                     const client::TTlsClientOptions* tls = nullptr);
  // Connects to host (a name or an IPv4/IPv6 address) at port; the first address of the
  // name that answers wins. Throws telvo::Exception naming host and port on failure.
  RawClient(const std::string& host, int port, int timeout_ms = 10000,
            const client::TTlsClientOptions* tls = nullptr);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void SendRaw(std::string_view bytes);
  // One request frame (encoded, four-digit length).
  void Send(std::string_view plain);
  // A request head and, when its count announces one, the parameter block, in one write.
  void Send(const protocol::Request& request, std::string_view param_block = {});
  // "CONNECT;user;password;database;\n"
  void Connect(std::string_view user, std::string_view password, std::string_view database);

  // The decoded text of the next frame. Throws on time-out or when the server closes.
  std::string ReadFrame();
  // True when the server closes the connection within timeout_ms without sending more.
  bool WaitClosed(int timeout_ms);
  // True when nothing arrives within timeout_ms (and the connection stays open).
  bool Silent(int timeout_ms);

  // Reads a result-set stream after its status (column count already read as `columns`).
  RawResult ReadResultSet(int columns);
  // Sends OPEN (or OPENPART when first/count given) and reads the whole reply. Throws with
  // the server's text on an error reply.
  RawResult Open(std::string_view sql, std::string_view param_block = {}, int params = 0);
  RawResult OpenPart(std::string_view sql, int first_row, int row_count);
  // Counts rows of an OPEN without keeping them; returns rows, adds value bytes to *bytes.
  long long OpenCount(std::string_view sql, long long* bytes = nullptr);
  // EXEC: the status text ("3;" or "-1;...").
  std::string Exec(std::string_view sql, std::string_view param_block = {}, int params = 0);

  // One parameter-block entry: direction, name, type code, counted value.
  static std::string Param(char direction, std::string_view name, int code, std::string_view value);

  int Fd() const { return fd_; }
  // Whether the TLS handshake resumed an earlier session (false without TLS).
  bool TlsResumed() const { return tls_ && tls_->Resumed(); }
  std::string TlsVersion() const { return tls_ ? tls_->Version() : std::string(); }

 private:
  static constexpr std::size_t kReceiveChunk = 64 * 1024;
  // The status of a reply; throws with the server's text for a negative one.
  static int StatusOrThrow(const std::string& reply);
  // One receive into the frame buffer; false when the server closed. Throws on time-out.
  bool Receive();
  int fd_ = -1;
  int timeout_ms_;
  std::unique_ptr<client::TTlsClientSession> tls_;
  protocol::FrameDecoder frames_;
  protocol::ResultSetReader reader_;
};

}  // namespace telvo::tools
