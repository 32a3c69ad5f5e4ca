#pragma once

// Audio extension of payload kind 3: profile flags, send time, original
// sequence, primary block length and the redundant block list. Every
// accessor asserts that the packet carries the extension (PktParser.h) and
// stays inside its used bytes; screen received packets first
// (PktParser::screenRtp).

#include <cstdint>
#include <vector>

#include "media_engine/src/Network/PktParser.h"

namespace KZNW {

// One audio block of a packet: the primary block or a redundant one.
struct RedundantBlock {
  uint8_t* data = nullptr;  // into the packet
  uint32_t length = 0;
  uint32_t distance = 0;  // frames (20 ms each) before the primary block
  uint32_t kind = 0;      // 0 plain earlier frame; 1, 2 redundancy-coded
};

namespace AudioPktParser {

// Slots of the longest extension a receiver takes: no packet lists more
// redundant blocks.
constexpr uint32_t kMaxRedundancySlots = (4 * PktParser::kMaxExtensionWords - 8) / 2;

uint8_t getAudioVersion(const RtpPacketPtr& packet);
void setAudioVersion(const RtpPacketPtr& packet, uint8_t version);  // at most 7 (assertion)
bool getAudioFlag(const RtpPacketPtr& packet);
void setAudioFlag(const RtpPacketPtr& packet, bool flag);
uint8_t getEnergy(const RtpPacketPtr& packet);
void setEnergy(const RtpPacketPtr& packet, uint8_t energy);  // 7 bits
bool getVad(const RtpPacketPtr& packet);
void setVad(const RtpPacketPtr& packet, bool vad);

uint32_t getSendTime(const RtpPacketPtr& packet);
void setSendTime(const RtpPacketPtr& packet, uint32_t sendTime);
uint16_t getOriSeq(const RtpPacketPtr& packet);
void setOriSeq(const RtpPacketPtr& packet, uint16_t oriSeq);
uint8_t getPrimaryLength(const RtpPacketPtr& packet);
void setPrimaryLength(const RtpPacketPtr& packet, uint8_t length);

// Appends the redundant blocks (primary not included) in slot order, up to
// the first empty slot. True.
bool getRedundancyList(const RtpPacketPtr& packet, std::vector<RedundantBlock>& blocks);
// `blocks` holds every block, primary first; the others go to slots 0, 1, ...
// The extension must have a slot for each (assertion; false otherwise).
bool setRedundancyList(const RtpPacketPtr& packet, const std::vector<RedundantBlock>& blocks);
// Slots, one less when the last one is empty.
uint32_t getRedundancyCount(const RtpPacketPtr& packet);
// Milliseconds of audio the packet covers: 20 for the primary block and 20
// for each counted slot of kind 0.
uint32_t getAudioDuration(const RtpPacketPtr& packet);

}  // namespace AudioPktParser
}  // namespace KZNW
