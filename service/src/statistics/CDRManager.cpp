/*
 * Stores each finished call record, posts it for upload and removes it from the store once a
 * success comes back. The public methods only post to one work queue, and the handlers there work
 * on the store, the network flag and the count of uploads in flight, so these need no lock. A new
 * record is stored, the old ones are trimmed, and then it is reported. Once no upload is
 * outstanding, a result also sends the first stored record, provided the network is connected.
 */
#include "service/src/statistics/CDRManager.h"

#include "kzplat/src/Event.h"
#include "kzplat/src/Log.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/statistics/CDRBuilder.h"
#include "service/src/statistics/CDREngine.h"

namespace KZSERVICE {

namespace {

constexpr const char* cdrManagerLogTag = "KZSRV";
constexpr int32_t cdrManagerKeptRecords = 32;
constexpr int32_t cdrManagerTrimDays = 3;
constexpr int cdrManagerNormalPriority = 1;

}  // namespace

CDRManager::CDRManager(IKZServiceListener* listener, KZMessageProcessor* processor, const std::string& databaseName)
    : _queue("cdr_manager"), _processor(processor), _store(std::make_unique<CDREngine>(databaseName)) {
  (void)listener;
  // Started last, when the processor and the store are set, since the handlers use both.
  _queue.start(cdrManagerNormalPriority);
}

CDRManager::~CDRManager() {
  // The store is released only after the queue is told to stop, because the handlers dereference
  // it.
  _queue.stop();
  _store.reset();
}

void CDRManager::uploadCDR(std::shared_ptr<KZPLAT::GenericMap> record) {
  if (!_queue.isRunning()) return;
  _queue.post("&CDRManager::handleUploadCDR", false, this, &CDRManager::handleUploadCDR, std::move(record));
}

void CDRManager::onUploadResult(bool success, int32_t code) {
  if (!_queue.isRunning()) return;
  _queue.post("&CDRManager::handleCDRResult", false, this, &CDRManager::handleCDRResult, success, code);
}

void CDRManager::networkStateChanged(const std::string& address, NetWorkType type) {
  if (!_queue.isRunning()) return;
  _queue.post("&CDRManager::handleNetworkStateChanged", false, this, &CDRManager::handleNetworkStateChanged,
              address, type);
}

void CDRManager::handleUploadCDR(std::shared_ptr<KZPLAT::GenericMap> record) {
  // A null record counts as zero keys, so the check below drops it before it is dereferenced.
  const size_t keys = record ? record->size() : 0;
  KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDR string: dict size %u", static_cast<unsigned>(keys));
  // A call that never got past joining reports nothing: "{}" is no record.
  if (keys == 0) {
    KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogWarning, "CDRManager drop empty CDR");
    return;
  }
  const std::string json = KZPLAT::genericMapToJson(*record);
  KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDR string size=%d, str=%s", static_cast<int>(json.size()),
              json.c_str());
  CDRParam param(json);
  // A new record has no id yet: it draws one, so that it is stored and
  // retried like every other record.
  const int32_t candidate = _store->drawCandidateId();
  const int32_t id = _store->getUniqueCDRId(candidate);
  if (id != candidate) {
    KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "update CDR id: ori = %d, new = %d", candidate, id);
  }
  param.id = id;
  // With id -1 the record is not stored but is still reported below, so nothing is kept to retry
  // it from.
  if (param.id != -1) {
    KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDRManager onUploadCDR addCDR id: %d", param.id);
    _store->addCDR(param.id, param.details, param.time);
  }
  clearCDRIfNeeded();
  reportCDR(param);
}

void CDRManager::reportCDR(const CDRParam& record) {
  KZPLAT::Event event(kMsgInfoReport);
  event.args.setParam(kMsgInfoReport, record);
  _processor->post(event, nullptr);
  // Raised for each report, new or retried, and lowered again in handleCDRResult.
  ++_uploadsInFlight;
}

void CDRManager::handleCDRResult(bool success, int32_t id) {
  if (id != -1) {
    if (success) {
      _store->removeCDR(id);
      KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDRManager onUploadResult success, remove id: %d", id);
    } else {
      _store->updateCDR(id);
      KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDRManager onUploadResult failed, update id: %d", id);
    }
  }
  // A result without a matching report would take the count from 0 to -1, and the test for 0 below
  // would then miss; the clamp prevents that.
  if (--_uploadsInFlight < 0) _uploadsInFlight = 0;
  if (_uploadsInFlight == 0) tryUploadCDR();
}

void CDRManager::tryUploadCDR() {
  if (!_networkConnected) {
    KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDRManager tryUploadCDR delay due to network not connected");
    return;
  }
  const int32_t count = _store->getCDRCount();
  if (count <= 0) return;
  KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDRManager tryUploadCDR total left: %d", count);
  int32_t id = -1;
  std::string json;
  std::string time;
  if (!_store->readFirstCDR(id, json, time)) return;
  CDRParam param(id, json, time);
  KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDRManager tryUploadCDR id: %d, time: %s", id, time.c_str());
  reportCDR(param);
}

void CDRManager::handleNetworkStateChanged(std::string address, NetWorkType type) {
  (void)type;
  // An empty address means disconnected. The flag holds back tryUploadCDR only; a new record is
  // reported whatever its value.
  _networkConnected = !address.empty();
  KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "CDRManager networkStateChanged %s",
              _networkConnected ? "connected" : "disconnected");
}

void CDRManager::clearCDRIfNeeded() {
  const int32_t count = _store->getCDRCount();
  if (count < cdrManagerKeptRecords) return;
  KZPLAT::log(cdrManagerLogTag, KZPLAT::kLogInfo, "clearCDRIfNeeded try clear %d", count - cdrManagerKeptRecords);
  // The second argument is the excess over the kept number: 40 stored records pass 8, and exactly
  // 32 pass 0.
  _store->clearOldCDR(cdrManagerTrimDays, count - cdrManagerKeptRecords);
}

}  // namespace KZSERVICE
