// telvo-query: runs one statement against a Telvo server and prints the result as a table
// (or the rows affected). A small operator's tool and the README's demo client.
#include <cstdlib>
#include <iostream>
#include <string>

#include "tools/raw_client.h"

namespace {

void Usage() {
  std::cerr << "Usage: telvo-query [--port N] [--user U] [--password P] [--database ALIAS] "
               "[--exec] [--tls [--tls-ca FILE] [--tls-no-verify] [--tls-server-name NAME]] STATEMENT\n"
               "  Connects to 127.0.0.1:N (default 8888) and runs STATEMENT: rows are printed;\n"
               "  with --exec the statement changes data and the rows affected are printed.\n";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8888;
  std::string user = "demo", password = "demo", database = "DEMO", sql;
  bool exec = false;
  bool tls = false;
  telvo::client::TTlsClientOptions tls_options{true, "", "127.0.0.1"};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") port = std::atoi(value().c_str());
    else if (arg == "--user") user = value();
    else if (arg == "--password") password = value();
    else if (arg == "--database") database = value();
    else if (arg == "--exec") exec = true;
    else if (arg == "--tls") tls = true;
    else if (arg == "--tls-ca") tls_options.ca_file = value();
    else if (arg == "--tls-no-verify") tls_options.verify_peer = false;
    else if (arg == "--tls-server-name") tls_options.server_name = value();
    else if (arg == "--help" || arg == "-h") {
      Usage();
      return 0;
    } else sql = arg;
  }
  if (sql.empty()) {
    Usage();
    return 2;
  }
  try {
    telvo::tools::RawClient client(port, 10000, tls ? &tls_options : nullptr);
    client.Connect(user, password, database);
    if (exec) {
      const std::string reply = client.Exec(sql);
      const telvo::protocol::StatusReply status = telvo::protocol::SplitStatus(reply);
      if (!status.has_separator || status.number.starts_with('-')) {
        std::cerr << (status.has_separator ? status.message : std::string_view(reply)) << "\n";
        return 1;
      }
      std::cout << status.number << " row(s) affected\n";
      return 0;
    }
    const telvo::tools::RawResult r = client.Open(sql);
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
      std::cout << (i ? "\t" : "") << r.columns[i].name;
    }
    std::cout << "\n";
    for (const auto& row : r.rows) {
      for (std::size_t i = 0; i < row.size(); ++i) std::cout << (i ? "\t" : "") << row[i];
      std::cout << "\n";
    }
    std::cout << "(" << r.rows.size() << " row(s))\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "telvo-query: " << e.what() << "\n";
    return 1;
  }
}
