/*
 * Forwards the samples of a tapped stage to a raw-data receiver and tells it when the contributing
 * source changes. Construction attaches to the stage, but samples are dropped until start is
 * called. One mutex covers control records and data alike, so the receiver sees them in a single
 * order.
 */
#include "media_engine/src/Audio/DataReceiverWrapper.h"

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"

namespace KZME {

namespace {
constexpr int32_t kKindH264 = 3;
constexpr int32_t kKindVideo = 4;

// Consulted only for video: a wrapper of kind 4 passes type 105 on as kind 3 and other types as 4.
// Control records keep the wrapper's own kind.
bool isH264PayloadType(int32_t pt) { return pt == 105 || pt == 106 || pt == 109 || pt == 110 || pt == 111; }
}  // namespace

DataReceiverWrapper::DataReceiverWrapper(int32_t kind, IRawDataReceiver* receiver, Processor* tapped)
    : Processor("Processor"), _receiver(receiver), _kind(kind), _tapped(tapped) {
  KZPLAT_ASSERT(receiver != nullptr && tapped != nullptr);
  if (_receiver && _tapped) attachTo(_tapped);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "DataReceiverWrapper::DataReceiverWrapper receiver:%p",
              static_cast<void*>(receiver));
}

DataReceiverWrapper::~DataReceiverWrapper() {
  // Detach first: no delivery is in progress once it returns.
  if (_receiver && _tapped) detachFrom(_tapped);
  std::lock_guard<std::mutex> lock(_lock);
  // Sent even after stop or without a start, so a receiver can get two stop records in a row.
  sendControlInfo(IRawDataReceiver::kStop, _csrc);
}

void DataReceiverWrapper::start() {
  std::lock_guard<std::mutex> lock(_lock);
  // The record goes out before data is let through, under the same lock, so no sample can precede
  // it.
  sendControlInfo(IRawDataReceiver::kStart, _csrc);
  _started = true;
}

void DataReceiverWrapper::stop() {
  std::lock_guard<std::mutex> lock(_lock);
  // putData tests the flag under this lock, so no sample follows the stop record.
  _started = false;
  sendControlInfo(IRawDataReceiver::kStop, _csrc);
}

void DataReceiverWrapper::putData(const SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  if (!sample || !_receiver) return;
  std::lock_guard<std::mutex> lock(_lock);
  if (!_started) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "DataReceiverWrapper::addData not start");
    return;
  }
  const auto* param = dynamic_cast<const MESampleParam*>(sample->getParam());
  const uint32_t csrc = param && !param->csrc.empty() ? param->csrc.front() : 0;
  // The source starts as 0. After start, a first sample from source 7 therefore yields stop 0,
  // start 7, then the data.
  if (csrc != _csrc) {
    sendControlInfo(IRawDataReceiver::kStop, _csrc);
    _csrc = csrc;
    sendControlInfo(IRawDataReceiver::kStart, _csrc);
  }
  int32_t kind = _kind;
  if (kind == kKindVideo && param && isH264PayloadType(param->type)) kind = kKindH264;
  // Runs with the mutex held, and std::mutex is not recursive: the receiver must not call start or
  // stop from here.
  _receiver->onRawData(kind, sample);
}

void DataReceiverWrapper::sendControlInfo(int32_t action, uint32_t csrc) {
  if (!_receiver) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              action == IRawDataReceiver::kStart ? "DataReceiverWrapper::sendControlInfo %p start csrc:%lld"
                                                 : "DataReceiverWrapper::sendControlInfo %p stop csrc:%lld",
              static_cast<void*>(this), static_cast<long long>(csrc));
  _receiver->onRawDataControl(action, _kind, csrc, 0);
}

}  // namespace KZME
