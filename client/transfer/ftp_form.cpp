// The progress window's state machine and its default view. The texts follow the window
// users know; the view factory is a process-wide hook so that an application picks once how
// transfers look (terminal line, Qt dialog, nothing).
#include "client/transfer/ftp_form.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <utility>

namespace telvo::client {
namespace {

// Guards g_factory, which SetFtpFormViewFactory may replace on any thread while another thread
// makes a view; an empty g_factory selects the stderr view.
std::mutex g_factory_lock;
TFtpFormViewFactory g_factory;

class StderrFtpFormView final : public TFtpFormView {
 public:
  // Whether stderr is a terminal decides, for this view's whole life, between rewriting one line
  // in place and writing one line per update.
  StderrFtpFormView() : terminal_(::isatty(STDERR_FILENO) == 1) {}
  ~StderrFtpFormView() override {
    if (open_line_) std::cerr << std::endl;
  }

  void Update(const TFtpFormState& state, TFtpFormChange change) override {
    // Only progress changes of a shown window print, and only while bytes move; captions, labels
    // and the information pane never reach stderr.
    if (change != TFtpFormChange::fcProgress || !state.visible || !state.transferring) return;
    // A progress_max of 0 or below counts as done at once, since any position reaches it.
    const bool done = state.progress_position >= state.progress_max;
    const auto now = std::chrono::steady_clock::now();
    // The finished line prints once; repeated final reports are dropped.
    if (done && printed_done_) return;
    // Off a terminal, unfinished updates print at most once a second, but the very first always
    // prints; on a terminal every update that gets here prints.
    if (!done && !terminal_ && now - last_ < std::chrono::seconds(1) && printed_any_) return;
    last_ = now;
    printed_any_ = true;
    printed_done_ = done;
    // Example: position 512 of 2048 gives 51200 / 2048 = 25; a maximum of 0 gives 0 instead of
    // dividing by it.
    const std::int64_t percent =
        state.progress_max > 0 ? state.progress_position * 100 / state.progress_max : 0;
    std::string line = state.local + "  " + state.file_size + "  " + std::to_string(percent) +
                       "%  " + state.elapse;
    if (terminal_) {
      // The carriage return goes back to the line start and the erase-to-end-of-line escape clears
      // what is left of a longer earlier line; open_line_ makes the destructor end that line.
      std::cerr << '\r' << line << "\x1b[K" << std::flush;
      open_line_ = true;
    } else {
      std::cerr << line << std::endl;
    }
  }

 private:
  bool terminal_;
  bool open_line_ = false;
  bool printed_any_ = false;
  bool printed_done_ = false;
  std::chrono::steady_clock::time_point last_{};
};

// Both separators count: "dir\sub/a.txt" gives "a.txt", and a path ending in a separator gives an
// empty name.
std::string_view AfterLastSeparator(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace

TFtpFormViewFactory SetFtpFormViewFactory(TFtpFormViewFactory factory) {
  std::lock_guard guard(g_factory_lock);
  // The previous factory is returned so that a caller can put it back later.
  return std::exchange(g_factory, std::move(factory));
}

std::unique_ptr<TFtpFormView> MakeFtpFormView() {
  TFtpFormViewFactory factory;
  {
    std::lock_guard guard(g_factory_lock);
    // The factory is copied under the lock and called outside it, so a slow factory does not block
    // installers; a throwing factory's exception reaches the caller, and a nullptr result is a
    // valid view-less window.
    factory = g_factory;
  }
  return factory ? factory() : MakeStderrFtpFormView();
}

std::unique_ptr<TFtpFormView> MakeStderrFtpFormView() {
  return std::make_unique<StderrFtpFormView>();
}

std::string FormatElapsed(std::chrono::milliseconds elapsed) {
  // Negative durations show as zero. Example: 75250 ms gives 1 minute, 15 seconds and 250 ms,
  // printed " 1m15s250ms".
  const long long total = elapsed.count() < 0 ? 0 : elapsed.count();
  char text[48];
  std::snprintf(text, sizeof text, "%2lldm%2llds%3lldms", total / 60000, total / 1000 % 60,
                total % 1000);
  return text;
}

TfrmFTP::TfrmFTP(std::unique_ptr<TFtpFormView> view) : view_(std::move(view)) {}

void TfrmFTP::Changed(TFtpFormChange change) {
  // Without a view the state still changes, so State() stays current.
  if (view_) view_->Update(state_, change);
}

void TfrmFTP::Show() {
  state_.visible = true;
  Changed(TFtpFormChange::fcShown);
}

void TfrmFTP::StartTransfer(std::string_view local, std::string_view remote) {
  start_ = std::chrono::steady_clock::now();
  state_.local = std::string(local);
  state_.remote = std::string(AfterLastSeparator(remote));
  // Stays false until the first progress event, so the stderr view prints nothing between the
  // start and the first bytes.
  state_.transferring = false;
  Changed(TFtpFormChange::fcLabels);
}

void TfrmFTP::SetExpectedSize(std::int64_t size) {
  state_.progress_max = size;
  state_.file_size = std::to_string(size) + " Bytes";
  Changed(TFtpFormChange::fcLabels);
}

void TfrmFTP::SetAnnouncedSize(std::int64_t size) {
  state_.file_size = "0 / " + std::to_string(size) + " Bytes";
  // Unlike SetExpectedSize, this also empties the bar.
  state_.progress_position = 0;
  state_.progress_max = size;
  Changed(TFtpFormChange::fcLabels);
}

void TfrmFTP::ResetProgress() {
  state_.progress_position = 0;
  Changed(TFtpFormChange::fcProgress);
}

void TfrmFTP::FtpClient1Command(std::string_view command) {
  state_.caption = std::string(command);
  Changed(TFtpFormChange::fcCaption);
}

void TfrmFTP::FtpClient1Display(std::string_view line) {
  state_.info.emplace_back(line);
  while (state_.info.size() > kInfoLines) state_.info.pop_front();
  Changed(TFtpFormChange::fcInfo);
}

void TfrmFTP::FtpClient1Progress(std::int64_t position) {
  const auto now = std::chrono::steady_clock::now();
  state_.transferring = true;
  state_.elapse =
      FormatElapsed(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_));
  state_.progress_position = position;
  state_.file_size =
      std::to_string(position) + " / " + std::to_string(state_.progress_max) + " Bytes";
  // The state is updated on every call, even when the repaint below is skipped, so State() always
  // shows the latest position.
  const std::int64_t percent = state_.progress_max > 0 ? position * 100 / state_.progress_max : 0;
  state_.caption = state_.local + " - " + std::to_string(percent) + "% 완료됨";
  // A transfer reports every buffer; painting each would cost more than the transfer.
  if (position < state_.progress_max && now - last_repaint_ < kRepaintInterval) return;
  // A report at or past the maximum always repaints, so the final position is never merged away.
  last_repaint_ = now;
  Changed(TFtpFormChange::fcProgress);
}

void TfrmFTP::FtpClient1RequestDone(int status_code) {
  state_.caption = "Done: " + std::to_string(status_code);
  Changed(TFtpFormChange::fcCaption);
}

void TfrmFTP::FtpClient1SessionConnected(int error) {
  state_.caption = "Session Connected: " + std::to_string(error);
  Changed(TFtpFormChange::fcCaption);
}

void TfrmFTP::FtpClient1SessionClosed(int error) {
  state_.caption = "Session Closed: " + std::to_string(error);
  Changed(TFtpFormChange::fcCaption);
}

}  // namespace telvo::client
