#pragma once

// The bytes the KZUDP transport puts around a payload:
//
//   [KZUDP header][payload][authentication trailer 4][channel trailer 4]
//
// Header: bytes 0-1 reserved (0), 2-3 seq, byte 4 flags (bit 0 retransmission,
// 1 FEC, 2 probe, 3 probe copy, 4 message, 5 extension present), 5-7 the low
// 24 bits of the sender's millisecond clock; with bit 5 an extension length
// byte L at 8 and L bytes. Multi-byte numbers are big-endian.
//
// Header accessors work on the used bytes of a sample whose data starts with
// the header. Getters read 0 when the header is shorter than its fixed 8
// bytes; setters on such a sample are reported and write nothing. Pure
// functions on the bytes; a sample belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"

namespace KZUDP {

constexpr uint32_t kKZUDPHeaderLength = 8;
constexpr uint32_t kKZUDPAuthTrailerLength = 4;
constexpr uint32_t kKZUDPChannelTrailerLength = 4;
constexpr uint32_t kKZUDPSendTimeMask = 0xFFFFFF;

enum KZUDPHeaderFlag : uint8_t {
  kKZUDPFlagRetrans = 0x01,
  kKZUDPFlagFec = 0x02,
  kKZUDPFlagProbe = 0x04,
  kKZUDPFlagProbeCopy = 0x08,
  kKZUDPFlagMsg = 0x10,
  kKZUDPFlagExtension = 0x20,
};

using KZUDPPacketPtr = std::shared_ptr<KZPLAT::Sample>;

// Header length of `length` bytes: 8, or 9 + L with an extension; -1 when the
// bytes are shorter than the header they announce.
int kzudpHeaderLength(const uint8_t* data, uint32_t length);
int kzudpGetHeaderLength(const KZUDPPacketPtr& packet);
// First byte after the header; null when the header is not whole.
uint8_t* kzudpGetPayload(const KZUDPPacketPtr& packet);
// Puts a header with every field 0 but the extension (L zeroed bytes when
// extensionLength > 0) in front of the data, in the headroom: the used size
// grows by the header length. False (reported), nothing written, when the
// headroom is too small.
bool kzudpInitHeader(const KZUDPPacketPtr& packet, uint8_t extensionLength);

uint16_t kzudpGetSeq(const KZUDPPacketPtr& packet);
void kzudpSetSeq(const KZUDPPacketPtr& packet, uint16_t seq);
// The low 24 bits of the sender's millisecond clock; it wraps every 2^24 ms.
uint32_t kzudpGetSendTime(const KZUDPPacketPtr& packet);
void kzudpSetSendTime(const KZUDPPacketPtr& packet, uint64_t nowMs);
uint8_t kzudpGetFlags(const KZUDPPacketPtr& packet);
bool kzudpGetFlag(const KZUDPPacketPtr& packet, KZUDPHeaderFlag flag);
void kzudpSetFlag(const KZUDPPacketPtr& packet, KZUDPHeaderFlag flag, bool on);
inline bool kzudpIsRetrans(const KZUDPPacketPtr& p) { return kzudpGetFlag(p, kKZUDPFlagRetrans); }
inline void kzudpSetRetrans(const KZUDPPacketPtr& p, bool on) { kzudpSetFlag(p, kKZUDPFlagRetrans, on); }
inline bool kzudpIsFec(const KZUDPPacketPtr& p) { return kzudpGetFlag(p, kKZUDPFlagFec); }
inline void kzudpSetFec(const KZUDPPacketPtr& p, bool on) { kzudpSetFlag(p, kKZUDPFlagFec, on); }
inline bool kzudpIsProbe(const KZUDPPacketPtr& p) { return kzudpGetFlag(p, kKZUDPFlagProbe); }
inline void kzudpSetProbe(const KZUDPPacketPtr& p, bool on) { kzudpSetFlag(p, kKZUDPFlagProbe, on); }
inline bool kzudpIsProbeCopy(const KZUDPPacketPtr& p) { return kzudpGetFlag(p, kKZUDPFlagProbeCopy); }
inline void kzudpSetProbeCopy(const KZUDPPacketPtr& p, bool on) { kzudpSetFlag(p, kKZUDPFlagProbeCopy, on); }
inline bool kzudpIsMsg(const KZUDPPacketPtr& p) { return kzudpGetFlag(p, kKZUDPFlagMsg); }
inline void kzudpSetMsg(const KZUDPPacketPtr& p, bool on) { kzudpSetFlag(p, kKZUDPFlagMsg, on); }

// --- Channel trailer: the platform media socket's multiplex trailer (check
// tag over bytes 2-3 and the channel id, then the channel id).

// Appends it behind the used bytes. False, nothing written, with fewer than
// 4 bytes used or no room.
bool kzudpAppendChannelTrailer(const KZUDPPacketPtr& packet, uint16_t channelId);
// True when the last 4 of `length` (>= 8) bytes carry a check tag that
// matches bytes 2-3 and the channel id they name; sets *channelId.
bool kzudpCheckChannelTrailer(const uint8_t* data, uint32_t length, uint16_t* channelId);
// Checks and removes it from a received sample; false leaves the sample as it was.
bool kzudpStripChannelTrailer(const KZUDPPacketPtr& packet, uint16_t* channelId);

// --- Authentication trailer: the first four bytes of a SHA-1 (mode 1) or
// SM3 (mode 2) digest over the header and payload as they stand on the wire
// followed by the key. The key never leaves this object and is never logged.
// One object per stage, used on one thread at a time; digests reuse one
// context, so nothing is allocated per packet.
class KZUDPAuthenticator : public KZPLAT::NoCopy {
 public:
  enum Mode : uint32_t { kModeSha1 = 1, kModeSm3 = 2 };

  KZUDPAuthenticator(uint32_t mode, std::string key) : _mode(mode), _key(std::move(key)) {}

  // The 32-bit tag of `length` bytes; 0 for a mode other than 1 and 2.
  uint32_t tag(const uint8_t* data, uint32_t length);
  // Appends the tag of the used bytes. False, nothing written, for another
  // mode, a tag of 0 (the packet is then dropped) or no room.
  bool append(const KZUDPPacketPtr& packet);
  // With at least 4 bytes used, true when the last four equal the tag of
  // the bytes before them; the trailer is then removed. Under another mode
  // only an all-zero trailer passes.
  bool checkAndStrip(const KZUDPPacketPtr& packet);

  uint32_t getMode() const { return _mode; }

 private:
  const uint32_t _mode;
  const std::string _key;
  KZPLAT::IncrementalSha1 _sha1;
  KZPLAT::IncrementalSm3 _sm3;
};

}  // namespace KZUDP
