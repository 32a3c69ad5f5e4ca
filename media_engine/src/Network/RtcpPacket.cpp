/*
 * Translates RTCP packets between their big-endian wire form and plain structs: reports, source
 * descriptions, BYE and feedback messages. A parse reads the common header, checks the sizes it
 * relies on and returns a byte count, or -1. To write a packet, the code reserves the header at
 * the end of the caller's vector, appends the body and fills in the header last, when the length
 * is known. The application feedback packets share a 13-byte head and add their own body behind
 * it. A failed parse may leave members partly overwritten, so the result has to be looked at
 * first.
 */
#include "media_engine/src/Network/RtcpPacket.h"

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "media_engine/src/Network/PktParser.h"

namespace KZNW {
namespace {

const char* const kCodecTag = "ME";
// The 16-bit length field holds words minus one, so the longest packet is 65536 words of 4 bytes,
// 0x40000.
constexpr uint32_t kCodecMaxLength = 0x40000;
constexpr size_t kCodecFeedbackFixed = 12;  // header, sender SSRC, media SSRC
constexpr size_t kCodecAppHead = 13;

// Reserves the header slot of a packet that begins at the vector's end.
size_t codecBegin(std::vector<uint8_t>& out) {
  // The start is kept as an index, not a pointer, since appending the body may reallocate the
  // vector. Whatever `out` held before stays in front of the new packet.
  const size_t start = out.size();
  out.insert(out.end(), 4, 0);
  return start;
}

// Completes a packet begun at `start`: sets the header and writes it. An
// invalid header (too many items, too long) takes the whole packet back out
// so that the caller never sends bytes that do not describe a packet.
int codecEnd(std::vector<uint8_t>& out, size_t start, RTCPHeader& header, uint8_t packetType, size_t count) {
  header.packetType = packetType;
  header.padding = false;
  const size_t length = out.size() - start;
  // The count field has five bits, so 31 is its highest value. Feedback packets pass their format
  // here instead of an item count, because RTCP keeps it in the same bits.
  if (count >= 32) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp item count: %zu\n", count);
    out.resize(start);
    return -1;
  }
  header.count = static_cast<uint8_t>(count);
  // An oversized length becomes 0x40004, which serialize is sure to reject; a plain cast to 32
  // bits could wrap a huge length to one that looks valid.
  header.length = length > kCodecMaxLength ? kCodecMaxLength + 4 : static_cast<uint32_t>(length);
  if (header.serialize(out, start) < 0) {
    out.resize(start);
    return -1;
  }
  return static_cast<int>(length);
}

RTCPReportBlock codecReadReportBlock(const uint8_t* p) {
  RTCPReportBlock block;
  block.ssrc = readU32BE(p, 0);
  block.fractionLost = p[4];
  // The cumulative lost is a signed 24-bit number (duplicates can make it
  // negative); sign-extend it.
  const uint32_t lost = (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
  // Bytes FF FF FF give 0xFFFFFF; the xor makes it 0x7FFFFF and the subtraction leaves -1. A 5
  // becomes 0x800005 and comes back as 5.
  block.cumulativeLost = static_cast<int32_t>(lost ^ 0x800000u) - 0x800000;
  block.extendedHighestSeq = readU32BE(p, 8);
  block.jitter = readU32BE(p, 12);
  block.lastSr = readU32BE(p, 16);
  block.delaySinceLastSr = readU32BE(p, 20);
  return block;
}

void codecWriteReportBlock(std::vector<uint8_t>& out, const RTCPReportBlock& block) {
  writeU32BE(out, block.ssrc);
  out.push_back(block.fractionLost);
  // Clamps to what 24 signed bits hold. Masking alone would turn 8388608 into 0x800000, which the
  // reader takes for -8388608.
  const int32_t lost = std::min<int32_t>(std::max<int32_t>(block.cumulativeLost, -8388608), 8388607);
  const uint32_t wire = static_cast<uint32_t>(lost) & 0xFFFFFFu;
  out.push_back(static_cast<uint8_t>(wire >> 16));
  out.push_back(static_cast<uint8_t>(wire >> 8));
  out.push_back(static_cast<uint8_t>(wire));
  writeU32BE(out, block.extendedHighestSeq);
  writeU32BE(out, block.jitter);
  writeU32BE(out, block.lastSr);
  writeU32BE(out, block.delaySinceLastSr);
}

// Unpacks 8 bytes: the SSRC, then 6 bits of exponent, 17 of mantissa and 9 of overhead, for a
// bitrate of mantissa times two to the exponent. Bytes 0B D0 90 28 after the SSRC give exponent 2,
// mantissa 98304 + 26624 + 72 = 125000 and overhead 40, which is 500000 bit/s.
RTCPTmmbEntry codecReadTmmbEntry(const uint8_t* p) {
  RTCPTmmbEntry entry;
  entry.ssrc = readU32BE(p, 0);
  entry.exponent = p[4] >> 2;
  entry.mantissa = (uint32_t(p[4] & 0x03) << 15) | (uint32_t(p[5]) << 7) | (p[6] >> 1);
  entry.overhead = (uint32_t(p[6] & 0x01) << 8) | p[7];
  return entry;
}

// Bits beyond a field's width are dropped, not clamped: a mantissa has to be brought below 131072
// by raising the exponent before it gets here, or its upper bits are lost.
void codecWriteTmmbEntry(std::vector<uint8_t>& out, const RTCPTmmbEntry& entry) {
  writeU32BE(out, entry.ssrc);
  out.push_back(static_cast<uint8_t>(((entry.exponent & 0x3F) << 2) | ((entry.mantissa >> 15) & 0x03)));
  out.push_back(static_cast<uint8_t>(entry.mantissa >> 7));
  out.push_back(static_cast<uint8_t>(((entry.mantissa & 0x7F) << 1) | ((entry.overhead >> 8) & 0x01)));
  out.push_back(static_cast<uint8_t>(entry.overhead));
}

// Header of a feedback packet whose declared length must fit the bytes left
// and hold at least `minimum` bytes. The two log lines name the packet.
bool codecParseFeedbackHeader(RTCPHeader& header, const uint8_t* data, size_t size, size_t minimum,
                             const char* lengthLog) {
  if (header.parse(data, size) < 0) return false;
  // Callers need both checks: the first lets them read up to header.length without looking at
  // `size` again, the second keeps `header.length - kCodecFeedbackFixed` from wrapping below zero
  // in their entry counts.
  if (header.length > size) {
    // `lengthLog` is the format string itself, so it must take a size_t and then a 32-bit
    // unsigned, in this order.
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, lengthLog, size, header.length);
    return false;
  }
  if (header.length < minimum) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp feedback len=%u, min=%zu", header.length, minimum);
    return false;
  }
  return true;
}

