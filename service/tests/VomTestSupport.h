#pragma once

// Shared by the send-stream suites.

#include <set>
#include <string>
#include <vector>

#include "service/src/vom/SendStreamRecords.h"

namespace KZSERVICE {
namespace vomtest {

// The plain texts of the streams, in set order.
inline std::vector<std::string> streamTexts(const std::set<Stream>& streams) {
  std::vector<std::string> result;
  for (const Stream& s : streams) result.push_back(s.toString());
  return result;
}

}  // namespace vomtest
}  // namespace KZSERVICE
