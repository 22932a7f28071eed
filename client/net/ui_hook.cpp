// Default user-interface procedures and their replacement, under one lock.
#include "client/net/ui_hook.h"

#include <iostream>
#include <mutex>

namespace telvo::client {
namespace {

// Installed user-interface procedures, the cursor shape and the application title live in
// file-level variables under one mutex. Each Set...Proc call installs a procedure and returns the
// previous one, so a caller can put it back later. Each Show or Handle call copies the procedure
// under the lock, releases the lock, and then calls it. Without a procedure, messages and
// exceptions go to stderr and the about window does nothing.
std::mutex g_lock;
TMessageBoxProc g_message_box;
TScreenCursorProc g_screen_cursor;
TAboutProc g_about;
TExceptionProc g_exception;
TCursorShape g_shape = TCursorShape::crDefault;
std::string g_title = "Telvo";

// Returns the previous procedure, which may be empty, so installing an empty one brings back the
// default behaviour.
template <class Proc>
Proc Swap(Proc& slot, Proc proc) {
  std::lock_guard guard(g_lock);
  Proc previous = std::move(slot);
  slot = std::move(proc);
  return previous;
}

// Returns a copy so the procedure runs outside the lock: it may install another procedure without
// deadlocking on the non-recursive mutex.
template <class Proc>
Proc Get(const Proc& slot) {
  std::lock_guard guard(g_lock);
  return slot;
}

}  // namespace

TMessageBoxProc SetMessageBoxProc(TMessageBoxProc proc) { return Swap(g_message_box, std::move(proc)); }

void ShowMessageBox(std::string_view text, std::string_view caption, TMsgIcon icon) {
  if (auto proc = Get(g_message_box)) {
    proc(text, caption, icon);
    return;
  }
  std::cerr << caption << ": " << text << std::endl;
}

void SetApplicationTitle(std::string title) {
  std::lock_guard guard(g_lock);
  g_title = std::move(title);
}

std::string ApplicationTitle() {
  std::lock_guard guard(g_lock);
  return g_title;
}

TScreenCursorProc SetScreenCursorProc(TScreenCursorProc proc) {
  return Swap(g_screen_cursor, std::move(proc));
}

TCursorShape SetScreenCursor(TCursorShape shape) {
  TScreenCursorProc proc;
  TCursorShape previous;
  {
    std::lock_guard guard(g_lock);
    previous = g_shape;
    g_shape = shape;
    proc = g_screen_cursor;
  }
  // Calls the procedure only on a change: setting crHourGlass twice calls it once.
  if (proc && previous != shape) proc(shape);
  return previous;
}

TCursorShape ScreenCursor() {
  std::lock_guard guard(g_lock);
  return g_shape;
}

TAboutProc SetAboutProc(TAboutProc proc) { return Swap(g_about, std::move(proc)); }

void ShowAbout(bool show) {
  if (auto proc = Get(g_about)) proc(show);
}

TExceptionProc SetExceptionProc(TExceptionProc proc) { return Swap(g_exception, std::move(proc)); }

void HandleException(std::string_view message) {
  if (auto proc = Get(g_exception)) {
    proc(message);
    return;
  }
  std::cerr << "Exception: " << message << std::endl;
}

}  // namespace telvo::client