// TMMBR and TMMBN share their layout.
int codecParseTmmb(RTCPHeader& header, uint32_t& senderSsrc, uint32_t& mediaSsrc, std::vector<RTCPTmmbEntry>& entries,
                  const uint8_t* data, size_t size, const char* lengthLog) {
  if (!codecParseFeedbackHeader(header, data, size, kCodecFeedbackFixed, lengthLog)) return -1;
  senderSsrc = readU32BE(data, 4);
  mediaSsrc = readU32BE(data, 8);
  // The number of entries comes from the length, since the header's count field carries the
  // format. A length of 28 gives (28 - 12) / 8 = 2 entries; the division drops a partial one at
  // the end.
  const size_t count = (header.length - kCodecFeedbackFixed) / 8;
  entries.clear();
  for (size_t i = 0; i < count; ++i) entries.push_back(codecReadTmmbEntry(data + kCodecFeedbackFixed + 8 * i));
  return static_cast<int>(kCodecFeedbackFixed + 8 * count);
}

int codecWriteTmmb(RTCPHeader& header, uint32_t senderSsrc, uint32_t mediaSsrc,
                  const std::vector<RTCPTmmbEntry>& entries, uint8_t format, std::vector<uint8_t>& out) {
  const size_t start = codecBegin(out);
  writeU32BE(out, senderSsrc);
  writeU32BE(out, mediaSsrc);
  for (const RTCPTmmbEntry& entry : entries) codecWriteTmmbEntry(out, entry);
  return codecEnd(out, start, header, kRtcpRtpFb, format);
}

void codecReadPairs(const uint8_t* p, size_t count, std::vector<RTCPNackPair>& pairs) {
  pairs.clear();
  for (size_t i = 0; i < count; ++i) {
    RTCPNackPair pair;
    pair.pid = readU16BE(p, 4 * i);
    pair.blp = readU16BE(p, 4 * i + 2);
    pairs.push_back(pair);
  }
}

