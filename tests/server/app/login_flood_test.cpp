// Password guessers against the headless server over real TCP: one address trying
// thousands of user names cannot flood the log away, and guessers hopping over many
// addresses of 127.0.0.0/8 lock the user name out for new addresses only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "protocol/errors.h"
#include "protocol/frame_decoder.h"
#include "protocol/request.h"
#include "protocol/wire.h"
#include "server/net/unique_fd.h"
#include "tests/harness/telvo_server_process.h"
#include "tests/support/temp_dir.h"
#include "tools/raw_client.h"

namespace telvo::test {
namespace {

constexpr int kReplyTimeoutMs = 10000;

// A login from source (an address of 127.0.0.0/8, bound before the connect) followed by
// "select 1": the first reply frame, which is the refusal or the query's column count.
std::string LoginFrom(const std::string& source, int port, const std::string& user,
                      const std::string& password) {
  server::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) throw Exception(std::string("socket: ") + std::strerror(errno));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    throw Exception("connect from " + source + ": " + std::strerror(errno));
  }
  const std::string bytes =
      protocol::MakeFrame(protocol::WriteRequest(protocol::Request::Connect(user, password, "DEMO"))) +
      protocol::MakeFrame("OPEN;;;0;\nselect 1");
  if (::send(fd.Get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    throw Exception("send from " + source + ": " + std::strerror(errno));
  }
  protocol::FrameDecoder frames;
  std::string plain;
  while (!frames.Next(plain)) {
    pollfd p{fd.Get(), POLLIN, 0};
    if (::poll(&p, 1, kReplyTimeoutMs) <= 0) throw Exception("no reply from the server");
    const ssize_t n = ::recv(fd.Get(), frames.Room(4096), 4096, 0);
    if (n <= 0) throw Exception("the server closed without a reply");
    frames.Commit(n);
  }
  return plain;
}

class LoginFloodTest : public ::testing::Test {
 protected:
  void Start(const std::string& options) {
    WriteDemoConfig(dir_.Path(), 2, 5);
    WriteFile(dir_ / "Server.ini", "[Options]\n" + options);
    server_ = std::make_unique<TelvoServerProcess>(dir_.Path());
    server_->Start({"--quiet"});
  }
  std::string LogText(const std::string& name = "TelvoSvr.log") {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The log line holding text, waited for (bounded): the server writes it from another
  // thread and a file gives no notice, so it is looked at again every few milliseconds.
  std::string AwaitLogLine(const std::string& text) {
    for (int waited = 0; waited < kReplyTimeoutMs; waited += 5) {
      const std::string log = LogText();
      const auto at = log.find(text);
      if (at != std::string::npos) return log.substr(at, log.find('\n', at) - at);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
  }

  TempDir dir_{"loginflood"};
  std::unique_ptr<TelvoServerProcess> server_;
};

TEST_F(LoginFloodTest, ManyUserNamesFromOneAddressLeaveTheEarlyLogInPlace) {
  constexpr int kAttempts = 3000;
  Start("AuthFailureDelay=0\nAuthFailureLimit=5\nAuthLockout=600\n");
  for (int i = 0; i < kAttempts; ++i) {
    tools::RawClient c(server_->Port());
    c.Connect("user" + std::to_string(i), "guess", "DEMO");
    ASSERT_EQ(c.ReadFrame(), protocol::kDatabaseNotValid) << "attempt " << i;
  }
  ASSERT_EQ(server_->Stop(), 0);  // the pending summary is written at shutdown

  EXPECT_FALSE(std::filesystem::exists(dir_ / "TelvoSvr.log.2")) << "rotated more than once";
  const std::string log = LogText();
  EXPECT_NE(log.find("[Start]"), std::string::npos);
  EXPECT_NE(log.find("Login refused for user 'user0' on alias 'DEMO' from 127.0.0.1: no slot serves this alias and user"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Address 127.0.0.1 locked out for 600 s after 5 failed logins"),
            std::string::npos) << log;
  // Every attempt is accounted for: in full or in the summary.
  std::size_t full = 0;
  for (std::size_t at = log.find("Login refused for user"); at != std::string::npos;
       at = log.find("Login refused for user", at + 1)) {
    ++full;
  }
  std::smatch m;
  const std::regex summary(R"(\.\.\. and (\d+) more refused logins from 127\.0\.0\.1 \((more than )?(\d+) user names\))");
  ASSERT_TRUE(std::regex_search(log, m, summary)) << log;
  EXPECT_EQ(std::stoll(m[1]) + static_cast<long long>(full), kAttempts);
  EXPECT_LE(full, 30u);
}

TEST_F(LoginFloodTest, AddressHoppingGuessersLockTheUserOutButNotItsUsualAddress) {
  constexpr int kUserLimit = 20;
  constexpr int kHoppingAddresses = 50;
  Start("AuthFailureDelay=0\nAuthFailureLimit=10\nAuthFailureUserLimit=" + std::to_string(kUserLimit) +
        "\nAuthLockout=600\n");
  const std::string open_reply = LoginFrom("127.0.0.1", server_->Port(), "u", "p");
  ASSERT_NE(open_reply, protocol::kDatabaseNotValid);  // the user's usual address

  // Guesses spread over the addresses, a few from each: no address reaches its own limit.
  for (int i = 0; i < kUserLimit; ++i) {
    const std::string source = "127.0.1." + std::to_string(1 + i % kHoppingAddresses);
    ASSERT_EQ(LoginFrom(source, server_->Port(), "u", "guess" + std::to_string(i)),
              protocol::kDatabaseNotValid);
  }
  const std::string locked = AwaitLogLine("User 'u' locked out for 600 s after ");
  EXPECT_NE(locked.find(std::to_string(kUserLimit) + " failed logins from " +
                        std::to_string(kUserLimit) + " addresses"),
            std::string::npos) << locked;

  // The right password from an address the user never logged in from: refused alike.
  EXPECT_EQ(LoginFrom("127.0.2.1", server_->Port(), "u", "p"), protocol::kDatabaseNotValid);
  // Further guessers as before.
  for (int i = 0; i < kHoppingAddresses; ++i) {
    EXPECT_EQ(LoginFrom("127.0.1." + std::to_string(1 + i), server_->Port(), "u", "p"),
              protocol::kDatabaseNotValid);
  }
  // The user's usual address still logs in and is served.
  EXPECT_EQ(LoginFrom("127.0.0.1", server_->Port(), "u", "p"), open_reply);
  EXPECT_NE(AwaitLogLine("from 127.0.2.1: the user is locked out after repeated failed logins"), "");
  const std::string log = LogText();
  EXPECT_EQ(log.find("User 'u' locked out"), log.rfind("User 'u' locked out")) << "logged twice";
}

}  // namespace
}  // namespace telvo::test
