#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/WorkQueue.h"

namespace KZUDP {

// The socket send stage as seen by its pacing sender.
class IFlowCtrlSenderCallBack {
 public:
  virtual ~IFlowCtrlSenderCallBack() = default;
  // Puts a framed datagram on the wire now. The pacing sender calls it on
  // "kzflowCtrl" with its mutex held; the callee keeps its own reference.
  virtual void sendNow(const std::shared_ptr<KZPLAT::Sample>& datagram) = 0;
};

// Spaces finished datagrams so that each leaves only once the previous one
// has drained at the configured bitrate. Never drops: a datagram waits in the
// pending list, in hand-over order, for as long as the bitrate requires.
// Owned by the socket send stage; at most one timer is armed at a time.
class FlowControlSender : public KZPLAT::NoCopy {
 public:
  // Creates and starts "kzflowCtrl" at normal priority. The callback is not
  // owned and must outlive the sender.
  explicit FlowControlSender(IFlowCtrlSenderCallBack* callback);
  // Stops "kzflowCtrl" (no task or timer runs after that), then drops the
  // datagrams still pending, unsent. Not on "kzflowCtrl".
  ~FlowControlSender();

  // Called on "kzNetWork": posts the datagram to "kzflowCtrl" and returns.
  void send(const std::shared_ptr<KZPLAT::Sample>& datagram);
  // Bits per second; 0 sends without spacing. Any thread (called on
  // "kzNetWork" through the socket stage).
  void setBitrate(uint32_t bitrate);

  // Test hook: returns once every timer due at the current process-wide time
  // and every task posted before the call has run on "kzflowCtrl".
  void flushForTest();

 private:
  // Run on "kzflowCtrl".
  void onSendData(std::shared_ptr<KZPLAT::Sample> datagram);
  void onFlowCtrlTimer();
  void handleNoop() {}
  // With _mutex held.
  bool trySend(const std::shared_ptr<KZPLAT::Sample>& datagram);
  uint32_t waitMs(const std::shared_ptr<KZPLAT::Sample>& datagram);

  IFlowCtrlSenderCallBack* const _callback;
  KZPLAT::Mutex _mutex;
  // Oldest first from _pendingHead on; the consumed front is reclaimed in
  // place, so that a steady stream reuses the storage.
  std::vector<std::shared_ptr<KZPLAT::Sample>> _pending;
  size_t _pendingHead = 0;
  KZPLAT::WorkQueue::TimerId _timer = nullptr;
  int32_t _gap = 0;
  uint64_t _lastSendTime = 0;
  uint32_t _bitrate = 0;
  // Last member: the destructor stops it before anything else goes.
  KZPLAT::WorkQueue _queue;
};

}  // namespace KZUDP
