// The progress window of a file transfer, free of any toolkit: TfrmFTP keeps what the window
// shows (caption, bar, labels, an information pane) and updates it from the FTP client's
// events; a view made by the installed factory draws it (a line on stderr by default, a Qt
// dialog from the optional Qt adapters, or nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include "telvo/telvo_export.h"

namespace telvo::client {

// Texts of the window, as its users have always seen them.
inline constexpr std::string_view sFtpFormCaption = "Connecting....";
inline constexpr std::string_view sFtpLocalCaption = "로컬파일:";
inline constexpr std::string_view sFtpRemoteCaption = "서버파일:";
inline constexpr std::string_view sFtpSizeCaption = "파일크기:";
inline constexpr std::string_view sFtpElapseCaption = "경과시간:";
inline constexpr std::string_view sFtpErrorCaption = "에러";
inline constexpr std::string_view sFtpFormCreateError = "FTP Form 생성 에러!";

// Everything the window shows. The bar runs from 0 to progress_max.
struct TFtpFormState {
  std::string caption{sFtpFormCaption};
  std::int64_t progress_max = 100;
  std::int64_t progress_position = 0;
  std::string local;                       // labLocal
  std::string remote;                      // labRemote
  std::string file_size = "0 Bytes";       // labFileSize
  std::string elapse = "00m00s00ms";       // labElapse
  std::deque<std::string> info;            // the information pane, newest last, bounded
  bool visible = false;
  bool transferring = false;               // a get or put is moving bytes
};

// What changed since the view last saw the state.
enum class TFtpFormChange { fcShown, fcCaption, fcLabels, fcProgress, fcInfo };

// Draws a TfrmFTP. Called on the thread that runs the transfer, after each change; views that
// belong to another thread copy what they need. Must not throw.
class TELVO_EXPORT TFtpFormView {
 public:
  virtual ~TFtpFormView() = default;
  virtual void Update(const TFtpFormState& state, TFtpFormChange change) = 0;
};

// Makes the view of a new window; nullptr means a window nobody sees. A factory that throws
// is a window that cannot be created ("FTP Form 생성 에러!"). Installing is thread-safe;
// returns the previous factory; an empty factory restores the default (stderr).
using TFtpFormViewFactory = std::function<std::unique_ptr<TFtpFormView>()>;
TELVO_EXPORT TFtpFormViewFactory SetFtpFormViewFactory(TFtpFormViewFactory factory);
TELVO_EXPORT std::unique_ptr<TFtpFormView> MakeFtpFormView();

// The default view: one line of progress (file, bytes, percent, elapsed) on stderr,
// rewritten in place on a terminal and written at most once a second otherwise.
TELVO_EXPORT std::unique_ptr<TFtpFormView> MakeStderrFtpFormView();

// "%2dm%2ds%3dms" of a duration, the elapsed-time label's format.
TELVO_EXPORT std::string FormatElapsed(std::chrono::milliseconds elapsed);

// The window. Owns its view; lives on the transfer's thread; not thread-safe.
class TELVO_EXPORT TfrmFTP {
 public:
  static constexpr int kWidth = 440;
  static constexpr int kHeight = 260;
  static constexpr std::size_t kInfoLines = 200;
  // Progress repaints closer together than this are merged (the last one always shows).
  static constexpr std::chrono::milliseconds kRepaintInterval{50};

  explicit TfrmFTP(std::unique_ptr<TFtpFormView> view);
  TfrmFTP(const TfrmFTP&) = delete;
  TfrmFTP& operator=(const TfrmFTP&) = delete;

  void Show();
  int Width() const { return kWidth; }
  int Height() const { return kHeight; }
  const TFtpFormState& State() const { return state_; }

  // A get or put begins: remembers the start time; labLocal shows the local name,
  // labRemote the remote name after its last "/" or backslash.
  void StartTransfer(std::string_view local, std::string_view remote);
  // The size of the coming transfer is known (the local file's, or the server's answer to
  // "SIZE"): bar maximum and "N Bytes".
  void SetExpectedSize(std::int64_t size);
  // A "150" reply named the size of a download: "0 / N Bytes", bar back to 0.
  void SetAnnouncedSize(std::int64_t size);
  // A new attempt starts from an empty bar.
  void ResetProgress();

  // The FTP client's events.
  void FtpClient1Command(std::string_view command);
  void FtpClient1Display(std::string_view line);
  // Only called while a get or put runs and its size is known.
  void FtpClient1Progress(std::int64_t position);
  void FtpClient1RequestDone(int status_code);
  void FtpClient1SessionConnected(int error);
  void FtpClient1SessionClosed(int error);

 private:
  void Changed(TFtpFormChange change);

  TFtpFormState state_;
  std::unique_ptr<TFtpFormView> view_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_repaint_{};
};

}  // namespace telvo::client
