/*
 * Turns the stream and session messages into the octets of their bodies and back. For sending,
 * UDPMessageManager::sendMessage asks size for the room, allocates it and has write fill it; on
 * receipt the manager's deliver calls read on the joined fragments, for types 9 and 22 here. A
 * message's three methods describe one layout, so a change to one must be made in the others.
 * Fields start after the base class's prefix, and the _extLen octets behind a fixed part are
 * skipped on read and sent as zeros.
 */
#include "media_engine/src/Message/StreamMessages.h"

#include "kzplat/src/Log.h"

namespace KZMG {
namespace {

// In a type 9 request both counts share one octet, and at their limits they fill it exactly: 7 |
// 31 << 3 = 255.
constexpr size_t maxFormatsPerStream = 7;  // a 3-bit count
constexpr size_t maxPairsPerStream = 31;   // a 5-bit count

// One format item: resolution level (bits 3-0) and frame-rate level (bits
// 7-4), then the payload type.
KZME::VideoFormatReq readFormatItem(MsgReader& r) {
  KZME::VideoFormatReq item;
  const uint8_t levels = r.u8();
  item.res = levels & 0x0F;
  item.fr = levels >> 4;
  item.pt = r.u8();
  return item;
}

// Levels are cut to four bits and pt to eight without an error, so callers must keep them in
// range: a res of 18 would go out as 2.
void writeFormatItem(MsgWriter& w, const KZME::VideoFormatReq& item) {
  w.u8(static_cast<uint8_t>((item.res & 0x0F) | (item.fr & 0x0F) << 4));
  w.u8(static_cast<uint8_t>(item.pt));
}

}  // namespace

// --- Type 7 -------------------------------------------------------------------
int VideoAssignmentMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // Emptied before the length checks, so a reused message that fails one does not keep its old
  // assignments.
  assignments.clear();
  if (!r.has(8)) return udpMsgFail(KZPLAT::kLogInfo, "read StreamAssignment Message fail");
  const uint8_t count = r.u8();
  r.skip(1);
  value16 = static_cast<uint8_t>(r.u16());
  value32 = r.u32();
  // One check covers the extension and the entire table, so the loop needs none and a short body
  // allocates nothing. An entry is 13 octets: ssrc 4, three kbps values 6, format item 2, filler
  // 1. The same 13 stands in write and size.
  if (!r.skip(_extLen) || !r.has(13u * count)) return udpMsgFail(KZPLAT::kLogInfo, "read StreamAssignment Message fail");
  assignments.resize(count);
  for (KZSERVICE::StreamAssignment& a : assignments) {
    a.ssrc = r.u32();
    for (uint16_t& kbps : a.kbps) kbps = r.u16();
    const KZME::VideoFormatReq format = readFormatItem(r);
    a.resolutionLevel = format.res;
    a.frameRateLevel = format.fr;
    a.payloadType = format.pt;
    r.skip(1);
  }
  return static_cast<int>(r.pos());
}

int VideoAssignmentMessage::write(uint8_t* buffer, size_t room) {
  // The count travels in one octet; 256 entries would be announced as 0.
  if (assignments.size() > 0xFF) return udpMsgFail(KZPLAT::kLogInfo, "write StreamAssignment Message fail");
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  if (!w.has(8 + size_t{_extLen} + 13 * assignments.size()))
    return udpMsgFail(KZPLAT::kLogInfo, "write StreamAssignment Message fail");
  w.u8(static_cast<uint8_t>(assignments.size()));
  w.u8(1);
  w.u16(value16);
  w.u32(value32);
  w.zeros(_extLen);
  for (const KZSERVICE::StreamAssignment& a : assignments) {
    w.u32(a.ssrc);
    for (uint16_t kbps : a.kbps) w.u16(kbps);
    writeFormatItem(w, {a.resolutionLevel, a.frameRateLevel, a.payloadType});
    w.u8(0);
  }
  return static_cast<int>(w.pos());
}

// Must equal what write produces: sendMessage allocates this many octets, so a smaller result
// makes write fail. Two assignments without extension take the prefix plus 8 + 26 = 34.
int VideoAssignmentMessage::size() { return static_cast<int>(prefixSize() + 8 + _extLen + 13 * assignments.size()); }

