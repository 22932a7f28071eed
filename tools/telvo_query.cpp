// telvo-query: the command-line client. Runs one statement given on the command line, a
// script (-f FILE, or standard input), or an interactive session with line editing and
// history; one connection throughout, so transactions span statements.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <editline/readline.h>

#include "tools/query_output.h"
#include "tools/query_session.h"

namespace {

using telvo::tools::OutputFormat;
using telvo::tools::QuerySession;
using telvo::tools::StatementKind;
using telvo::tools::StatementSplitter;

// Joined to the value of HOME by HistoryPath to give the file where the interactive line history
// is kept.
constexpr const char* kHistoryFile = ".telvo_query_history";

// Keeps the output choices made once in main, so every statement of a run is printed the same way.
struct Printer {
  OutputFormat format;
  bool quiet;  // no messages for statements without rows (scripts piped elsewhere)

  // A result either carries rows, written in the chosen format, or only a message, which quiet
  // suppresses; stdout is flushed after each statement so results appear before any error that
  // follows on stderr.
  void Show(const telvo::tools::StatementResult& result) const {
    if (result.has_rows) {
      telvo::tools::WriteResult(std::cout, result.rows, format);
    } else if (!quiet) {
      std::cout << result.message << "\n";
    }
    std::cout.flush();
  }
};

// Runs one statement; false (with the message on stderr) when it failed. A lost
// connection is thrown on: no later statement could run.
bool RunOne(QuerySession& session, const std::string& sql, const Printer& printer,
            std::optional<StatementKind> kind = std::nullopt) {
  // Only server errors are caught here; any other exception, such as a dropped connection, passes
  // up to main, which prints it and exits with 1.
  try {
    printer.Show(session.Run(sql, kind));
    return true;
  } catch (const telvo::tools::EServerError& e) {
    std::cerr << "telvo-query: " << e.what() << std::endl;
    return false;
  }
}

// A script: stops at the first failing statement.
bool RunScript(QuerySession& session, std::istream& in, const Printer& printer) {
  // Collects lines until one completes a statement, so a statement may span several lines of the
  // script.
  StatementSplitter splitter;
  std::string line;
  while (std::getline(in, line)) {
    if (auto sql = splitter.AddLine(line)) {
      if (!RunOne(session, *sql, printer)) return false;
    }
  }
  // Text left after the last line, a statement without its closing ";", is still run, and its
  // outcome decides the result.
  if (auto sql = splitter.Finish()) return RunOne(session, *sql, printer);
  return true;
}

// Empty when HOME is unset or empty; the interactive session then neither reads nor writes a
// history file.
std::string HistoryPath() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::string(home) + "/" + kHistoryFile : std::string();
}

// Interactive: errors are shown and the session goes on; leaves at end of input, "\q",
// "quit" or "exit". Returns true when no statement failed.
bool RunInteractive(QuerySession& session, const Printer& printer, const std::string& where) {
  const std::string history = HistoryPath();
  using_history();
  if (!history.empty()) read_history(history.c_str());
  std::cout << "Connected to " << where << ". End statements with \";\"; \\q leaves.\n";
  StatementSplitter splitter;
  bool all_ok = true;
  for (;;) {
    // The continuation prompt shows that the splitter still holds an unfinished statement.
    char* raw = readline(splitter.Pending() ? "    ...> " : "telvo> ");
    if (!raw) break;
    std::string line(raw);
    // The line from readline is a malloc'd buffer, so it is copied first and then released with
    // free.
    std::free(raw);
    // Trailing spaces, tabs and semicolons are cut, so "quit;" and "exit  " compare as "quit" and
    // "exit"; for a line of only those characters find_last_not_of gives npos, npos + 1 wraps to
    // 0, and the word is empty.
    const std::string word = line.substr(0, line.find_last_not_of(" \t;") + 1);
    // Leave words count only between statements, so "quit" inside an unfinished statement is kept
    // as part of its text.
    if (!splitter.Pending() && (word == "\\q" || word == "quit" || word == "exit")) break;
    if (!line.empty()) add_history(line.c_str());
    // RunOne is placed before && so it always runs; with all_ok first, short-circuiting would skip
    // every statement after the first failure.
    if (auto sql = splitter.AddLine(line)) all_ok = RunOne(session, *sql, printer) && all_ok;
  }
  std::cout << "\n";
  if (!history.empty()) write_history(history.c_str());
  return all_ok;
}

