#pragma once

// The call-record manager: keeps finished call detail records in the
// call-record store until their upload succeeds and hands each to the
// service listener (through "kMsgInfoReport") for upload. Records live only
// as long as the manager: the store is a private temporary database.

#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

class CDREngine;
struct CDRParam;
class IKZServiceListener;
class KZMessageProcessor;

class CDRManager {
 public:
  // The listener is not used: records reach it through the processor. An
  // empty database name is the private temporary database; tests name a
  // file.
  CDRManager(IKZServiceListener* listener, KZMessageProcessor* processor,
             const std::string& databaseName = std::string());
  virtual ~CDRManager();
  CDRManager(const CDRManager&) = delete;
  CDRManager& operator=(const CDRManager&) = delete;

  // Any thread: each posts its handler onto "cdr_manager" and returns.
  virtual void uploadCDR(std::shared_ptr<KZPLAT::GenericMap> record);
  // `code` is the id of the record the result is for.
  virtual void onUploadResult(bool success, int32_t code);
  virtual void networkStateChanged(const std::string& address, NetWorkType type);

 private:
  void handleUploadCDR(std::shared_ptr<KZPLAT::GenericMap> record);
  void handleCDRResult(bool success, int32_t id);
  void handleNetworkStateChanged(std::string address, NetWorkType type);
  void reportCDR(const CDRParam& record);
  void tryUploadCDR();
  void clearCDRIfNeeded();

  KZPLAT::WorkQueue _queue;
  KZMessageProcessor* _processor;  // not owned
  std::unique_ptr<CDREngine> _store;
  // The rest is touched on "cdr_manager" only.
  bool _networkConnected = false;
  int32_t _uploadsInFlight = 0;
};

}  // namespace KZSERVICE
