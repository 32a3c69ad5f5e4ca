#pragma once

// Imitates a bad network on incoming media: sits between one media socket
// and that socket's real receivers, drops packets by a loss pattern, holds
// packets back to imitate delay, limits the throughput to a bandwidth and
// hands what survives to the receivers. Packets move only when a datagram
// arrives; the simulator has no timer or thread of its own.
//
// Locks, in the order they may be taken: the socket's receiver lock (held
// by the socket while it delivers to us), then _lock. Nothing here takes a
// socket's lock while holding _lock, so a datagram that arrives while the
// last receiver leaves cannot deadlock; the socket list is edited outside
// _lock and reconciled with the wanted state afterwards.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/MediaSource.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/LossPattern.h"

namespace KZNW {

using SimSample = std::shared_ptr<KZPLAT::Sample>;
using SimReceiver = KZPLAT::DataReceiver<SimSample>;

class NetSimulator : public SimReceiver, public KZPLAT::NoCopy {
 public:
  NetSimulator();
  ~NetSimulator() override;

  // The process's two simulators. Only the receive side is ever put in
  // front of sockets; the send side only keeps its configuration.
  static NetSimulator& receiveSide();
  static NetSimulator& sendSide();

  // Any thread.
  bool isEnabled() const;
  void setMode(bool enabled);

  // Restarts the loss pattern (with skip 20), the bandwidth limiter
  // (bits per second, 0 unlimited) and the delay stage (ms). Any thread.
  void configure(int32_t mode, uint32_t rate, uint32_t bandwidth, int32_t window, int32_t hold);

  // Puts `receiver` behind the simulator for `socket`; the first receiver
  // attaches the simulator to the socket. The simulator serves one socket:
  // a receiver for another one is a programming error and is left directly
  // on its own socket (returns false then). Any thread, receivers included.
  bool registerSocket(KZPLAT::RTCSocket::RTCSocket* socket, SimReceiver* receiver);
  // Takes `receiver` out; the last one detaches the simulator from the
  // socket. On return no delivery to the receiver is running, except the one
  // this call is made from (then the receiver gets nothing after it
  // returns). Any thread, receivers included.
  void unregisterSocket(KZPLAT::RTCSocket::RTCSocket* socket, SimReceiver* receiver);

  // A datagram from the socket: loss, delay and bandwidth, then delivery of
  // whatever the stages release, outside the lock. Socket's delivering
  // thread (any thread in tests). Always true.
  bool onDataReady(const SimSample& data, const std::string& fromIp, uint16_t fromPort,
                   const KZPLAT::Nullable<uint16_t>& multiplexId) override;

  // Observation for tests and diagnostics. Any thread.
  KZPLAT::RTCSocket::RTCSocket* getSocket();
  size_t getReceiverCount();
  // Packets held in the delay stage and in the bandwidth limiter.
  size_t getDelayedCount();
  size_t getLimitedCount();

 private:
  // A packet on its way, with what the socket said about it.
  struct SimPacket {
    SimSample sample;
    std::string fromIp;
    uint16_t fromPort = 0;
    KZPLAT::Nullable<uint16_t> multiplexId;
    uint64_t time = 0;  // arrival time (ms)
    uint32_t size = 0;  // used bytes
  };
  struct BandwidthLimiter {
    std::deque<SimPacket> packets;
    int64_t counted = 0;
    uint64_t periodStart = 0;
    uint32_t bandwidth = 0;
    uint32_t budget = 0;
    // Sum of (size + 32) over `packets`, so the backlog check is O(1).
    uint64_t queuedBytes = 0;
  };
  struct DelayStage {
    std::deque<SimPacket> packets;
    int32_t window = 0;
    int32_t hold = 0;
    uint64_t baseTime = 0;
  };

  // Under _lock: one packet per call, false when none.
  bool releaseDelayed(SimPacket* out);
  bool releaseLimited(SimPacket* out, uint64_t now);
  bool periodAllows(uint64_t now);

  // Brings the socket's receiver list in line with the wanted attachment.
  // Takes socket locks, so never called with _lock held.
  void reconcileAttachment();

  // Delivery bookkeeping for unregisterSocket's wait.
  void enterCall(std::vector<std::thread::id>& list);
  void leaveCall(std::vector<std::thread::id>& list);
  void waitForOtherDeliveries();

  LossPattern _lossPattern;
  BandwidthLimiter _bandwidthLimiter;
  DelayStage _delayStage;
  KZPLAT::Mutex _lock;
  std::set<SimReceiver*> _receivers;
  KZPLAT::RTCSocket::RTCSocket* _socket;
  std::vector<SimPacket> _released;
  std::atomic<bool> _enabled;

  // Under _lock: the socket whose receiver list we are really on, and
  // whether a thread is editing socket lists right now.
  KZPLAT::RTCSocket::RTCSocket* _attachedTo;
  bool _attachBusy;

  // Threads delivering, and threads inside register/unregister (which may
  // block on a socket lock; a waiting unregister must not wait for them).
  std::mutex _callLock;
  std::condition_variable _callDone;
  std::vector<std::thread::id> _delivering;
  std::vector<std::thread::id> _controlling;
};

}  // namespace KZNW
