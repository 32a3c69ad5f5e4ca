#pragma once

// The one text step of the unicast handler, shared with its fuzz target.

#include <string>

#include "kzplat/src/GenericMap.h"

namespace KZSERVICE {

// The host-bound message of a unicast text: its JSON members when the text
// is not empty and carries "inoutNotify"; false for anything else, which
// reaches no one.
inline bool readUnicastMessage(const std::string& text, KZPLAT::GenericMap& message) {
  if (text.empty()) return false;
  message = KZPLAT::jsonToGenericMap(text);
  return message.hasKey("inoutNotify");
}

}  // namespace KZSERVICE