void codecWritePairs(std::vector<uint8_t>& out, const std::vector<RTCPNackPair>& pairs) {
  for (const RTCPNackPair& pair : pairs) {
    writeU16BE(out, pair.pid);
    writeU16BE(out, pair.blp);
  }
}

}  // namespace

// Lists the numbers a set of NACK pairs asks for: pid itself, then pid + j + 1 for each set bit j
// of blp. Pid 100 with blp 0x0005 yields 100, 101 and 103. The cast wraps past 65535 to 0, as
// sequence numbers do. A number that two pairs name appears twice.
std::vector<uint16_t> expandNackPairs(const std::vector<RTCPNackPair>& pairs) {
  std::vector<uint16_t> sequences;
  for (const RTCPNackPair& pair : pairs) {
    sequences.push_back(pair.pid);
    for (int j = 0; j < 16; ++j) {
      if (pair.blp & (1u << j)) sequences.push_back(static_cast<uint16_t>(pair.pid + j + 1));
    }
  }
  return sequences;
}

// ---- common header

int RTCPHeader::parse(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 4) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "invalid rtcp header length: %zu\n", size);
    return -1;
  }
  version = data[0] >> 6;
  padding = (data[0] & 0x20) != 0;
  count = data[0] & 0x1F;
  packetType = data[1];
  // A field of 6 means (6 + 1) * 4 = 28 bytes, header included. This is what the sender declared;
  // it is not compared with `size` here, so the packet parsers have to bound their own reads.
  length = (uint32_t(readU16BE(data, 2)) + 1) * 4;
  return 4;
}

// Overwrites four bytes that must already exist at `position`; it does not append. The checks come
// before the first write, so a refused header leaves the vector as it was.
int RTCPHeader::serialize(std::vector<uint8_t>& out, size_t position) const {
  if (out.size() < position + 4) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp header, size: %zu\n", out.size());
    return -1;
  }
  if (version != 2) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp header version: %d\n", version);
    return -1;
  }
  if (count >= 32) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp item count: %d\n", count);
    return -1;
  }
  // A length below 4 cannot be expressed (the field holds words minus one).
  if (length % 4 != 0 || length < 4 || length > kCodecMaxLength) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp len: %d\n", static_cast<int>(length));
    return -1;
  }
  out[position] = static_cast<uint8_t>((version << 6) | (padding ? 0x20 : 0) | count);
  out[position + 1] = packetType;
  putU16BE(&out[position + 2], static_cast<uint16_t>(length / 4 - 1));
  return 4;
}

// ---- SR

int SenderReportMessagePacket::parse(const uint8_t* data, size_t size) {
  if (header.parse(data, size) < 0) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "parse sr fail");
    return -1;
  }
  // The header, the SSRC and five sender words make 28 bytes, read below without further checks.
  if (size < 28) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp sr sendr len: %zu\n", size - 4);
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "parse sr fail");
    return -1;
  }
  senderInfo.ssrc = readU32BE(data, 4);
  senderInfo.ntpMsw = readU32BE(data, 8);
  senderInfo.ntpLsw = readU32BE(data, 12);
  senderInfo.rtpTimestamp = readU32BE(data, 16);
  senderInfo.packetCount = readU32BE(data, 20);
  senderInfo.octetCount = readU32BE(data, 24);
  // A count of 2 needs 28 + 48 = 76 bytes. The declared length has to cover them, but that length
  // is not tied to the buffer here, so the loop checks each block against `size` before reading
  // it.
  const size_t needed = 28 + 24 * size_t(header.count);
  if (needed > header.length) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp sr len=%u, count=%d", header.length, header.count);
    return -1;
  }
  reportBlocks.clear();
  for (int i = 0; i < header.count; ++i) {
    const size_t offset = 28 + 24 * size_t(i);
    if (offset + 24 > size) {
      KZPLAT::log(kCodecTag, KZPLAT::kLogError, "parse sr fail index=%d", i);
      return -1;
    }
    reportBlocks.push_back(codecReadReportBlock(data + offset));
  }
  return static_cast<int>(needed);
}

