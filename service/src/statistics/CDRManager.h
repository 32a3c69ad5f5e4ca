#pragma once

// The call-record manager: queues call detail records and uploads them.
// Only its construction and the operations the service facade posts are
// here so far; the queue "cdr_manager", the database and the upload come
// with the call-record work.

#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;

class CDRManager {
 public:
  CDRManager(IKZServiceListener* listener, KZMessageProcessor* processor);
  virtual ~CDRManager();
  CDRManager(const CDRManager&) = delete;
  CDRManager& operator=(const CDRManager&) = delete;

  virtual void uploadCDR(std::shared_ptr<KZPLAT::GenericMap> record);
  // Tasks on "KZSRV_PROC".
  virtual void onUploadResult(bool success, int32_t code);
  virtual void networkStateChanged(const std::string& address, NetWorkType type);

 protected:
  IKZServiceListener* _listener;   // not owned
  KZMessageProcessor* _processor;  // not owned
};

}  // namespace KZSERVICE