// --- Type 8 -------------------------------------------------------------------
int VideoRequestMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // The layout is reset along with the list, because a body without a layout block returns before
  // touching it and would leave the previous one in place.
  requests.clear();
  hasLayout = false;
  layout = KZME::UdpLayoutInfo();
  if (!r.has(4)) return udpMsgFail(KZPLAT::kLogInfo, "read StreamRequest Message fail 1");
  const uint8_t count = r.u8();
  const uint8_t kind = r.u8();
  value16 = r.u16();
  if (!r.skip(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "read StreamRequest Message fail 1");
  // Entries vary in length, so the loop checks them one at a time. A failure part way leaves some
  // unfilled: the contents count only when the result is not negative.
  requests.resize(count);
  for (KZSERVICE::StreamRequest& request : requests) {
    if (!r.has(12)) return udpMsgFail(KZPLAT::kLogInfo, "read StreamRequest Message fail 2");
    request.ssrc = r.u32();
    request.pid = r.u32();
    request.kbps = r.u16();
    const uint8_t flags = r.u8();
    request.anyCapability = (flags & 0x01) != 0;
    request.reserved1 = (flags & 0x02) != 0;
    // The upper five bits are ignored: 0x0B means three formats.
    const uint8_t formats = r.u8() & 0x07;
    for (uint8_t i = 0; i < formats; ++i) {
      if (!r.has(2)) return udpMsgFail(KZPLAT::kLogInfo, "read StreamRequest Message fail 3");
      const KZME::VideoFormatReq format = readFormatItem(r);
      request.levels.push_back({format.res, format.fr, format.pt});
    }
  }
  // Any kind other than 2 ends the message here, and octets left over are not an error; the result
  // tells the caller where reading stopped.
  if (kind != 2) return static_cast<int>(r.pos());
  hasLayout = true;
  if (!r.has(8)) return udpMsgFail(KZPLAT::kLogInfo, "read StreamRequest Message fail 1");
  layout.value1 = r.u8();
  layout.value2 = r.u8();
  layout.value32 = r.u32();
  const uint8_t mixers = r.u8();
  r.skip(1);
  if (!r.skip(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "read StreamRequest Message fail 1");
  layout.mixers.resize(mixers);
  for (KZME::VideoMixerInfo& mixer : layout.mixers) {
    // Unlike a request, each mixer is followed by an extension of its own. The 12 octets are value
    // (4) and four 16-bit values (8).
    if (!r.has(12 + size_t{_extLen})) return udpMsgFail(KZPLAT::kLogInfo, "read StreamRequest Message fail 1");
    mixer.value = r.u32();
    for (uint16_t& v : mixer.values) v = r.u16();
    r.skip(_extLen);
  }
  return static_cast<int>(r.pos());
}

int VideoRequestMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  // Only the fixed head is tested here, requests as they come. A later failure leaves a partly
  // filled buffer, which sendMessage drops on the negative result.
  if (requests.size() > 0xFF || !w.has(4 + size_t{_extLen}))
    return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail 1 ");
  w.u8(static_cast<uint8_t>(requests.size()));
  w.u8(hasLayout ? 2 : 1);
  w.u16(value16);
  w.zeros(_extLen);
  for (const KZSERVICE::StreamRequest& request : requests) {
    if (!w.has(12)) return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail 2");
    // Eight levels must be refused, since read masks the count to three bits: 8 would arrive as 0
    // and the formats would be taken for the next request.
    if (request.levels.size() > maxFormatsPerStream || !w.has(12 + 2 * request.levels.size()))
      return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail 3");
    w.u32(request.ssrc);
    w.u32(request.pid);
    w.u16(request.kbps);
    w.u8(static_cast<uint8_t>((request.anyCapability ? 0x01 : 0) | (request.reserved1 ? 0x02 : 0)));
    w.u8(static_cast<uint8_t>(request.levels.size()));
    for (const KZSERVICE::StreamRequest::Level& level : request.levels)
      writeFormatItem(w, {level.resolution, level.frameRate, level.codec});
  }
  if (!hasLayout) return static_cast<int>(w.pos());
  if (layout.mixers.size() > 0xFF || !w.has(8 + size_t{_extLen}))
    return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail 4");
  w.u8(layout.value1);
  w.u8(layout.value2);
  w.u32(layout.value32);
  w.u8(static_cast<uint8_t>(layout.mixers.size()));
  // The second copy of the count fills the octet that read skips.
  w.u8(static_cast<uint8_t>(layout.mixers.size()));
  w.zeros(_extLen);
  for (const KZME::VideoMixerInfo& mixer : layout.mixers) {
    if (!w.has(12 + size_t{_extLen})) return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail 4");
    w.u32(mixer.value);
    for (uint16_t v : mixer.values) w.u16(v);
    w.zeros(_extLen);
  }
  return static_cast<int>(w.pos());
}

