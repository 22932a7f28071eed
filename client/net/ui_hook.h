// The library's few user-interface moments (message boxes, the screen cursor shape while a
// statement runs, the about window, exceptions nobody caught) go through replaceable
// procedures, so that a console, a GUI or a test decides what they look like.
// Installing and calling are safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include "telvo/telvo_export.h"

namespace telvo::client {

enum class TMsgIcon { miNone, miInformation, miWarning, miError };
enum class TCursorShape { crDefault, crHourGlass, crSQLWait };

// Shows a message and returns when the user has dismissed it. Default: writes
// "caption: text" to stderr.
using TMessageBoxProc =
    std::function<void(std::string_view text, std::string_view caption, TMsgIcon icon)>;
TELVO_EXPORT TMessageBoxProc SetMessageBoxProc(TMessageBoxProc proc);
TELVO_EXPORT void ShowMessageBox(std::string_view text, std::string_view caption, TMsgIcon icon);

// The application's title (caption of some message boxes). Default "Telvo".
TELVO_EXPORT void SetApplicationTitle(std::string title);
TELVO_EXPORT std::string ApplicationTitle();

// Screen cursor shape; returns the previous shape. Default: only remembered.
using TScreenCursorProc = std::function<void(TCursorShape shape)>;
TELVO_EXPORT TScreenCursorProc SetScreenCursorProc(TScreenCursorProc proc);
TELVO_EXPORT TCursorShape SetScreenCursor(TCursorShape shape);
TELVO_EXPORT TCursorShape ScreenCursor();

// Shows (true) or hides (false) the about window. Default: nothing.
using TAboutProc = std::function<void(bool show)>;
TELVO_EXPORT TAboutProc SetAboutProc(TAboutProc proc);
TELVO_EXPORT void ShowAbout(bool show);

// An exception that reached an event boundary (a stream's destructor). Default: stderr.
using TExceptionProc = std::function<void(std::string_view message)>;
TELVO_EXPORT TExceptionProc SetExceptionProc(TExceptionProc proc);
TELVO_EXPORT void HandleException(std::string_view message);

// Restores the screen cursor shape it replaced when it goes out of scope.
class TELVO_EXPORT TScreenCursorGuard {
 public:
  explicit TScreenCursorGuard(TCursorShape shape) : saved_(SetScreenCursor(shape)) {}
  ~TScreenCursorGuard() { SetScreenCursor(saved_); }
  TScreenCursorGuard(const TScreenCursorGuard&) = delete;
  TScreenCursorGuard& operator=(const TScreenCursorGuard&) = delete;

 private:
  TCursorShape saved_;
};

}  // namespace telvo::client
