// A TCP port on 127.0.0.1 that nothing listens on, for servers that tests start.
#pragma once

namespace telvo::test {

// Binds port 0 on 127.0.0.1, reads the port the system chose and releases it. Another
// process may take it before the caller binds it, so starters retry on a bind failure.
// Thread-safe. Throws telvo::Exception when no socket can be bound.
int FreePort();

}  // namespace telvo::test
