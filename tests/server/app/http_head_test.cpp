// The status endpoint's reading of request heads: where a head ends, which request lines
// it takes and which it refuses.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "server/app/http_head.h"

namespace telvo::server {
namespace {

// head_length is the byte count up to and including the empty line that ends the head.
struct HeadCase {
  const char* name;
  std::string received;
  std::size_t head_length;  // npos: incomplete
  bool parses;
  std::string method, path;
};
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

constexpr auto kNone = std::string::npos;
// Crlf: the request line takes 23 bytes, "Host: a" with its line end takes 9 and the empty line
// takes 2, giving 34. Bare line feeds count one byte each, so BareLf ends at 20 + 1 = 21.
const HeadCase kHeadCases[] = {
    {"Crlf", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", 34, true, "GET", "/metrics"},
    {"BareLf", "GET /slots HTTP/1.0\n\n", 21, true, "GET", "/slots"},
    {"QueryDropped", "HEAD /slots?x=1 HTTP/1.1\r\n\r\n", 28, true, "HEAD", "/slots"},
    {"BodyAfterHead", "GET / HTTP/1.1\r\n\r\nrest", 18, true, "GET", "/"},
    {"OneHeaderLineAtATime", "GET /metrics HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\n", kNone, false, "", ""},
    {"RequestLineOnly", "GET /metrics HTTP/1.1\r\n", kNone, false, "", ""},
    {"NoVersion", "GET /metrics\r\n\r\n", 16, false, "", ""},
    {"AbsoluteTarget", "GET http://h/metrics HTTP/1.1\r\n\r\n", 33, false, "", ""},
    {"LowerCaseVersion", "GET / http/1.1\r\n\r\n", 18, false, "", ""},
    {"SpaceInMethod", "G T / HTTP/1.1\r\n\r\n", 18, false, "", ""},
    {"Binary", std::string("\x16\x03\x01\x00\n\n", 6), 6, false, "", ""},
};

class HttpHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(HttpHeadTest, FindsTheEndAndReadsTheRequestLine) {
  const HeadCase& c = GetParam();
  const std::size_t length = HttpHeadLength(c.received);
  ASSERT_EQ(length, c.head_length);
  // An unfinished head stops here. The refused cases still report where their head ends, because
  // finding the end and reading the request line are separate steps.
  if (length == kNone) return;
  // Only the head goes to the parser, so bytes after it, such as "rest", never reach the request
  // line.
  const auto line = ParseHttpRequestLine(std::string_view(c.received).substr(0, length));
  ASSERT_EQ(line.has_value(), c.parses);
  if (!line) return;
  EXPECT_EQ(line->method, c.method);
  EXPECT_EQ(line->path, c.path);
}

INSTANTIATE_TEST_SUITE_P(Heads, HttpHeadTest, ::testing::ValuesIn(kHeadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpAnswerTest, ClosesAndCountsTheBodyEvenWithoutIt) {
  // With true as the last argument the body is left out, yet Content-Length still gives its 3
  // bytes.
  EXPECT_EQ(HttpAnswer(200, "text/plain", "abc", true),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n"
            "Connection: close\r\n\r\n");
  EXPECT_EQ(HttpAnswer(404, "text/plain", "x"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 1\r\n"
            "Connection: close\r\n\r\nx");
}

}  // namespace
}  // namespace telvo::server
