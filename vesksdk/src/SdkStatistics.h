#pragma once

// The host's statistics record read from the service's statistics text.

#include <string>

#include "vesksdk/include/VeskSDK.h"

namespace VeskSDK {

// Fills the people and content lists from "people" and "content" (a part the
// text lacks gives empty lists, a single object a list of one; an element's
// missing key an empty text or 0)
// and the network figures from "networkInfo" (a figure the text lacks keeps
// its value). Text that is not JSON reads as an empty object. Pure.
void readStatistics(const std::string& text, SDKStatistics* stats);

}  // namespace VeskSDK
