// The desktop mode of telvo-server: the Qt application around the console window.
#pragma once

#include "server/engine/core/start_options.h"

namespace telvo::server {

// Runs the console until "E&xit". Returns the process exit status: 0 after a clean stop,
// 1 when another server holds the configuration folder (the second instance ends at once,
// with one line on stderr) or the configuration cannot be read (shown in a message box).
// Call from the program's main thread, once.
int RunDesktop(int argc, char** argv, const TStartOptions& options);

}  // namespace telvo::server