int SenderReportMessagePacket::serialize(std::vector<uint8_t>& out) {
  const size_t start = codecBegin(out);
  writeU32BE(out, senderInfo.ssrc);
  writeU32BE(out, senderInfo.ntpMsw);
  writeU32BE(out, senderInfo.ntpLsw);
  writeU32BE(out, senderInfo.rtpTimestamp);
  writeU32BE(out, senderInfo.packetCount);
  writeU32BE(out, senderInfo.octetCount);
  for (const RTCPReportBlock& block : reportBlocks) codecWriteReportBlock(out, block);
  // With 32 or more blocks codecEnd takes the whole report back out and the result is -1; no
  // shortened report is written.
  return codecEnd(out, start, header, kRtcpSr, reportBlocks.size());
}

// ---- RR

int ReceiverReportMessagePacket::parse(const uint8_t* data, size_t size) {
  if (header.parse(data, size) < 0) return -1;
  if (size < 8) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rr ssrc len: %zu", size - 4);
    return -1;
  }
  ssrc = readU32BE(data, 4);
  const size_t needed = 8 + 24 * size_t(header.count);
  if (needed > header.length) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp rr len=%u, count=%d", header.length, header.count);
    return -1;
  }
  reportBlocks.clear();
  for (int i = 0; i < header.count; ++i) {
    const size_t offset = 8 + 24 * size_t(i);
    if (offset + 24 > size) {
      // `size - offset` cannot wrap: the first offset is 8, covered by the check above, and each
      // later one is the end of a block that fitted.
      KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv rtcp rr length: %zu\n", size - offset);
      KZPLAT::log(kCodecTag, KZPLAT::kLogError, "parse rr failed index=%d", i);
      return -1;
    }
    reportBlocks.push_back(codecReadReportBlock(data + offset));
  }
  return static_cast<int>(needed);
}

int ReceiverReportMessagePacket::serialize(std::vector<uint8_t>& out) {
  const size_t start = codecBegin(out);
  writeU32BE(out, ssrc);
  for (const RTCPReportBlock& block : reportBlocks) codecWriteReportBlock(out, block);
  return codecEnd(out, start, header, kRtcpRr, reportBlocks.size());
}

// ---- SDES

int SourceDescriptionMessagePacket::parse(const uint8_t* data, size_t size) {
  if (header.parse(data, size) < 0) return -1;
  chunks.clear();
  // `pos` stays at or below `size` throughout, starting with the 4 header bytes known to exist, so
  // the `size - pos` comparisons cannot wrap.
  size_t pos = 4;
  for (int i = 0; i < header.count; ++i) {
    const size_t start = pos;
    const char* failure = nullptr;
    RTCPSdesChunk chunk;
    if (size - pos < 4) {
      failure = "parse sed type fail";
    } else {
      chunk.ssrc = readU32BE(data, pos);
      pos += 4;
      // Walks the items as type, length and value until type 0, which has no length byte. Only
      // type 1, the CNAME, is kept and the others are stepped over; if a chunk holds several, the
      // last one stays.
      while (failure == nullptr) {
        if (pos >= size) {
          failure = "parse sed ype fail";
          break;
        }
        const uint8_t type = data[pos++];
        if (type == 0) break;
        if (pos >= size) {
          failure = "parse sed len fail";
          break;
        }
        const uint8_t length = data[pos++];
        if (size - pos < length) {
          failure = "read sde value fail";
          break;
        }
        if (type == 1) chunk.cname.assign(reinterpret_cast<const char*>(data + pos), length);
        pos += length;
      }
      if (failure == nullptr) {
        // Rounds the chunk, terminator included, up to whole words. A chunk at 4 with a CNAME of 3
        // characters takes 4 + 2 + 3 + 1 = 10 bytes, padded to 12, so the next one begins at 16.
        const size_t padded = (pos - start + 3) & ~size_t(3);
        if (start + padded > size) {
          failure = "skip sed padding fail";
        } else {
          pos = start + padded;
        }
      }
    }
    if (failure != nullptr) {
      KZPLAT::log(kCodecTag, KZPLAT::kLogError, "%s", failure);
      KZPLAT::log(kCodecTag, KZPLAT::kLogError, "parse SDE trunk fail");
      return -1;
    }
    chunks.push_back(std::move(chunk));
  }
  return static_cast<int>(pos);
}

