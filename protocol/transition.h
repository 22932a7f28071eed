// Temporary: keeps unqualified protocol names resolving in code not yet in its subsystem's
// namespace. Deleted once server and client code live in telvo::server and telvo::client.
#pragma once

namespace telvo::protocol {}
namespace telvo {
using namespace protocol;
}
