#include "telvo/telvo_export.h"
// The root of Telvo's object model: the common base of event senders and components on
// both sides of the wire (the Sender of every event). Carries only a virtual destructor.
#pragma once

namespace telvo {

class TELVO_EXPORT TObject {
 public:
  virtual ~TObject() = default;
};

}  // namespace telvo