int SourceDescriptionMessagePacket::serialize(std::vector<uint8_t>& out) {
  const size_t start = codecBegin(out);
  for (const RTCPSdesChunk& chunk : chunks) {
    const size_t chunkStart = out.size();
    writeU32BE(out, chunk.ssrc);
    if (!chunk.cname.empty()) {
      // The item's length is a single byte, so a longer name is cut to 255.
      const size_t length = std::min<size_t>(chunk.cname.size(), 255);
      out.push_back(1);
      out.push_back(static_cast<uint8_t>(length));
      out.insert(out.end(), chunk.cname.begin(), chunk.cname.begin() + static_cast<std::ptrdiff_t>(length));
    }
    // The item list ends in a zero byte, then pads to a word boundary.
    const size_t zeros = 4 - (out.size() - chunkStart) % 4;
    // Adds between 1 and 4 zeros: a chunk already at a word boundary gets a whole word, since the
    // terminator is required even there. An empty name gives 4 + 4 = 8 bytes.
    out.insert(out.end(), zeros, 0);
  }
  return codecEnd(out, start, header, kRtcpSdes, chunks.size());
}

// ---- BYE

int ByeMessagePacket::parse(const uint8_t* data, size_t size) {
  if (header.parse(data, size) < 0) return -1;
  // With the declared length inside the buffer and the list inside the declared length, the reads
  // below need no check of their own. A count of 0 is accepted and gives an empty list.
  if (header.length > size) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv bye packet len=%zu, exp=%u", size, header.length);
    return -1;
  }
  const size_t needed = 4 + 4 * size_t(header.count);
  if (needed > header.length) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv bye count=%d, len=%u", header.count, header.length);
    return -1;
  }
  ssrcs.clear();
  for (int i = 0; i < header.count; ++i) ssrcs.push_back(readU32BE(data, 4 + 4 * size_t(i)));
  // A reason text behind the list is skipped with the declared length.
  return static_cast<int>(std::max<size_t>(needed, header.length));
}

int ByeMessagePacket::serialize(std::vector<uint8_t>& out) {
  const size_t start = codecBegin(out);
  for (uint32_t ssrc : ssrcs) writeU32BE(out, ssrc);
  return codecEnd(out, start, header, kRtcpBye, ssrcs.size());
}

// ---- generic NACK

int GenericNACKMessagePacket::parse(const uint8_t* data, size_t size) {
  if (!codecParseFeedbackHeader(header, data, size, kCodecFeedbackFixed, "inv nack packet len=%zu, exp=%u")) return -1;
  senderSsrc = readU32BE(data, 4);
  mediaSsrc = readU32BE(data, 8);
  const size_t count = (header.length - kCodecFeedbackFixed) / 4;
  codecReadPairs(data + kCodecFeedbackFixed, count, pairs);
  return static_cast<int>(kCodecFeedbackFixed + 4 * count);
}

int GenericNACKMessagePacket::serialize(std::vector<uint8_t>& out) {
  const size_t start = codecBegin(out);
  writeU32BE(out, senderSsrc);
  writeU32BE(out, mediaSsrc);
  codecWritePairs(out, pairs);
  return codecEnd(out, start, header, kRtcpRtpFb, kRtcpFmtNack);
}

// ---- TMMBR, TMMBN

int TMMBRMessagePacket::parse(const uint8_t* data, size_t size) {
  return codecParseTmmb(header, senderSsrc, mediaSsrc, entries, data, size, "inv tmmbr packet len=%zu, exp=%u");
}

int TMMBRMessagePacket::serialize(std::vector<uint8_t>& out) {
  // On the wire TMMBR and TMMBN differ only in this format value.
  return codecWriteTmmb(header, senderSsrc, mediaSsrc, entries, kRtcpFmtTmmbr, out);
}

int TMMBNMessagePacket::parse(const uint8_t* data, size_t size) {
  return codecParseTmmb(header, senderSsrc, mediaSsrc, entries, data, size, "inv tmmbn packet len=%zu,exp=%u");
}

int TMMBNMessagePacket::serialize(std::vector<uint8_t>& out) {
  return codecWriteTmmb(header, senderSsrc, mediaSsrc, entries, kRtcpFmtTmmbn, out);
}

// ---- FIR

