// Fuzz target: the replies the file transfer reads. Lines from an FTP server's control
// connection are assembled into replies (multi-line ones included) and the numbers in them
// read (227 passive port, 213 size); the same bytes read as a Telvo FILEINFO reply give
// the file's description or an ETelvoFtpException.
#include <string>

#include "client/transfer/ftp_reply.h"
#include "client/transfer/telvo_ver.h"
#include "fuzz/fuzz_input.h"

using namespace telvo;
using namespace telvo::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::AsText(data, size);
  TFtpReplyAssembler replies;
  for (std::string line : fuzz::SplitPieces(bytes, '\n')) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!replies.AddLine(line)) continue;
    TELVO_FUZZ_CHECK(replies.Code() >= 0 && replies.Code() <= 999);
    TELVO_FUZZ_CHECK(replies.Text().ends_with(line));
    const int port = PassivePortOfReply(replies.Text());
    TELVO_FUZZ_CHECK(port >= 0 && port <= 65535);
    TELVO_FUZZ_CHECK(SizeOfReply(replies.Text()) >= 0);
  }
  try {
    ParseFileInfoReply(bytes);
  } catch (const ETelvoFtpException&) {
  }
  return 0;
}
