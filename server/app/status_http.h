// The headless server's status endpoint: a small HTTP server (cpp-httplib) on its own port
// that answers GET /slots (JSON) and GET /metrics (Prometheus text) from the slot pool.
// Read-only; it runs two threads of its own and never blocks the pool.
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace telvo::server {

class TSlotPool;

class TStatusHttp {
 public:
  // Binds host:port (0: any free port) and starts serving. The pool must outlive this
  // object. Throws telvo::Exception when the address cannot be bound.
  TStatusHttp(const TSlotPool& pool, const std::string& host, int port);
  // Stops serving and joins its threads.
  ~TStatusHttp();
  TStatusHttp(const TStatusHttp&) = delete;
  TStatusHttp& operator=(const TStatusHttp&) = delete;

  int Port() const { return port_; }
  const std::string& Host() const { return host_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace telvo::server
