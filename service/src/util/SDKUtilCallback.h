#pragma once

// The process-wide holder of the service's upload requests: code outside the
// service's objects (the crash handler, the log writer) asks through it for a
// log or a dump to be uploaded.

#include <string>

namespace KZSERVICE {

class SDKUtilCallback {
 public:
  virtual bool uploadLog(const std::string& path) = 0;
  virtual bool uploadDump(const std::string& path) = 0;

 protected:
  ~SDKUtilCallback() = default;
};

// The holder. Any thread; a caller keeps no copy beyond its call.
void setSDKUtilCallback(SDKUtilCallback* callback);
SDKUtilCallback* getSDKUtilCallback();

}  // namespace KZSERVICE
