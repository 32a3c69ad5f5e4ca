#pragma once

// What a roster-driven session layout reports to the extended layout
// manager: receive-chain parameters, stream requests and the session's SDK
// layout (no roster request, no roll call). A plain value.

#include <vector>

#include "media_engine/include/StreamRequest.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

struct SessionLayoutResultEx {
  VideoRecvParamEx recvParam;
  std::vector<StreamRequest> streamRequests;
  SDKLayoutResult sdkResult;
};

}  // namespace KZSERVICE
