#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/fec/NewFec.h"

namespace KZUDP {

// "fec_send": gives media packets to the grouped FEC encoder and passes on
// what it emits, each output with the parameters of the input it carries.
// Runs on "kzNetWork" (data entry, tick and setFecNum alike).
class KZFECSendProcessor : public KZProcessor, public NEW_FEC::IFecEncoderCallback {
 public:
  // Group time limit handed to the encoder, ms.
  static constexpr uint16_t kGroupTimeLimitMs = 50;
  // An encoder group holds at most 12 packets, and a refused packet can
  // arrive while one is held: the pending list never needs more.
  static constexpr size_t kPendingRoom = 16;

  KZFECSendProcessor(const KZFECProcessorParam& param, bool fecEnable, IKZUDPCallback* callback,
                     KZUDPStatistics* statistics);
  ~KZFECSendProcessor() override;

  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  // Closes a group that an idle stream left open once its time is up.
  void onTimer(uint64_t nowMs) override;
  // The redundancy count; 0 switches FEC off.
  void setFecNum(uint16_t fecNum);

  size_t pendingCount() const { return _pendingCount; }
  uint64_t encodedCount() const { return _encodedCount; }

  // NEW_FEC::IFecEncoderCallback, called during an encodePacket call.
  void onFecPacket(const uint8_t* bytes, uint32_t length) override;
  uint32_t getTimestamp() override { return 0; }
  void onFecError(const char*) override {}
  void onUnprotectedPacket(const uint8_t* bytes, uint32_t length) override;

 private:
  bool fecActive() const { return _fecEnable && _fecNum != 0; }
  // Sends the group the encoder holds, whatever its age.
  void closeHeldGroup(uint64_t nowMs);
  void pushPending(const std::shared_ptr<KZPLAT::Sample>& packet);
  std::shared_ptr<KZPLAT::Sample> popOldest();
  std::shared_ptr<KZPLAT::Sample> popNewest();

  KZFECProcessorParam _param;
  const bool _fecEnable;
  uint16_t _fecNum = 0;
  std::unique_ptr<NEW_FEC::IFecEncoder> _encoder;
  // Inputs whose output has not left yet, oldest first (a fixed ring, so a
  // packet costs no list node).
  std::array<std::shared_ptr<KZPLAT::Sample>, kPendingRoom> _pending;
  size_t _pendingHead = 0;
  size_t _pendingCount = 0;
  // Parameters of the last input whose output completed; redundancy packets carry them.
  KZBufferParam _savedParam;
  uint64_t _encodedCount = 0;
};

}  // namespace KZUDP
