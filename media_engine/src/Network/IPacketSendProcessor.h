#pragma once

// The RTP stage of every standard-RTP send chain, as the chains see it: its
// parameter record, its status record and its operations.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/ChainParams.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"

namespace KZME {

// The stage's parameter record; the stage owns it (through the threaded
// processor base) and reads it only on its own queue.
struct RtpSendProcessorParam : public ProcessorParameter {
  uint32_t ssrc = 0;
  uint32_t csrc = 0;
  bool dropZeroCsrc = false;       // a zero CSRC is not written at all
  uint32_t keepAliveInterval = 0;  // seconds of silence before a keepalive; 0 off
  uint16_t cid = 0;                // channel id, only logged
  uint16_t localPayloadType = 0;   // the encoder's; selects the payload kind
  uint16_t sendPayloadType = 0;    // written into the packets
  std::string mediaId;
  uint8_t redundancyLevel = 0;  // this and the three below: the audio builder's
  int32_t packetDuration = 0;   // ms
  int32_t withSecondary = 1;
  uint16_t duplicateCount = 0;  // extra copies of every payload-type-99 packet
  uint16_t unusedCount = 2;
  bool unusedFlag = true;
  uint8_t redundancySpacing = 0;
  uint8_t retransmitEnabled = 0;  // the video session's retransmission cache
  int32_t maxSendDelay = 500;     // ms, the video session's queue-delay limit
  int32_t unusedValue = 0;
};

}  // namespace KZME

namespace KZNW {

// What getSendStatus returns; counters from the session.
struct PacketSendStatus {
  uint32_t ssrc = 0;
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;
  uint64_t probePackets = 0;
  uint64_t probeBytes = 0;
  uint64_t retransmittedPackets = 0;
  uint64_t retransmittedBytes = 0;
  int64_t handleTimeSum = 0;  // ms
  uint64_t handleTimeCount = 0;
  uint64_t unused = 0;
  uint64_t videoUnused = 0;
  uint64_t videoDiscardCount = 0;  // the video session's discard passes
  bool encryptionOn = false;
};

// The sender's counters as every send chain's stream record carries them
// (the send delay and its frame count feed the summaries' send delay).
inline void copySendCounters(const PacketSendStatus& status, KZME::RTPStreamStatistics* rtp) {
  rtp->isSender = true;
  rtp->s_packets = status.packetsSent;
  rtp->s_bytes = status.bytesSent;
  rtp->s_packetsProbe = status.probePackets;
  rtp->s_bytesProbe = status.probeBytes;
  rtp->s_retrans_packets = status.retransmittedPackets;
  rtp->s_retrans_bytes = status.retransmittedBytes;
  rtp->s_totalDelay = static_cast<uint64_t>(status.handleTimeSum);
  rtp->s_totalFrameNum = status.handleTimeCount;
  rtp->s_totalSendFailNum = status.unused;
  rtp->s_totalDropAsIdr = status.videoUnused;
  rtp->s_totalDropAsDelay = status.videoDiscardCount;
  rtp->s_senderStatus = status.encryptionOn;
}

// Every operation but getSendStatus runs on the stage's queue: while the
// stage is started the caller waits for it there, while stopped it runs at
// once on the caller's thread.
class IPacketSendProcessor : public KZME::ThreadedProcessor {
 public:
  IPacketSendProcessor(const std::string& name, std::unique_ptr<KZME::ProcessorParameter> param, int priority)
      : ThreadedProcessor(std::move(param), name, false, priority) {}

  // Any thread; the counters may be slightly stale.
  virtual PacketSendStatus getSendStatus() = 0;
  virtual void retransmit(const std::vector<uint16_t>& sequences) = 0;
  virtual void rtpRetransmit(const std::vector<uint16_t>& sequences) = 0;
  virtual void setRelayMode(bool relayMode) = 0;
  virtual void setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                           const std::vector<uint8_t>& authKey) = 0;
  // startTime: monotonic ms at which probing starts (a past time: now).
  virtual void enableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode, uint64_t startTime) = 0;
  // Neither record is kept; only the fields it names are taken.
  virtual void update(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic) = 0;
  // Bits per second; 0 is ignored.
  virtual void setBitrate(uint32_t bitrate, bool useTimeWindow) = 0;
};

}  // namespace KZNW
