#pragma once

// The forward-error-correction stage of the video send chain, between the
// packet send stage and the send socket: offers every outgoing RTP packet to
// the FEC encoder and passes on what the encoder gives back (protected
// packets and redundancy) and everything it does not take. A 20 ms timer
// lets the encoder close groups that wait too long.
//
// Threads: packets, the timer, update and the encoder's callbacks all run on
// the stage's own queue; getBytesSent on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kzudp/src/fec/Fec.h"
#include "media_engine/include/Processor.h"

namespace KZME {

struct FECSendProcessorParam : public ProcessorParameter {
  uint8_t fecOnRetrans = 0;  // only retransmitted packets enter FEC groups
  uint16_t fecNum = 0;       // redundancy count; 0 FEC off
  int32_t payloadType = 106;
};

}  // namespace KZME

namespace KZNW {

class FECSendProcessor : public KZME::ThreadedProcessor, public FEC::IFecEncoderCallback {
 public:
  static constexpr uint32_t kFecTimerMs = 20;
  static constexpr uint16_t kFecTimeLimitMs = 50;
  // A probing packet and this many after it go out without FEC.
  static constexpr int32_t kProbeSkipPackets = 6;

  // encoder: null makes the library's own (tests hand in a scripted one).
  FECSendProcessor(const std::string& name, int32_t payloadType, std::unique_ptr<FEC::IFecEncoder> encoder = nullptr);
  ~FECSendProcessor() override;

  // Runs on the queue while started (waiting), at once while stopped. The
  // record is not kept.
  void update(const KZME::FECSendProcessorParam* param);
  bool onProcessData(const KZME::SamplePtr& packet, const std::string& fromName) override;
  // Any thread.
  uint64_t getBytesSent() const { return _bytesSent.load(std::memory_order_relaxed); }
  int64_t getHandleTimeSum() const { return _handleTimeSum.load(std::memory_order_relaxed); }

  void onFecPacket(const uint8_t* bytes, uint32_t length) override;
  uint32_t getTimestamp() override;
  void onFecError(const char* text) override;

  void onFecTimer();

 private:
  void handleUpdate(const KZME::FECSendProcessorParam* param);
  // Has the encoder close and send the group it may hold.
  void sendOpenGroup(uint64_t now);

  std::unique_ptr<FEC::IFecEncoder> _encoder;
  uint16_t _fecNum = 0;
  bool _fecOnRetrans = true;
  uint32_t _packetCounter = 0;
  uint32_t _lastLoggedTimestamp = 0;
  std::atomic<int64_t> _handleTimeSum{0};
  std::atomic<uint64_t> _bytesSent{0};
  int _payloadKind;
  int32_t _skipCount = 0;
  bool _groupMayBeOpen = false;  // the encoder took a packet since the last sendOpenGroup
  KZPLAT::WorkQueue::TimerId _timer = nullptr;
};

}  // namespace KZNW
