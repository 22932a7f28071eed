// Server.ini: the server's own settings beside Property.ini. [Virtual Roots] maps the
// file-transfer service's virtual paths to physical folders ("/=/srv/ftp,"); [Options]
// holds switches such as CheckPassword. A missing file means defaults; a malformed line is
// an EConfigError naming file and line. Immutable after loading; safe to share.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>
#include "server/engine/db/db_errors.h"
#include "server/net/tls_stream.h"

namespace telvo::server {

struct TServerSettings {
  static constexpr const char* kFileName = "Server.ini";

  // Virtual path -> value ("physical directory," + further fields), in file order.
  std::vector<std::pair<std::string, std::string>> virtual_roots;
  bool check_password = true;
  int first_frame_timeout_ms = 5000;

  // Logins. A refused CONNECT (wrong password, or an alias and user no slot serves) is
  // answered after auth_failure_delay_ms; auth_failure_limit refusals from one address
  // within auth_failure_window_s lock that address out for auth_lockout_s (limit 0: never).
  int auth_failure_delay_ms = 1000;
  int auth_failure_limit = 10;
  int auth_failure_window_s = 60;
  int auth_lockout_s = 300;
  // auth_failure_user_limit refusals of one user name within the same window, from all
  // addresses together, lock that name out for auth_lockout_s except from addresses it
  // logged in from before (limit 0: never).
  int auth_failure_user_limit = 30;

  // What one client can make the server hold.
  long long max_request_bytes = 64LL * 1024 * 1024;  // a request with its parameter block
  int max_params = 10000;                            // entries of one parameter block
  int idle_timeout_s = 600;                 // between requests, outside a transaction; 0 never
  int idle_in_transaction_timeout_s = 0;    // between requests inside one; 0 never
  int queue_timeout_s = 60;                 // waiting for a busy slot; 0 never
  int max_clients = 1000;                   // open client connections

  // [Options] Listen=: the numeric addresses the database port listens on ("127.0.0.1,::1",
  // brackets allowed around IPv6); empty: both families on every interface. For the life
  // of the process, like the port.
  std::vector<std::string> listen_addresses;
  // Replies. A reply the client takes no byte of for send_timeout_s ends the session (an
  // open transaction is rolled back); a client that reads slowly but steadily is never cut,
  // since every byte it takes starts the time again. 0: wait forever.
  int send_timeout_s = 60;
  // The largest column or output-parameter value one reply may carry; a request whose
  // result holds a larger one is answered "-1;" with the column and both sizes.
  long long max_value_bytes = 256LL * 1024 * 1024;

  // [TLS]: Mode, CertFile, KeyFile, CAFile; relative paths are read from the folder of
  // Server.ini. Whether the files are usable is checked when the server starts.
  TTlsServerSettings tls;

  int log_keep = 5;            // rotated log files kept (TelvoSvr.log.1 .. .N)
  int statement_cache = 256;   // prepared statements kept per slot; 0 none

  // [Status] Listen=host:port: the HTTP status endpoint (/slots, /metrics) of the headless
  // server; off without it. Port 0 takes any free port. An IPv6 host is written in [].
  std::string status_host;
  int status_port = -1;  // -1: off
  // [Status] MaxClients: connections the endpoint holds at once (its whole descriptor
  // share); HeaderTimeout: seconds for a whole request head, and again for taking the answer.
  int status_max_clients = 16;
  int status_header_timeout_s = 5;

  // Reads dir/Server.ini; defaults when it does not exist. Throws EConfigError.
  static TServerSettings Load(const std::filesystem::path& dir);
  static TServerSettings Parse(const std::string& text, const std::string& file_name);
};

}  // namespace telvo::server