int FIRMessagePacket::parse(const uint8_t* data, size_t size) {
  if (!codecParseFeedbackHeader(header, data, size, kCodecFeedbackFixed, "inv fir packet len=%zu, exp=%u")) return -1;
  senderSsrc = readU32BE(data, 4);
  mediaSsrc = readU32BE(data, 8);
  const size_t count = (header.length - kCodecFeedbackFixed) / 8;
  entries.clear();
  for (size_t i = 0; i < count; ++i) {
    // An entry is 8 bytes: SSRC, sequence number and three more, which are skipped here and
    // written as zeros.
    const uint8_t* p = data + kCodecFeedbackFixed + 8 * i;
    RTCPFirEntry entry;
    entry.ssrc = readU32BE(p, 0);
    entry.sequence = p[4];
    entries.push_back(entry);
  }
  return static_cast<int>(kCodecFeedbackFixed + 8 * count);
}

int FIRMessagePacket::write(std::vector<uint8_t>& out) {
  const size_t start = codecBegin(out);
  writeU32BE(out, senderSsrc);
  writeU32BE(out, mediaSsrc);
  for (const RTCPFirEntry& entry : entries) {
    writeU32BE(out, entry.ssrc);
    out.push_back(entry.sequence);
    out.insert(out.end(), 3, 0);
  }
  return codecEnd(out, start, header, kRtcpPsFb, kRtcpFmtFir);
}

// ---- application feedback head

int AppFeedbackMessagePacket::parse(const uint8_t* data, size_t size) {
  if (header.parse(data, size) < 0) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "parse rtcp header fail");
    return -1;
  }
  if (header.length > size) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv app feedback packet len=%zu, exp=%u", size, header.length);
    return -1;
  }
  // A declared length is a multiple of 4, so passing this check for 13 bytes means at least 16.
  if (header.length < kCodecAppHead) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv app feedback packet len=%u, min=%zu", header.length,
                kCodecAppHead);
    return -1;
  }
  senderSsrc = readU32BE(data, 4);
  mediaSsrc = readU32BE(data, 8);
  subType = data[12];
  return static_cast<int>(kCodecAppHead);
}

// Appends the head only and leaves the header slot zero. 13 bytes are no whole number of words, so
// a body has to bring the packet to a multiple of 4 before finish can write the header. The caller
// must note out.size() before this call, because finish needs that start.
int AppFeedbackMessagePacket::write(std::vector<uint8_t>& out) {
  header.packetType = kRtcpPsFb;
  header.count = kRtcpFmtAppFeedback;
  header.padding = false;
  out.insert(out.end(), 4, 0);
  writeU32BE(out, senderSsrc);
  writeU32BE(out, mediaSsrc);
  out.push_back(subType);
  return static_cast<int>(kCodecAppHead);
}

// Common start of the derived parsers. The qualified call stays with the head's own parse; a
// derived one would lead back here. `bodyEnd` is compared with the declared length, which that
// parse has already held against `size`, so the bytes up to `bodyEnd` may be read afterwards.
bool AppFeedbackMessagePacket::parseHead(const uint8_t* data, size_t size, size_t bodyEnd, const char* headFailLog) {
  if (AppFeedbackMessagePacket::parse(data, size) < 0) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "%s", headFailLog);
    return false;
  }
  if (bodyEnd > header.length) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv app feedback body len=%u, exp=%zu, subtype=%d", header.length,
                bodyEnd, subType);
    return false;
  }
  return true;
}

int AppFeedbackMessagePacket::finish(std::vector<uint8_t>& out, size_t start) {
  return codecEnd(out, start, header, kRtcpPsFb, kRtcpFmtAppFeedback);
}

// ---- ARR request and acknowledgement

namespace {

// Unpacks bit fields from bytes 13 to 15. The redundant level has its top bit in the first byte
// and the other three in the second: 4B 4D give count 2, main level 5, redundant level 8 + 2 = 10,
// maximum 3 and ptime level 1.
void codecReadArr(const uint8_t* data, const RTCPHeader& header, ARRFields* f) {
  f->count = data[13] >> 5;
  f->mainPkgLevel = (data[13] >> 1) & 0x0F;
  f->redundantPkgLevel = static_cast<uint8_t>(((data[13] & 0x01) << 3) | (data[14] >> 5));
  f->maxRedundantNum = (data[14] >> 2) & 0x07;
  f->ptimeLevel = data[14] & 0x03;
  f->extraLevel = data[15] >> 6;
  // Three bits can hold up to 7, but the count is capped at 4, the limit the writers assert. The
  // dump stays inside the buffer because parseHead has checked header.length.
  if (f->count > 4) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "dump error rtcp: %s", KZPLAT::hexDump(data, header.length).c_str());
    f->count = 4;
  }
}

