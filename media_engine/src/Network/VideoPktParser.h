#pragma once

// Video extension of payload kind 1: profile flags, redundant duration,
// frame attribute, the three sequence fields, send time and, in the
// extended form, the original picture size. Every accessor asserts that the
// packet carries the extension (PktParser.h) and stays inside its used
// bytes; screen received packets first (PktParser::screenRtp).

#include <cstdint>

#include "media_engine/src/Network/PktParser.h"

namespace KZNW {

// The longest hole (ms of media time between the packets either side of
// it) that is repaired: a sender retransmits a picture only while it is at
// most this far behind the newest it sent plus the delay its requests take
// to come back (VideoSendSession), so that after an outage the receiver is
// not sent seconds of old video at once, yet a long path still has its
// losses repaired. A receiver whose hole spans more cannot have it repaired
// and asks for a key frame instead of waiting; the span it judges holds on
// any round trip, since the sender's horizon grows with it.
constexpr uint32_t kVideoRetransmitHorizonMs = 700;
// The sender's horizon at most: a picture this far behind the newest is of
// no use to a conversation however long its path.
constexpr uint32_t kVideoRetransmitHorizonBoundMs = 2000;

namespace VideoPktParser {

bool isExtended(const RtpPacketPtr& packet);
void setExtended(const RtpPacketPtr& packet, bool extended);
uint8_t getRotation(const RtpPacketPtr& packet);
void setRotation(const RtpPacketPtr& packet, uint8_t rotation);  // 2 bits
bool isIdr(const RtpPacketPtr& packet);
void setIdr(const RtpPacketPtr& packet, bool idr);
bool isFirst(const RtpPacketPtr& packet);
void setFirst(const RtpPacketPtr& packet, bool first);
bool isRetransmitted(const RtpPacketPtr& packet);
void setRetransmitted(const RtpPacketPtr& packet, bool retransmitted);
uint8_t getPriority(const RtpPacketPtr& packet);
void setPriority(const RtpPacketPtr& packet, uint8_t priority);  // at most 2 (assertion)

// (count + 1) x unit milliseconds, units 33, 100, 200, 400.
uint32_t getRedundantDuration(const RtpPacketPtr& packet);
// Picks the smallest unit that covers ms in 15 counts (400 otherwise).
void setRedundantDuration(const RtpPacketPtr& packet, uint32_t ms);
uint8_t getDurationUnit(const RtpPacketPtr& packet);  // unit index 0-3
void setDurationUnit(const RtpPacketPtr& packet, uint8_t unitIndex);
uint8_t getDurationCount(const RtpPacketPtr& packet);  // 0-15
void setDurationCount(const RtpPacketPtr& packet, uint8_t count);

uint8_t getFrameAttr(const RtpPacketPtr& packet);
void setFrameAttr(const RtpPacketPtr& packet, uint8_t attr);
uint16_t getOriSeq(const RtpPacketPtr& packet);
void setOriSeq(const RtpPacketPtr& packet, uint16_t oriSeq);
// Same bytes as the audio original sequence.
uint16_t getHop(const RtpPacketPtr& packet);
void setHop(const RtpPacketPtr& packet, uint16_t hop);
uint16_t getPr0OriSeq(const RtpPacketPtr& packet);
void setPr0OriSeq(const RtpPacketPtr& packet, uint16_t seq);
uint32_t getVideoSendTime(const RtpPacketPtr& packet);
void setVideoSendTime(const RtpPacketPtr& packet, uint32_t sendTime);
// Extended form only (4 extension words).
uint16_t getOrigWidth(const RtpPacketPtr& packet);
void setOrigWidth(const RtpPacketPtr& packet, uint16_t width);
uint16_t getOrigHeight(const RtpPacketPtr& packet);
void setOrigHeight(const RtpPacketPtr& packet, uint16_t height);

}  // namespace VideoPktParser
}  // namespace KZNW
