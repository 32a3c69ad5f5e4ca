#pragma once

// The raw-data tap of a chain: attached as a downstream of the tapped stage,
// it hands that stage's output to a KZME::IRawDataReceiver, framing each
// contributing source's media with start and stop records. Data arrives on
// the tapped stage's thread; start and stop come from the chain's owner.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "media_engine/include/IPtsSource.h"
#include "media_engine/include/Processor.h"

namespace KZME {

class DataReceiverWrapper : public Processor {
 public:
  // Neither pointer may be null (asserted; the wrapper then stays detached).
  // Neither is owned; both outlive the wrapper.
  DataReceiverWrapper(int32_t kind, IRawDataReceiver* receiver, Processor* tapped);
  // Sends stop and detaches from the tapped stage.
  ~DataReceiverWrapper() override;

  void start();
  void stop();
  void putData(const SamplePtr& sample, const std::string& fromName) override;

 private:
  void sendControlInfo(int32_t action, uint32_t csrc);

  IRawDataReceiver* const _receiver;
  const int32_t _kind;
  Processor* const _tapped;
  std::mutex _lock;  // _csrc and the order of records
  uint32_t _csrc = 0;
  std::atomic<bool> _started{false};
};

}  // namespace KZME
