// Temporary: keeps unqualified protocol names resolving in code that does not yet name
// them through telvo::protocol. A target compiled with TELVO_NO_TRANSITION proves it needs
// none of this; the header goes once every target does.
#pragma once

namespace telvo::protocol {}
#ifndef TELVO_NO_TRANSITION
namespace telvo {
using namespace protocol;
}
#endif
