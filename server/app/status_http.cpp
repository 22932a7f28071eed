// The status endpoint on cpp-httplib. Any other path or method gets 404/405 from the
// library; the answers are built from one snapshot per request.
#include "server/app/status_http.h"

#include <httplib.h>

#include "protocol/errors.h"
#include "server/app/status_text.h"

namespace telvo::server {
namespace {

// Scrapers and an operator's curl: two threads are plenty.
constexpr std::size_t kHttpThreads = 2;

}  // namespace

TStatusHttp::TStatusHttp(const TSlotPool& pool, const std::string& host, int port)
    : server_(std::make_unique<httplib::Server>()), host_(host) {
  // The library owns and deletes the task queue it is handed.
  server_->new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  server_->Get("/slots", [&pool](const httplib::Request&, httplib::Response& res) {
    res.set_content(SlotsJson(TakeStatusSnapshot(pool)), "application/json");
  });
  server_->Get("/metrics", [&pool](const httplib::Request&, httplib::Response& res) {
    res.set_content(PrometheusText(TakeStatusSnapshot(pool)), "text/plain; version=0.0.4");
  });
  port_ = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (port_ <= 0) {
    throw Exception("Status: cannot listen on " + host + ":" + std::to_string(port));
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TStatusHttp::~TStatusHttp() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace telvo::server