// Each field is masked to its width, so an oversized value loses its own upper bits but cannot
// spill into a neighbour. The three bytes bring the 13-byte head to 16.
void codecWriteArr(std::vector<uint8_t>& out, const ARRFields& f) {
  out.push_back(static_cast<uint8_t>(((f.count & 0x07) << 5) | ((f.mainPkgLevel & 0x0F) << 1) |
                                     ((f.redundantPkgLevel >> 3) & 0x01)));
  out.push_back(static_cast<uint8_t>(((f.redundantPkgLevel & 0x07) << 5) | ((f.maxRedundantNum & 0x07) << 2) |
                                     (f.ptimeLevel & 0x03)));
  out.push_back(static_cast<uint8_t>((f.extraLevel & 0x03) << 6));
}

}  // namespace

int ARRRequestFeedbackPacket::parse(const uint8_t* data, size_t size) {
  if (!parseHead(data, size, 16, "parse feedback header fail")) return -1;
  codecReadArr(data, header, this);
  return 16;
}

int ARRRequestFeedbackPacket::write(std::vector<uint8_t>& out) {
  KZPLAT_ASSERT(count <= 4);
  KZPLAT_ASSERT(mainPkgLevel < 16);
  KZPLAT_ASSERT(redundantPkgLevel < 16);
  KZPLAT_ASSERT(maxRedundantNum < 8);
  KZPLAT_ASSERT(ptimeLevel < 4);
  subType = kAppFeedbackArrRequest;
  const size_t start = out.size();
  // The qualified name is needed: a plain write(out) would call this method again without end.
  // `start` is taken before it, because the head is part of the packet.
  AppFeedbackMessagePacket::write(out);
  codecWriteArr(out, *this);
  return finish(out, start);
}

int ARRAckFeedbackPacket::parse(const uint8_t* data, size_t size) {
  if (!parseHead(data, size, 16, "parse app feedback header fail")) return -1;
  codecReadArr(data, header, this);
  return 16;
}

int ARRAckFeedbackPacket::write(std::vector<uint8_t>& out) {
  KZPLAT_ASSERT(count <= 4);
  KZPLAT_ASSERT(mainPkgLevel < 16);
  KZPLAT_ASSERT(redundantPkgLevel < 16);
  subType = kAppFeedbackArrAck;
  const size_t start = out.size();
  AppFeedbackMessagePacket::write(out);
  codecWriteArr(out, *this);
  return finish(out, start);
}

// ---- DBR

int DBRFeedbackPacket::parse(const uint8_t* data, size_t size) {
  if (!parseHead(data, size, 20, "parse app feedback header fail")) return -1;
  // The type sits in the top three bits and the flag in bit 3, so 0x48 means type 2 with the flag
  // set. The other bits are ignored here and written as zeros.
  dbrType = data[13] >> 5;
  flag = (data[13] & 0x08) != 0;
  sequence = readU16BE(data, 14);
  bitrate = readU16BE(data, 16);
  duration = readU16BE(data, 18);
  return 20;
}

int DBRFeedbackPacket::write(std::vector<uint8_t>& out) {
  subType = kAppFeedbackDbr;
  const size_t start = out.size();
  AppFeedbackMessagePacket::write(out);
  out.push_back(static_cast<uint8_t>(((dbrType & 0x07) << 5) | (flag ? 0x08 : 0)));
  writeU16BE(out, sequence);
  writeU16BE(out, bitrate);
  writeU16BE(out, duration);
  return finish(out, start);
}

// ---- time sync