// The password's text in the process's arguments is overwritten once it is read, so that
// it shows on the process list for as short a time as possible.
void HidePassword(int argc, char** argv) {
  // Both forms are masked: "--password VALUE" overwrites the next argument, and "--password=abc"
  // keeps its first 11 characters, the length of "--password=", and becomes "--password=***".
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--password" && i + 1 < argc) {
      std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
    } else if (arg.starts_with("--password=")) {
      std::memset(argv[i] + 11, '*', arg.size() - 11);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"telvo-query: runs SQL statements on a Telvo server and prints the results.\n"
               "Without STATEMENT and -f it reads a script from standard input, or asks for\n"
               "statements interactively on a terminal. Statements in scripts end with a\n"
               "line that ends with \";\"."};
  telvo::tools::SessionOptions options;
  options.user = "demo";
  options.password = "demo";
  options.database = "DEMO";
  std::string format_name, file, sql;
  std::vector<std::string> params;
  bool exec = false, quiet = false;
  int timeout_s = 60;
  app.add_option("-H,--host", options.host,
                 "server host name or address, or a list host[:port],... tried in order")->capture_default_str();
  app.add_option("-p,--port", options.port, "server port")->check(CLI::Range(1, 65535))->capture_default_str();
  app.add_option("-u,--user", options.user, "user id of the slots to use")->capture_default_str();
  // When --password is not given, CLI11 takes the value from the TELVO_PASSWORD environment
  // variable, and otherwise the "demo" default stays.
  app.add_option("--password", options.password,
                 "password (prefer the environment variable: arguments are visible to other users)")
      ->envname("TELVO_PASSWORD");
  app.add_option("-d,--database", options.database, "database alias (Property.ini)")->capture_default_str();
  app.add_option("-f,--file", file, "run the statements of FILE")->check(CLI::ExistingFile);
  app.add_option("--format", format_name, "output: table (default on a terminal), csv or tsv")
      ->check(CLI::IsMember({"table", "csv", "tsv"}));
  // Each --param takes one value, so a following STATEMENT is not swallowed as another parameter.
  app.add_option("--param", params, "NAME=VALUE: a value for :NAME in the statements (repeatable)")
      ->allow_extra_args(false);
  app.add_flag("--exec", exec, "run STATEMENT for its row count (what the first word does not tell)");
  app.add_flag("-q,--quiet", quiet, "no messages for statements without rows");
  app.add_option("--timeout", timeout_s, "seconds to wait for a reply")->check(CLI::Range(1, 86400))->capture_default_str();
  bool tls = false, tls_no_verify = false;
  std::string tls_ca, tls_server_name, tls_max_version = "1.2", tls_cert, tls_key;
  app.add_flag("--tls", tls, "encrypt the connection (the server's [TLS] Mode allow or require)");
  app.add_option("--tls-ca", tls_ca, "CA certificate file that signed the server's certificate");
  app.add_option("--tls-cert", tls_cert, "client certificate (PEM) for a server that asks for one");
  app.add_option("--tls-key", tls_key, "the client certificate's key (PEM; default: in --tls-cert)");
  app.add_flag("--tls-no-verify", tls_no_verify, "accept any server certificate (testing only)");
  app.add_option("--tls-server-name", tls_server_name, "name the server's certificate must carry (default: --host)");
  app.add_option("--tls-max-version", tls_max_version, "newest TLS version to offer")
      ->check(CLI::IsMember({"1.2", "1.3"}))
      ->capture_default_str();
  app.add_option("statement", sql, "one statement to run");
  try {
    // --help also ends parsing with an exception; app.exit prints the help or the error and
    // returns the matching exit code.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  // Masking waits until parsing has copied the password into options, because overwriting argv
  // before would lose the value.
  HidePassword(argc, argv);
  if (tls) {
    telvo::client::TTlsClientOptions tls_options;
    tls_options.verify_peer = !tls_no_verify;
    tls_options.ca_file = tls_ca;
    tls_options.server_name = tls_server_name;  // empty: each server's own host
    tls_options.cert_file = tls_cert;
    tls_options.key_file = tls_key;
    tls_options.max_version = tls_max_version;
    options.tls = tls_options;
  }

  // Split at the first "=", so the value may contain more: "id=a=b" gives name "id" and value
  // "a=b"; a missing "=" or an empty name such as "=x" is a usage error with exit code 2.
  for (const std::string& p : params) {
    const auto eq = p.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::cerr << "telvo-query: --param wants NAME=VALUE, not '" << p << "'\n";
      return 2;
    }
    options.params.emplace_back(p.substr(0, eq), p.substr(eq + 1));
  }
  // The Range check keeps timeout_s at 86400 or less, so the product is at most 86,400,000 and
  // fits in an int.
  options.timeout_ms = timeout_s * 1000;
  const bool terminal_out = ::isatty(STDOUT_FILENO) != 0;
  // Without --format, output is a table on a terminal and tab-separated when stdout is piped or
  // redirected.
  const OutputFormat format = format_name.empty()
                                  ? (terminal_out ? OutputFormat::kTable : OutputFormat::kTsv)
                                  : *telvo::tools::ParseOutputFormat(format_name);
  const Printer printer{format, quiet};
  // Gives the same exit code 2 as the other usage errors, before any connection is made.
  if (!sql.empty() && !file.empty()) {
    std::cerr << "telvo-query: give a STATEMENT or -f FILE, not both\n";
    return 2;
  }
  try {
    QuerySession session(options);
    if (!sql.empty()) {
      StatementSplitter splitter;  // a trailing ";" is welcome but not needed
      // AddLine yields a statement only when the line ends one; otherwise the command-line text is
      // run as given.
      const std::string text = splitter.AddLine(sql).value_or(sql);
      const bool ok = RunOne(session, text, printer,
                             exec ? std::optional(StatementKind::kExec) : std::nullopt);
      return ok ? 0 : 1;
    }
    if (!file.empty()) {
      std::ifstream in(file);
      return RunScript(session, in, printer) ? 0 : 1;
    }
    // Interactive mode needs a terminal on stdin; piped input is run as a script that stops at its
    // first failure.
    if (::isatty(STDIN_FILENO)) {
      const std::string where = options.host + ":" + std::to_string(options.port) + " (" +
                                options.database + ", " + options.user + ")";
      return RunInteractive(session, printer, where) ? 0 : 1;
    }
    return RunScript(session, std::cin, printer) ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "telvo-query: " << e.what() << std::endl;
    return 1;
  }
}
