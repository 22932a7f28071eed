// Reader of Server.ini. Sections and keys are matched without regard to case; ';' or '#'
// at the start of a line begin a comment (values may contain them, paths often do).
#include "server/engine/core/server_settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "protocol/errors.h"

namespace telvo::server {
namespace {

// Strips leading, then trailing whitespace; the unsigned char cast keeps std::isspace defined for
// bytes above 127, and base() of the reverse match points just past the last non-space character,
// so an all-space string ends empty.
std::string Trim(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// Section names and option keys go through this before they are compared, so "[options]" and
// "checkPassword" match "OPTIONS" and "CHECKPASSWORD"; values keep their case.
std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// [Options] Listen=: comma-separated numeric IPv4 or IPv6 addresses, each at most once.
// Names are refused: what a name resolves to can change under a running server.
template <typename Fail>
std::vector<std::string> ListenAddresses(const std::string& value, Fail fail) {
  const std::string example = " (for example Listen=127.0.0.1,::1)";
  std::vector<std::string> addresses;
  std::size_t from = 0;
  for (;;) {
    const std::size_t comma = value.find(',', from);
    std::string entry = Trim(value.substr(from, comma == std::string::npos ? comma : comma - from));
    std::string bare = entry;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    in_addr v4{};
    in6_addr v6{};
    const bool is_v4 = entry == bare && ::inet_pton(AF_INET, bare.c_str(), &v4) == 1;
    const bool is_v6 = !is_v4 && ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1;
    // The fail from Parse throws, so an empty entry (from "a,,b" or a trailing comma) stops here
    // with its own message rather than the general one below.
    if (entry.empty()) fail("Listen=" + value + " has an empty address" + example);
    if (!is_v4 && !is_v6) {
      fail("Listen=" + value + ": '" + entry + "' is not an IPv4 or IPv6 address" + example);
    }
    // Each address is stored as inet_ntop writes it, so different spellings compare equal: "::1",
    // "[::1]" and "0:0:0:0:0:0:0:1" all become "::1", and a second of them is refused.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(is_v4 ? AF_INET : AF_INET6, is_v4 ? static_cast<const void*>(&v4) : &v6, text,
                sizeof text);
    if (std::find(addresses.begin(), addresses.end(), text) != addresses.end()) {
      fail("Listen=" + value + " names " + entry + " twice");
    }
    addresses.emplace_back(text);
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return addresses;
}

}  // namespace

// Reads the text line by line, carrying the current section from header to header; the first
// problem throws EConfigError naming file and line. A key repeated in [Options], [Status] or [TLS]
// keeps its last value.
TServerSettings TServerSettings::Parse(const std::string& text, const std::string& file_name) {
  TServerSettings s;
  std::istringstream in(text);
  std::string line, section;
  // Counts from 1 and is captured by reference in fail, so each message names the line being read.
  int number = 0;
  auto fail = [&](const std::string& why) {
    throw EConfigError(file_name + " line " + std::to_string(number) + ": " + why);
  };
  while (std::getline(in, line)) {
    ++number;
    // getline leaves the '\r' of CRLF files; dropping it keeps it out of values and lets a header
    // end in ']'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = Trim(line);
    // Only a line whose first non-blank character is ';' or '#' is a comment, so
    // "CAFile=certs;a.pem" keeps its whole value.
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      if (t.back() != ']') fail("section header without ']': " + t);
      // "[ Virtual Roots ]" becomes "VIRTUAL ROOTS"; "[]" gives an empty section, so keys after it
      // fail as outside a section.
      section = Upper(Trim(t.substr(1, t.size() - 2)));
      continue;
    }
    // Split at the first '=', so a value may itself contain '='.
    const auto eq = t.find('=');
    if (eq == std::string::npos) fail("expected key=value: " + t);
    const std::string key = Trim(t.substr(0, eq));
    const std::string value = Trim(t.substr(eq + 1));
    if (key.empty()) fail("empty key: " + t);
    // Keys here keep their case, and repeated keys are all kept, in file order.
    if (section == "VIRTUAL ROOTS") {
      s.virtual_roots.emplace_back(key, value);
    } else if (section == "OPTIONS") {
      const std::string k = Upper(key);
      // A whole number within [low, high]; anything else names the key and the range.
      auto number_value = [&](long long low, long long high) {
        long long v = 0;
        try {
          std::size_t used = 0;
          // stoll throws for empty or non-numeric text and for numbers beyond long long; the used
          // check refuses trailing text too, so "10s" and "0x10" (read as 0 with three characters
          // left) fail.
          v = std::stoll(value, &used);
          if (used != value.size()) throw std::invalid_argument(value);
        } catch (const std::exception&) {
          fail("'" + value + "' is not a valid integer value for " + key);
        }
        // The message uses the key as written: AuthFailureDelay=70000 gives
        // "AuthFailureDelay=70000 is out of range (0 to 60000)".
        if (v < low || v > high) {
          fail(key + "=" + value + " is out of range (" + std::to_string(low) + " to " +
               std::to_string(high) + ")");
        }
        return v;
      };
      // Every int_value bound is at most this value, so with a 32-bit int the cast in int_value
      // keeps each checked value; the two byte limits reach 1<<40 and so go through number_value
      // into long long fields.
      constexpr long long kIntMax = 2147483647;
      auto int_value = [&](long long low, long long high) {
        return static_cast<int>(number_value(low, high));
      };
      // Only 0 or 1 passes; 1 turns the password check on.
      if (k == "CHECKPASSWORD") s.check_password = number_value(0, 1) != 0;
      else if (k == "FIRSTFRAMETIMEOUT") s.first_frame_timeout_ms = int_value(1, kIntMax);
      else if (k == "AUTHFAILUREDELAY") s.auth_failure_delay_ms = int_value(0, 60000);
      else if (k == "AUTHFAILURELIMIT") s.auth_failure_limit = int_value(0, kIntMax);
      else if (k == "AUTHFAILUREWINDOW") s.auth_failure_window_s = int_value(1, 86400);
      else if (k == "AUTHLOCKOUT") s.auth_lockout_s = int_value(0, 86400 * 365);
      else if (k == "AUTHFAILUREUSERLIMIT") s.auth_failure_user_limit = int_value(0, 1000);
      else if (k == "MAXREQUESTBYTES") s.max_request_bytes = number_value(1024, 1LL << 40);
      else if (k == "MAXPARAMS") s.max_params = int_value(0, kIntMax);
      else if (k == "IDLETIMEOUT") s.idle_timeout_s = int_value(0, 86400 * 365);
      else if (k == "IDLEINTRANSACTIONTIMEOUT") s.idle_in_transaction_timeout_s = int_value(0, 86400 * 365);
      else if (k == "QUEUETIMEOUT") s.queue_timeout_s = int_value(0, 86400 * 365);
      else if (k == "MAXCLIENTS") s.max_clients = int_value(1, 1000000);
      else if (k == "SENDTIMEOUT") s.send_timeout_s = int_value(0, 2000000);
      else if (k == "MAXVALUEBYTES") s.max_value_bytes = number_value(1024, 1LL << 40);
      else if (k == "LOGKEEP") s.log_keep = int_value(0, 100);
      else if (k == "STATEMENTCACHE") s.statement_cache = int_value(0, 100000);
      else if (k == "LISTEN") s.listen_addresses = ListenAddresses(value, fail);
      else fail("unknown option " + key);
    } else if (section == "STATUS") {
      const std::string k = Upper(key);
      if (k == "MAXCLIENTS" || k == "HEADERTIMEOUT") {
        const bool clients = k == "MAXCLIENTS";
        const long long high = clients ? 100000 : 3600;
        // At most six digits and no sign or space, so stoll can neither overflow nor throw; for
        // MaxClients, "0", "-5" and "100001" all fail with the same message.
        const bool digits = !value.empty() && value.size() <= 6 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        const long long v = digits ? std::stoll(value) : 0;
        if (!digits || v < 1 || v > high) {
          fail(key + "=" + value + " is not a whole number from 1 to " + std::to_string(high));
        }
        (clients ? s.status_max_clients : s.status_header_timeout_s) = static_cast<int>(v);
        continue;
      }
      if (k != "LISTEN") fail("unknown option " + key + " in [Status] (Listen, MaxClients, HeaderTimeout)");
      // The last ':' splits host from port, so an IPv6 host keeps its colons: "[::1]:9187" gives
      // host "::1" once the brackets go, and port 9187. Without ':' both stay empty and fail
      // below.
      const auto colon = value.rfind(':');
      std::string host = colon == std::string::npos ? std::string() : value.substr(0, colon);
      const std::string port = colon == std::string::npos ? std::string() : value.substr(colon + 1);
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
      const bool digits = !port.empty() && port.size() <= 5 &&
                          std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); });
      // Five digits at most keep stoi in range; port 0 passes. The host is checked only for being
      // non-empty.
      if (host.empty() || !digits || std::stoi(port) > 65535) {
        fail("Listen=" + value + " is not host:port (for example 127.0.0.1:9187)");
      }
      s.status_host = host;
      s.status_port = std::stoi(port);
    } else if (section == "TLS") {
      const std::string k = Upper(key);
      if (k == "MODE") {
        try {
          // Errors from ParseTlsMode are rethrown through fail so they carry the file and line;
          // MinVersion does the same.
          s.tls.mode = ParseTlsMode(value);
        } catch (const std::exception& e) {
          fail(e.what());
        }
      } else if (k == "CERTFILE") {
        // Paths are kept as written; Load turns relative ones into paths under the settings
        // folder.
        s.tls.cert_file = value;
      } else if (k == "KEYFILE") {
        s.tls.key_file = value;
      } else if (k == "CAFILE") {
        s.tls.ca_file = value;
      } else if (k == "MINVERSION") {
        try {
          s.tls.min_version = ParseTlsVersion(value);
        } catch (const std::exception& e) {
          fail(e.what());
        }
      } else {
        fail("unknown TLS key " + key + " (Mode, CertFile, KeyFile, CAFile, MinVersion)");
      }
    } else if (section.empty()) {
      // Only keys before any header are refused; keys under a section this reader does not handle
      // pass untouched.
      fail("key outside a section: " + t);
    }
    // Keys of other sections are left for other readers.
  }
  return s;
}

TServerSettings TServerSettings::Load(const std::filesystem::path& dir) {
  const auto path = dir / kFileName;
  // Binary mode passes the bytes to Parse unchanged; Parse removes CR endings itself.
  std::ifstream in(path, std::ios::binary);
  // Any failure to open, not only a missing file, yields the defaults.
  if (!in) return TServerSettings{};
  std::stringstream buf;
  buf << in.rdbuf();
  TServerSettings settings = Parse(buf.str(), path.string());
  // Relative TLS paths are resolved against dir, so "certs/server.pem" with dir "/etc/telvo"
  // becomes "/etc/telvo/certs/server.pem"; empty and absolute paths are left alone.
  for (std::string* file : {&settings.tls.cert_file, &settings.tls.key_file, &settings.tls.ca_file}) {
    if (!file->empty() && std::filesystem::path(*file).is_relative()) *file = (dir / *file).string();
  }
  return settings;
}

}  // namespace telvo::server
