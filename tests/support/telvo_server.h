// The real server program for tests (see tests/harness/telvo_server_process.h).
#pragma once

#include "tests/harness/telvo_server_process.h"
