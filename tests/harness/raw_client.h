// Test-side name of the raw protocol client (tools/raw_client.h).
#pragma once

#include "tools/raw_client.h"

namespace telvo::test {
using telvo::RawClient;
using telvo::RawColumn;
using telvo::RawResult;
}  // namespace telvo::test
