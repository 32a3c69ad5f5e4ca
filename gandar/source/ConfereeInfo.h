#pragma once

#include <cstdint>
#include <string>

namespace Gandar {

// The outcome of adding one party to a conference, handed to the host by
// pointer; the conference layer reads all five fields.
struct ConfereeInfo {
  std::string uri;
  bool isSuccess = false;
  // The status text of the answer that ended the exchange, or "SIG:408"
  // after a time-out.
  std::string reason = "STATE:200";
  // 0 a callee, 2 a surveillance client.
  int32_t mode = 0;
  bool isSur = false;
};

}  // namespace Gandar