// The extension counts after the message head, the layout head and each mixer, but not after a
// request. Without extension, one request of two levels and a layout of two mixers take the prefix
// plus 4 + 16 + 8 + 24 = 52.
int VideoRequestMessage::size() {
  size_t bytes = prefixSize() + 4 + _extLen;
  for (const KZSERVICE::StreamRequest& request : requests) bytes += 12 + 2 * request.levels.size();
  if (hasLayout) bytes += 8 + _extLen + (12 + _extLen) * layout.mixers.size();
  return static_cast<int>(bytes);
}

// --- Type 9 -------------------------------------------------------------------
int MCUVideoRequestMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  requests.clear();
  if (!r.has(4)) return udpMsgFail(KZPLAT::kLogInfo, "read MCUVideoRequestCommand Message fail 1");
  const uint8_t count = r.u8();
  value8 = r.u8();
  value16 = r.u16();
  if (!r.skip(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "read MCUVideoRequestCommand Message fail 1");
  requests.resize(count);
  for (KZSERVICE::MCUStreamReq& request : requests) {
    if (!r.has(6)) return udpMsgFail(KZPLAT::kLogInfo, "read MCUVideoRequestCommand Message fail 2");
    request.ssrc = r.u32();
    request.mask = r.u8();
    // Formats sit in bits 2-0 and bandwidth pairs in bits 7-3: 0x13 means three formats and two
    // pairs, so the request takes 6 + 3 * 2 + 2 * 4 = 20 octets.
    const uint8_t counts = r.u8();
    const uint8_t formats = counts & 0x07;
    const uint8_t pairs = counts >> 3;
    for (uint8_t i = 0; i < formats; ++i) {
      if (!r.has(2)) return udpMsgFail(KZPLAT::kLogInfo, "read MCUVideoRequestCommand Message fail 3");
      const KZME::VideoFormatReq format = readFormatItem(r);
      request.resolutions.push_back({format.res, format.fr, format.pt});
    }
    for (uint8_t i = 0; i < pairs; ++i) {
      if (!r.has(4)) return udpMsgFail(KZPLAT::kLogInfo, "read MCUVideoRequestCommand Message fail 4");
      KZSERVICE::MCUStreamReq::Bandwidth pair;
      pair.kbps = r.u16();
      pair.weight = r.u16();
      request.bandwidths.push_back(pair);
    }
  }
  return static_cast<int>(r.pos());
}

int MCUVideoRequestMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  if (requests.size() > 0xFF || !w.has(4 + size_t{_extLen}))
    return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail");
  w.u8(static_cast<uint8_t>(requests.size()));
  w.u8(value8);
  w.u16(value16);
  w.zeros(_extLen);
  for (const KZSERVICE::MCUStreamReq& request : requests) {
    // The tests grow from head to formats to pairs, so the log text tells which part did not fit.
    // They precede the request's first octet, so no request is written in part.
    if (!w.has(6)) return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail 1");
    if (request.resolutions.size() > maxFormatsPerStream || !w.has(6 + 2 * request.resolutions.size()))
      return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail 2");
    // 32 pairs would shift to 256 and vanish in the cast to one octet, so the peer would see none.
    if (request.bandwidths.size() > maxPairsPerStream ||
        !w.has(6 + 2 * request.resolutions.size() + 4 * request.bandwidths.size()))
      return udpMsgFail(KZPLAT::kLogInfo, "write StreamRequest Message fail 3");
    w.u32(request.ssrc);
    w.u8(request.mask);
    w.u8(static_cast<uint8_t>(request.resolutions.size() | request.bandwidths.size() << 3));
    for (const KZSERVICE::MCUStreamReq::Resolution& res : request.resolutions)
      writeFormatItem(w, {res.resolution, res.frameRate, res.payloadType});
    for (const KZSERVICE::MCUStreamReq::Bandwidth& pair : request.bandwidths) {
      w.u16(static_cast<uint16_t>(pair.kbps));
      w.u16(static_cast<uint16_t>(pair.weight));
    }
  }
  return static_cast<int>(w.pos());
}

int MCUVideoRequestMessage::size() {
  size_t bytes = prefixSize() + 4 + _extLen;
  for (const KZSERVICE::MCUStreamReq& request : requests)
    bytes += 6 + 2 * request.resolutions.size() + 4 * request.bandwidths.size();
  return static_cast<int>(bytes);
}

// --- Type 18 ------------------------------------------------------------------
int AudioRequestMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  items.clear();
  if (!r.has(6)) return udpMsgFail(KZPLAT::kLogInfo, "read AudioRequestMessage Message fail 1");
  const uint8_t count = r.u8();
  r.skip(1);
  value16 = r.u16();
  value8 = r.u8();
  // Only bit 0 carries the flag; the other bits are ignored, here and in the solo octet of an
  // item.
  flag = (r.u8() & 0x01) != 0;
  if (!r.skip(_extLen)) return udpMsgFail(KZPLAT::kLogInfo, "read AudioRequestMessage Message fail 1");
  items.resize(count);
  for (KZME::AudioRequestItem& item : items) {
    if (!r.has(5)) return udpMsgFail(KZPLAT::kLogInfo, "read AudioRequestMessage Message fail 2");
    // pid is signed in memory and unsigned on the wire; the casts in read and write undo each
    // other, so -1 travels as 0xFFFFFFFF and comes back as -1.
    item.pid = static_cast<int32_t>(r.u32());
    item.solo = (r.u8() & 0x01) != 0;
  }
  return static_cast<int>(r.pos());
}

int AudioRequestMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  if (items.size() > 0xFF || !w.has(6 + size_t{_extLen}))
    return udpMsgFail(KZPLAT::kLogInfo, "write AudioRequestMessage Message fail 1 ");
  w.u8(static_cast<uint8_t>(items.size()));
  w.u8(1);
  w.u16(value16);
  w.u8(value8);
  w.u8(flag ? 1 : 0);
  w.zeros(_extLen);
  for (const KZME::AudioRequestItem& item : items) {
    if (!w.has(5)) return udpMsgFail(KZPLAT::kLogInfo, "write AudioRequestMessage Message fail 2");
    w.u32(static_cast<uint32_t>(item.pid));
    w.u8(item.solo ? 1 : 0);
  }
  return static_cast<int>(w.pos());
}

int AudioRequestMessage::size() { return static_cast<int>(prefixSize() + 6 + _extLen + 5 * items.size()); }

// --- Types 19, 20 -------------------------------------------------------------
int MediaSessionStateMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // Start and update share this code; the texts handed to the constructor tell them apart in the
  // log. The length is fixed, so one check is enough.
  if (!r.has(5 + size_t{_extLen})) return udpMsgFail(KZPLAT::kLogError, _readFail);
  sessionId = r.u8();
  // The mute octets are kept as they arrive, not reduced to true or false, so write returns the
  // same values.
  atxMute = r.u8();
  arxMute = r.u8();
  vtxMute = r.u8();
  vrxMute = r.u8();
  r.skip(_extLen);
  return static_cast<int>(r.pos());
}

int MediaSessionStateMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  if (!w.has(5 + size_t{_extLen})) return udpMsgFail(KZPLAT::kLogError, _writeFail);
  w.u8(sessionId);
  w.u8(atxMute);
  w.u8(arxMute);
  w.u8(vtxMute);
  w.u8(vrxMute);
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

int MediaSessionStateMessage::size() { return prefixSize() + 5 + _extLen; }

// --- Type 21 ------------------------------------------------------------------
int StopMediaSessionMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // The id and the extension are tested together, so sessionId stays unchanged when the body is
  // too short.
  if (!r.has(1 + size_t{_extLen}))
    return udpMsgFail(KZPLAT::kLogError, "read stop multi media group msg report Command fail");
  sessionId = r.u8();
  r.skip(_extLen);
  return static_cast<int>(r.pos());
}

int StopMediaSessionMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  if (!w.has(1 + size_t{_extLen}))
    return udpMsgFail(KZPLAT::kLogError, "write stop multi media group msg report Command fail");
  w.u8(sessionId);
  w.zeros(_extLen);
  return static_cast<int>(w.pos());
}

int StopMediaSessionMessage::size() { return prefixSize() + 1 + _extLen; }

// --- Type 22 ------------------------------------------------------------------
int SetSessionResourceMessage::read(const uint8_t* body, size_t length) {
  const int prefix = readPrefix(body, length);
  if (prefix < 0) return -1;
  MsgReader r(body, length, prefix);
  // Only the list is emptied: the other fields are overwritten once the checks pass, and the six
  // leading ones keep their old values if the first check fails.
  resource.streamSsrcs.clear();
  // Six 32-bit fields and the count octet: 6 * 4 + 1 = 25. The list and lastValue are checked
  // later, when the count is known.
  if (!r.has(25)) return udpMsgFail(KZPLAT::kLogError, "read set group resource Command fail");
  // Both sides copy these six as they stand in a little-endian memory.
  resource.sessionId = r.u32le();
  resource.audioRtpChannelId = r.u32le();
  resource.audioRtcpChannelId = r.u32le();
  resource.videoRtpChannelId = r.u32le();
  resource.videoRtcpChannelId = r.u32le();
  resource.audioSsrc = r.u32le();
  const uint8_t count = r.u8();
  // The added 4 is lastValue, which is present even when the list is empty: a count of 2 needs 12
  // octets, a count of 0 needs 4.
  if (!r.skip(_extLen) || !r.has(4u * count + 4))
    return udpMsgFail(KZPLAT::kLogError, "read set group resource Command fail");
  // From here on the values use the ordinary u32, not the little-endian reader of the six fields
  // above; write makes the same switch.
  for (uint8_t i = 0; i < count; ++i) resource.streamSsrcs.push_back(r.u32());
  resource.lastValue = r.u32();
  return static_cast<int>(r.pos());
}

int SetSessionResourceMessage::write(uint8_t* buffer, size_t room) {
  const int prefix = writePrefix(buffer, room);
  if (prefix < 0) return -1;
  MsgWriter w(buffer, room, prefix);
  // 29 is the 25 octets read checks first plus 4 for lastValue, so the writes below need no
  // further test.
  if (resource.streamSsrcs.size() > 0xFF || !w.has(29 + size_t{_extLen} + 4 * resource.streamSsrcs.size()))
    return udpMsgFail(KZPLAT::kLogError, "write set group resource Command fail");
  w.u32le(resource.sessionId);
  w.u32le(resource.audioRtpChannelId);
  w.u32le(resource.audioRtcpChannelId);
  w.u32le(resource.videoRtpChannelId);
  w.u32le(resource.videoRtcpChannelId);
  w.u32le(resource.audioSsrc);
  w.u8(static_cast<uint8_t>(resource.streamSsrcs.size()));
  w.zeros(_extLen);
  for (uint32_t ssrc : resource.streamSsrcs) w.u32(ssrc);
  w.u32(resource.lastValue);
  return static_cast<int>(w.pos());
}

int SetSessionResourceMessage::size() {
  return static_cast<int>(prefixSize() + 29 + _extLen + 4 * resource.streamSsrcs.size());
}

}  // namespace KZMG
