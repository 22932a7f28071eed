// Fuzz target: the client's reading of replies. The input is the plain text of reply frames
// (separated by 0x1e): a status, then a result-set stream that the client's cursor reads
// into rows (headers, counted values, the end marker, overflowing values), and the same
// frames read as an output-parameter section and as a catalogue list. Malformed replies may
// only end in telvo::Exception; every row the cursor counts must be readable.
#include <functional>
#include <string>

#include "client/dataset/cursor.h"
#include "client/dataset/telvo_dataset.h"
#include "fuzz/fuzz_input.h"
#include "protocol/errors.h"
#include "protocol/result_set.h"

using namespace telvo;
using namespace telvo::client;
using protocol::ResultSetReader;

namespace {

// The dataset side of the cursor: frames from the input, nothing else.
class FrameLink final : public TCursorLink {
 public:
  explicit FrameLink(fuzz::FrameQueue& frames) : next_(frames.Source()) {}
  std::string ReceiveFrame(int) override { return next_(); }
  bool StopRequested() const override { return false; }
  int FetchState() const override { return state_; }
  void SetFetchState(int state) override { state_ = state; }
  TServerType LinkServerType() const override { return svNTServer; }
  bool KeepReaderSocket() const override { return true; }
  void ReleaseReaderSocket(int) override {}
  void WaitTerminate() override {}

 private:
  std::function<std::string()> next_;
  int state_ = kFetchHeader;
};

constexpr int kMaxColumns = 256;  // enough to reach every path; keeps a run fast

void ReadResultSet(const std::vector<std::string>& pieces) {
  const int columns = TTelvo::GetResult(pieces.front());
  if (columns <= 0 || columns > kMaxColumns) return;
  fuzz::FrameQueue frames(pieces.begin() + 1, pieces.end());
  FrameLink link(frames);
  TTelvoNECTORStream cursor(&link);
  cursor.SetCols(columns);
  cursor.SetFieldInf(true);
  for (int row = 0; row < cursor.RowCount(); ++row) {
    for (int column = 0; column < cursor.DescriptorCount(); ++column) cursor.GetFieldValue(column, row);
  }
}

// An output-parameter section (headers, one value each, the end marker) and a catalogue
// list (pairs of values up to "EOF"), as the dataset reads them.
void ReadSections(const std::vector<std::string>& pieces) {
  fuzz::FrameQueue frames(pieces.begin() + 1, pieces.end());
  ResultSetReader reader(frames.Source());
  reader.Begin(pieces.front());
  protocol::HeaderTokens header;
  std::string value;
  int headers = 0;
  while (headers < kMaxColumns && reader.NextHeader(header)) {
    ++headers;
    try {
      TTelvoNECTORStream::GetColumnType(header.type);
    } catch (const protocol::EConvertError&) {
    }
  }
  for (int k = 0; k < 4 * kMaxColumns; ++k) {
    if (reader.NextValue(value) != ResultSetReader::Item::kValue) break;
  }
  reader.NextEnd(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto pieces = fuzz::SplitPieces(fuzz::AsText(data, size));
  fuzz::Parse([&] { ReadResultSet(pieces); });
  fuzz::Parse([&] { ReadSections(pieces); });
  protocol::SplitStatus(pieces.front());
  return 0;
}