int TimeSyncFeedbackPacket::parse(const uint8_t* data, size_t size) {
  if (!parseHead(data, size, 16, "parse app feedback header fail")) return -1;
  timeSyncType = data[13] >> 5;
  pairCount = data[13] & 0x1F;
  identifier = readU16BE(data, 14);
  // parseHead vouched for 16 bytes only, so the type decides how many must be declared before the
  // fields behind them are read: three pairs of type 2 need 20 + 24 = 44. Types above 2 are
  // accepted with just the type, pair count and identifier.
  size_t needed = 16;
  switch (timeSyncType) {
    case 0:
      needed = 20;
      break;
    case 1:
      needed = 28;
      break;
    case 2:
      needed = 20 + 8 * size_t(pairCount);
      break;
    default:
      break;
  }
  if (needed > header.length) {
    KZPLAT::log(kCodecTag, KZPLAT::kLogError, "inv time sync len=%u, exp=%zu, type=%d", header.length, needed,
                timeSyncType);
    return -1;
  }
  // Only the fields of the received type are set; the others keep what the object held before.
  if (timeSyncType == 0) {
    t0 = readU32BE(data, 16);
  } else if (timeSyncType == 1) {
    t0 = readU32BE(data, 16);
    sendTime = readU32BE(data, 20);
    holdTime = readU32BE(data, 24);
  } else if (timeSyncType == 2) {
    value = readU32BE(data, 16);
    syncMap.clear();
    for (size_t i = 0; i < pairCount; ++i) syncMap[readU32BE(data, 20 + 8 * i)] = readU32BE(data, 24 + 8 * i);
  }
  return static_cast<int>(needed);
}

int TimeSyncFeedbackPacket::write(std::vector<uint8_t>& out) {
  subType = kAppFeedbackTimeSync;
  const size_t start = out.size();
  AppFeedbackMessagePacket::write(out);
  // The pair count shares its byte with the type and has five bits, so kMaxPairs must not exceed
  // 31 or it would run into the type. Types other than 2 write 0.
  const size_t pairs = timeSyncType == 2 ? std::min<size_t>(syncMap.size(), kMaxPairs) : 0;
  out.push_back(static_cast<uint8_t>(((timeSyncType & 0x07) << 5) | pairs));
  writeU16BE(out, identifier);
  if (timeSyncType == 0) {
    writeU32BE(out, t0);
  } else if (timeSyncType == 1) {
    writeU32BE(out, t0);
    writeU32BE(out, sendTime);
    writeU32BE(out, holdTime);
  } else if (timeSyncType == 2) {
    writeU32BE(out, value);
    size_t written = 0;
    for (const auto& pair : syncMap) {
      // Stops once `pairs` entries are out, so that the body matches the count already written; a
      // larger map loses the entries that come later in its order.
      if (written++ == pairs) break;
      writeU32BE(out, pair.first);
      writeU32BE(out, pair.second);
    }
  }
  return finish(out, start);
}

// ---- retransmission request

int RetransReqFeedbackPacket::parse(const uint8_t* data, size_t size) {
  if (!parseHead(data, size, 16, "parse app feedback header fail")) return -1;
  const size_t count = (header.length - 16) / 4;
  codecReadPairs(data + 16, count, pairs);
  return static_cast<int>(16 + 4 * count);
}

int RetransReqFeedbackPacket::write(std::vector<uint8_t>& out) {
  subType = kAppFeedbackRetransReq;
  const size_t start = out.size();
  AppFeedbackMessagePacket::write(out);
  // Three filler bytes bring the head from 13 to 16, where parse expects the first pair.
  out.insert(out.end(), 3, 0);
  codecWritePairs(out, pairs);
  return finish(out, start);
}

// ---- media sync

int MediaSyncFeedbackPacket::parse(const uint8_t* data, size_t size) {
  if (!parseHead(data, size, 20, "parse app feedback header fail")) return -1;
  value = readU32BE(data, 16);
  // Declared lengths are multiples of 4, so one above 20 is at least 24 and byte 20 exists. The
  // shorter form without it reads as 0; write produces the 24-byte form.
  byteValue = header.length > 20 ? data[20] : 0;
  return header.length > 20 ? 24 : 20;
}

int MediaSyncFeedbackPacket::write(std::vector<uint8_t>& out) {
  subType = kAppFeedbackMediaSync;
  const size_t start = out.size();
  AppFeedbackMessagePacket::write(out);
  out.insert(out.end(), 3, 0);
  writeU32BE(out, value);
  out.push_back(byteValue);
  out.insert(out.end(), 3, 0);
  return finish(out, start);
}

}  // namespace KZNW
