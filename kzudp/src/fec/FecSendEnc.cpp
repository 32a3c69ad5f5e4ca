/*
 * Buffers outgoing packets into a group and, once it closes, sends it as slices followed by
 * redundancy packets. A packet passes admitPacket, is copied into the buffer, and closingCheck
 * then decides whether closeGroup runs now; a check-only call goes straight to that decision. The
 * result travels up unchanged: true leaves the packet to the caller, false means that the group
 * has taken it. A group ends in emptyGroup, and a refused packet first lets a timed-out group
 * leave, so output order follows input order.
 */
#include "kzudp/src/fec/FecSendEnc.h"

#include <cstring>

namespace FEC {

FecSendEnc::FecSendEnc(IFecEncoderCallback* callback) : _callback(callback) {}

std::unique_ptr<IFecEncoder> createFecEncoder(IFecEncoderCallback* callback) {
  return std::make_unique<FecSendEnc>(callback);
}

void FecSendEnc::report(const char* text) {
  if (_callback != nullptr) _callback->onFecError(text);
}

void FecSendEnc::reportThunk(void* context, const char* text) {
  static_cast<FecSendEnc*>(context)->report(text);
}

bool FecSendEnc::admitPacket(uint32_t length, uint16_t& redundancyCount) {
  if (redundancyCount > kFecMaxRdtNum) {
    report("Error: rdtNum > MaxRdtNum");
    // More rows than there are slots for: protect with as many as fit.
    redundancyCount = kFecMaxRdtNum;
  }
  // A packet that cannot travel in a slot with its redundancy packets never
  // enters a group; the caller sends it as it is.
  if (length == 0) {
    report("Error: inbufLen <= 0");
    return false;
  }
  if (length > kFecMaxSourcePacket) {
    // Lengths from 1385 to 1499 are refused without a text.
    if (length >= 1500) report("Error: inbufLen >= 1500");
    return false;
  }
  return true;
}

bool FecSendEnc::encodePacket(const uint8_t* bytes, uint16_t length, bool checkOnly,
                              uint64_t timeMs, uint16_t timeLimitMs, uint16_t redundancyCount) {
  if (checkOnly) return closingCheck(true, timeMs, timeLimitMs, redundancyCount);
  if (bytes == nullptr) length = 0;
  if (!admitPacket(length, redundancyCount)) return refusePacket(timeMs, timeLimitMs);
  // Copied because the group may close only in a later call, when the caller's bytes may be gone.
  std::memcpy(_packets[_fecBufIndex], bytes, length);
  return addBufferedPacket(length, timeMs, timeLimitMs, redundancyCount);
}

bool FecSendEnc::encodePacketList(const uint8_t* const* pieces, const uint16_t* pieceLengths,
                                  int pieceCount, bool checkOnly, uint64_t timeMs,
                                  uint16_t timeLimitMs, uint16_t redundancyCount) {
  if (checkOnly) return closingCheck(true, timeMs, timeLimitMs, redundancyCount);
  // Summed in 32 bits: two pieces of 33000 octets give 66000 and are refused, where 16 bits would
  // wrap to 464 and pass.
  uint32_t total = 0;
  for (int i = 0; i < pieceCount; ++i) {
    if (pieces[i] != nullptr) total += pieceLengths[i];
  }
  if (!admitPacket(total, redundancyCount)) return refusePacket(timeMs, timeLimitMs);
  uint8_t* dst = _packets[_fecBufIndex];
  for (int i = 0; i < pieceCount; ++i) {
    // Skipped in the sum as well, so the octets copied match total.
    if (pieces[i] == nullptr) continue;
    std::memcpy(dst, pieces[i], pieceLengths[i]);
    dst += pieceLengths[i];
  }
  return addBufferedPacket(total, timeMs, timeLimitMs, redundancyCount);
}

bool FecSendEnc::refusePacket(uint64_t timeMs, uint16_t timeLimitMs) {
  // The caller sends a refused packet at once: a group that has timed out
  // leaves first, so that the output keeps the order of the input.
  return closingCheck(true, timeMs, timeLimitMs, _rdtNum);
}

bool FecSendEnc::addBufferedPacket(uint32_t length, uint64_t timeMs, uint16_t timeLimitMs,
                                   uint16_t redundancyCount) {
  // The time limit runs from the group's first packet; later ones do not push it forward.
  if (_fecBufIndex == 0) _lastTimestamp = timeMs;
  _packetLength[_fecBufIndex] = length;
  _allLen += length;
  if (length > _longest) _longest = length;
  ++_fecBufIndex;
  return closingCheck(false, timeMs, timeLimitMs, redundancyCount);
}

bool FecSendEnc::closingCheck(bool checkOnly, uint64_t timeMs, uint16_t timeLimitMs,
                              uint16_t redundancyCount) {
  if (_fecBufIndex > kMaxSourceNum) report("Error0: _FECBufIndex > MaxSourceNum");
  if (_fecBufIndex == kMaxSourceNum) {
    report("Warning: _FECBufIndex == MaxSourceNum");
    if (_rdtNum == 0) report("Error0: _RdtNum == 0");
    if (_allLen == 0) report("Error0: _allLen <= 0");
    if (_lastTimestamp == 0) report("Error0: _lasttimestamp == 0");
  }
  const bool timedOut = fecTimedOut(timeMs, _lastTimestamp, timeLimitMs);
  if (checkOnly) {
    if (!timedOut || _fecBufIndex == 0) return true;
  } else {
    // The newest packet's count applies to the whole group, including packets buffered under
    // another count.
    _rdtNum = static_cast<uint8_t>(redundancyCount);
    if (timeMs < _lastTimestamp) _lastTimestamp = timeMs;
    // The newest packet is already in the buffer but is left out of the sending below, since
    // returning true makes the caller send it: with 4 buffered, 3 go out here.
    if (_rdtNum == 0) {
      // FEC was switched off: the packets already buffered still go out, in
      // order, before the caller sends this one.
      sendBufferedUnprotected(_fecBufIndex - 1);
      emptyGroup(timeMs);
      return true;
    }
    if (!fecGroupMustClose(_fecBufIndex, _allLen, _longest, timedOut)) return false;
  }
  closeGroup();
  emptyGroup(timeMs);
  return checkOnly;
}

void FecSendEnc::sendBufferedUnprotected(int count) {
  if (_callback == nullptr) return;
  for (int i = 0; i < count; ++i) _callback->onFecPacket(_packets[i], _packetLength[i]);
}

void FecSendEnc::emptyGroup(uint64_t timeMs) {
  _fecBufIndex = 0;
  _allLen = 0;
  _longest = 0;
  _lastTimestamp = timeMs;
}

void FecSendEnc::closeGroup() {
  const int n = _fecBufIndex;
  if (n > kMaxSourceNum) report("Error1: _FECBufIndex > MaxSourceNum");
  for (int i = 0; i < n; ++i) {
    if (_packetLength[i] == 0) report("Error: inbufLen <= 0");
    if (_packetLength[i] >= 1500) report("Error: inbufLen >= 1500");
  }
  const FecTextSink sink{&FecSendEnc::reportThunk, this};
  const SliceChoice choice = selectSliceLength(_packetLength, n, sink);
  const uint32_t d = choice.sliceLength;
  // Without a usable slicing all n packets go out as they are, and _groupSeq stays, since no
  // header has carried it.
  if (choice.sliceCount > static_cast<uint32_t>(kMaxSourceNum) || d == 0) {
    sendBufferedUnprotected(n);
    return;
  }
  const uint8_t* packets[kMaxSourceNum];
  for (int i = 0; i < n; ++i) packets[i] = _packets[i];
  const int k = sliceGroup(packets, _packetLength, n, d, _slices, kMaxSourceNum, sink);
  const int r = _rdtNum;
  _sourceNum = static_cast<uint8_t>(k);

  for (int i = 0; i < k; ++i) {
    const SliceInfo& s = _slices[i];
    uint8_t* slot = _slots[i];
    writeSliceData(s, packets, d, slot + kHeaderSize);
    // A short slice that ends in zero gets code 1, for which the decoder discounts one marker
    // octet. In a rebuilt, zero-extended unit the end of such data could not be told from the
    // padding.
    const bool endsInZero = packets[s.packet][s.offset + s.dataLength - 1] == 0;
    _lengthCode[i] = static_cast<uint8_t>((s.isShort ? 0 : 2) | (endsInZero ? 1 : 0));
    _slotLength[i] = kHeaderSize + s.sentLength();
    const uint32_t stamp = _callback != nullptr ? _callback->getTimestamp() : 0;
    slot[0] = static_cast<uint8_t>(((s.first ? 1 : 2) << 4) | (s.follow & 0x0F));
    slot[1] = _groupSeq;
    // For slice 3 with code 2, r = 20 and k = 5 this gives 24 | 4 | 1 = 0x1D, and the next octet
    // becomes 0x45.
    slot[2] = static_cast<uint8_t>((i << 3) | (_lengthCode[i] << 1) | ((r >> 4) & 1));
    slot[3] = static_cast<uint8_t>(((r & 0x0F) << 4) | (k & 0x0F));
    for (int b = 0; b < 4; ++b) slot[4 + b] = static_cast<uint8_t>(stamp >> (8 * b));
  }

  // Units are header plus data, zero-extended to U = d + 8.
  const size_t unitLength = d + kHeaderSize;
  const uint8_t* units[kMaxSourceNum];
  uint8_t* parity[kFecMaxRdtNum];
  for (int i = 0; i < k; ++i) units[i] = _slots[i];
  for (int j = 0; j < r; ++j) parity[j] = _slots[k + j] + kHeaderSize;
  // Must follow the header writes: the redundancy covers the slice headers too, and the decoder
  // reads position, follow count and length code of a lost slice from its rebuilt header.
  encodeGroup(units, k, parity, r, unitLength);
  const uint32_t stamp = r > 0 && _callback != nullptr ? _callback->getTimestamp() : 0;
  for (int j = 0; j < r; ++j) {
    uint8_t* slot = _slots[k + j];
    slot[0] = 0x30;
    slot[1] = _groupSeq;
    // Position takes six bits here, against five in a slice header, because redundancy numbers run
    // up to k + r - 1, at most 41.
    slot[2] = static_cast<uint8_t>((k + j) << 2);
    slot[3] = 0;
    for (int b = 0; b < 4; ++b) slot[4 + b] = static_cast<uint8_t>(stamp >> (8 * b));
    // A slice length of 1000 gives units of 1008 and redundancy packets of 1016 octets.
    _slotLength[k + j] = static_cast<uint32_t>(kHeaderSize + unitLength);
  }
  if (_callback != nullptr) {
    for (int p = 0; p < k + r; ++p) _callback->onFecPacket(_slots[p], _slotLength[p]);
  }
  ++_groupSeq;
}

}  // namespace FEC
