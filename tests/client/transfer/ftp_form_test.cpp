// The transfer window's texts after each FTP client event, the elapsed-time format, the
// merging of fast progress repaints, and the view factory hook.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/transfer/ftp_form.h"

namespace telvo::client {
namespace {

// Records every repaint the window asks for.
class RecordingView final : public TFtpFormView {
 public:
  // Keeps a pointer to the caller's vector without owning it, so the vector must outlive both the
  // view and the form that holds it.
  explicit RecordingView(std::vector<TFtpFormState>* seen) : seen_(seen) {}
  // Copies each state in the order the form sends them and ignores the change kind, so a test sees
  // only what a repaint would show.
  void Update(const TFtpFormState& state, TFtpFormChange) override { seen_->push_back(state); }

 private:
  std::vector<TFtpFormState>* seen_;
};

// One row per scenario: events drive a fresh form built without a view, and the other fields give
// the caption, the size text, the bar position and maximum, and the remote name expected
// afterwards.
struct FormCase {
  const char* name;
  std::function<void(TfrmFTP&)> events;
  const char* caption;
  const char* file_size;
  std::int64_t position;
  std::int64_t maximum;
  const char* remote;
};

class FormTexts : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTexts, AfterEvents) {
  const FormCase& c = GetParam();
  // With a null view, State() is the only way to read what the window would show.
  TfrmFTP form(nullptr);
  c.events(form);
  const TFtpFormState& s = form.State();
  EXPECT_EQ(s.caption, c.caption);
  EXPECT_EQ(s.file_size, c.file_size);
  EXPECT_EQ(s.progress_position, c.position);
  EXPECT_EQ(s.progress_max, c.maximum);
  EXPECT_EQ(s.remote, c.remote);
}

// The untouched form shows 0 Bytes against a maximum of 100. The remote name keeps only the last
// path part, whether split by '/' or '\', so "/pub/sub/a.bin" and "c:\dir\a.bin" both give
// "a.bin". In HalfWay, 617 of 1234 is 50%, which the caption puts after the local path.
const FormCase kCases[] = {
    {"Created", [](TfrmFTP&) {}, "Connecting....", "0 Bytes", 0, 100, ""},
    {"CommandLine", [](TfrmFTP& f) { f.FtpClient1Command("RETR /pub/a.bin"); },
     "RETR /pub/a.bin", "0 Bytes", 0, 100, ""},
    {"Announced",
     [](TfrmFTP& f) {
       f.StartTransfer("/tmp/a.bin", "/pub/sub/a.bin");
       // Announcing a size changes the size text and the maximum, but the caption keeps its
       // connecting text until progress arrives.
       f.SetAnnouncedSize(1234);
     },
     "Connecting....", "0 / 1234 Bytes", 0, 1234, "a.bin"},
    {"HalfWay",
     [](TfrmFTP& f) {
       f.StartTransfer("/tmp/a.bin", "c:\\dir\\a.bin");
       f.SetAnnouncedSize(1234);
       f.FtpClient1Progress(617);
     },
     "/tmp/a.bin - 50% 완료됨", "617 / 1234 Bytes", 617, 1234, "a.bin"},
    {"UploadSize",
     [](TfrmFTP& f) {
       // The expected size is set before StartTransfer and survives it, so 10 of 10 reads as 100%.
       f.SetExpectedSize(10);
       f.StartTransfer("up.txt", "up.txt");
       f.FtpClient1Progress(10);
     },
     "up.txt - 100% 완료됨", "10 / 10 Bytes", 10, 10, "up.txt"},
    {"RetryResets",
     [](TfrmFTP& f) {
       f.SetExpectedSize(100);
       f.FtpClient1Progress(40);
       // ResetProgress zeroes only the bar position. The caption and size text keep the last
       // progress figures, and the caption starts with an empty local name because no transfer was
       // started.
       f.ResetProgress();
     },
     " - 40% 완료됨", "40 / 100 Bytes", 0, 100, ""},
    {"Done", [](TfrmFTP& f) { f.FtpClient1RequestDone(226); }, "Done: 226", "0 Bytes", 0, 100, ""},
    {"Connected", [](TfrmFTP& f) { f.FtpClient1SessionConnected(0); }, "Session Connected: 0",
     "0 Bytes", 0, 100, ""},
    {"Closed", [](TfrmFTP& f) { f.FtpClient1SessionClosed(104); }, "Session Closed: 104",
     "0 Bytes", 0, 100, ""},
};

INSTANTIATE_TEST_SUITE_P(Events, FormTexts, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FtpForm, ElapsedFormat) {
  using std::chrono::milliseconds;
  // Minutes and seconds are padded to two characters and milliseconds to three. 61042 ms is 1 m, 1
  // s and 42 ms, and 754999 ms fills every field. A negative duration reads as zero.
  EXPECT_EQ(FormatElapsed(milliseconds(0)), " 0m 0s  0ms");
  EXPECT_EQ(FormatElapsed(milliseconds(61'042)), " 1m 1s 42ms");
  EXPECT_EQ(FormatElapsed(milliseconds(754'999)), "12m34s999ms");
  EXPECT_EQ(FormatElapsed(milliseconds(-5)), " 0m 0s  0ms");
}

TEST(FtpForm, DisplayLinesFillABoundedPane) {
  TfrmFTP form(nullptr);
  for (std::size_t i = 0; i < TfrmFTP::kInfoLines + 5; ++i) {
    form.FtpClient1Display("< 200 line " + std::to_string(i));
  }
  ASSERT_EQ(form.State().info.size(), TfrmFTP::kInfoLines);
  EXPECT_EQ(form.State().info.front(), "< 200 line 5");
  EXPECT_EQ(form.State().info.back(), "< 200 line " + std::to_string(TfrmFTP::kInfoLines + 4));
}

TEST(FtpForm, FastProgressIsMergedButTheEndAlwaysShows) {
  std::vector<TFtpFormState> seen;
  TfrmFTP form(std::make_unique<RecordingView>(&seen));
  form.Show();
  form.SetExpectedSize(1'000'000);
  // Clearing after Show and SetExpectedSize leaves only the repaints that progress caused.
  seen.clear();
  // Steps of 1000 from 1 give a thousand events, and none of them reaches the end. The separate
  // final event at 1,000,000 must still be painted, even though it follows the others at once.
  for (std::int64_t p = 1; p <= 1'000'000; p += 1000) form.FtpClient1Progress(p);
  form.FtpClient1Progress(1'000'000);
  ASSERT_FALSE(seen.empty());
  EXPECT_LT(seen.size(), 100u);  // a thousand events, a handful of repaints
  EXPECT_EQ(seen.back().progress_position, 1'000'000);
  EXPECT_EQ(seen.back().file_size, "1000000 / 1000000 Bytes");
  EXPECT_TRUE(seen.back().visible);
}

TEST(FtpForm, FactoryHookMakesTheViewsAndRestoresTheDefault) {
  std::vector<TFtpFormState> seen;
  // The previous factory is kept so the last step can put it back for later tests.
  auto previous = SetFtpFormViewFactory([&] { return std::make_unique<RecordingView>(&seen); });
  {
    TfrmFTP form(MakeFtpFormView());
    form.Show();
  }
  // Show inside the scope gives exactly one repaint, and destroying the form adds none.
  EXPECT_EQ(seen.size(), 1u);
  // An exception thrown by the factory passes through MakeFtpFormView to the caller.
  SetFtpFormViewFactory([]() -> std::unique_ptr<TFtpFormView> { throw std::runtime_error("no"); });
  EXPECT_THROW(MakeFtpFormView(), std::runtime_error);
  // A null factory falls back to the default, which still yields a view.
  SetFtpFormViewFactory(nullptr);
  EXPECT_NE(MakeFtpFormView(), nullptr);  // the stderr line
  SetFtpFormViewFactory(std::move(previous));
}

}  // namespace
}  // namespace telvo::client
