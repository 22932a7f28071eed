// The headless server's status endpoint: a small HTTP/1.1 server on its own port that
// answers GET /slots (JSON) and GET /metrics (Prometheus text) from the slot pool. One
// thread, non-blocking sockets, one request per connection; bounded in connections (its
// whole descriptor share) and in time, so slow or idle clients cannot starve scrapes.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "server/net/unique_fd.h"

namespace telvo::server {

class TSlotPool;

struct TStatusLimits {
  // Connections held at once. When all are taken, a new one replaces the oldest that has
  // not finished sending its request; when every one is being answered, the new one gets
  // 503 and is closed.
  int max_clients = 16;
  // For the whole request head from the moment of accept, and again for the client to take
  // the answer; a client slower than that is cut.
  std::chrono::milliseconds header_timeout{5000};
};

class TStatusHttp {
 public:
  // Binds host:port (host numeric IPv4 or IPv6, or a name; port 0: any free port) and
  // starts serving. The pool must outlive this object. Throws telvo::Exception when the
  // address cannot be resolved or bound.
  TStatusHttp(const TSlotPool& pool, const std::string& host, int port, TStatusLimits limits = {});
  // Stops serving, closes every connection and joins its thread.
  ~TStatusHttp();
  TStatusHttp(const TStatusHttp&) = delete;
  TStatusHttp& operator=(const TStatusHttp&) = delete;

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }
  // "host:port", with an IPv6 host in brackets.
  std::string Authority() const;

 private:
  void Serve();  // the endpoint's thread; catches everything

  const TSlotPool& pool_;
  std::string host_;
  int port_ = 0;
  TStatusLimits limits_;
  UniqueFd listen_fd_;
  WakeFd stop_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace telvo::server
