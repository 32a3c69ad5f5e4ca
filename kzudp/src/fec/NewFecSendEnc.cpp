/*
 * Gathers packets into a group, then cuts the group into slices of one length and sends them with
 * redundancy packets computed across them. encodePacketList joins pieces and passes them to
 * encodePacket, which buffers a copy and asks fecGroupMustClose whether the group is done;
 * closeGroup then builds the output and resets the group. Output leaves through the callback, as
 * FEC packets or unprotected ones, and the return value is false on every path. No timer runs
 * here, so the caller has to call with null bytes to let a short group out during a pause.
 */
#include "kzudp/src/fec/NewFecSendEnc.h"

#include <algorithm>
#include <cstring>

#include "kzplat/src/Log.h"

namespace NEW_FEC {

std::unique_ptr<IFecEncoder> createFecEncoder(IFecEncoderCallback* callback) {
  return std::make_unique<FecSendEnc>(callback);
}

FecSendEnc::FecSendEnc(IFecEncoderCallback* callback) : _callback(callback) {
  // The FEC helpers report through a plain function and a context, so the sink holds this object's
  // address; a copied encoder would report through the old one.
  _sink.report = &FecSendEnc::reportToCallback;
  _sink.context = this;
}

void FecSendEnc::reportToCallback(void* context, const char* text) {
  static_cast<FecSendEnc*>(context)->reportError(text);
}

void FecSendEnc::reportError(const char* text) { _callback->onFecError(text); }

bool FecSendEnc::encodePacketList(const uint8_t* const* pieces, const uint16_t* pieceLengths,
                                  int pieceCount, uint64_t timeMs, uint16_t timeLimitMs,
                                  uint16_t rdtNum) {
  if (pieces == nullptr || pieceLengths == nullptr || pieceCount <= 0) {
    // A missing or empty list counts as a tick: it can close a timed-out group but adds nothing.
    return encodePacket(nullptr, 0, timeMs, timeLimitMs, rdtNum);
  }
  uint64_t total = 0;
  for (int i = 0; i < pieceCount; ++i) total += pieceLengths[i];
  if (total > kListRoom) {
    // Cannot be one packet of a 16-bit length, so it cannot be handed back
    // whole either.
    reportError("Error: inbufLen >= 1500");
    return false;
  }
  uint32_t at = 0;
  for (int i = 0; i < pieceCount; ++i) {
    if (pieceLengths[i] == 0) continue;
    // Nothing has entered the group yet, so a null piece found halfway drops the list and leaves
    // the buffered packets as they were.
    if (pieces[i] == nullptr) {
      reportError("Error: inbufLen <= 0, index: %d\n");
      return false;
    }
    std::memcpy(_listBuffer + at, pieces[i], pieceLengths[i]);
    at += pieceLengths[i];
  }
  // The cast keeps the value, as total is at most 65535 here. A joined packet above
  // kNewFecMaxPacketLength comes back whole as an unprotected one.
  return encodePacket(_listBuffer, static_cast<uint16_t>(total), timeMs, timeLimitMs, rdtNum);
}

bool FecSendEnc::encodePacket(const uint8_t* bytes, uint16_t length, uint64_t timeMs,
                              uint16_t timeLimitMs, uint16_t rdtNum) {
  if (bytes == nullptr) {
    // The send stage's tick: a group that a pause in the media left short
    // still leaves once its time is up.
    if (_sourceDataIndex > 0 && FEC::fecTimedOut(timeMs, _lastTimestamp, timeLimitMs)) {
      closeGroup(timeMs);
    }
    return false;
  }
  if (length == 0 || length > kNewFecMaxPacketLength) {
    // Neither fits the slicing (an empty packet has no slice, a longer one no
    // 1400-octet unit at the receiver). A group that has timed out leaves
    // first so that the output keeps the input order.
    if (_sourceDataIndex > 0 && FEC::fecTimedOut(timeMs, _lastTimestamp, timeLimitMs)) {
      closeGroup(timeMs);
    }
    _callback->onUnprotectedPacket(bytes, length);
    return false;
  }

  if (_sourceDataIndex == 0) _lastTimestamp = timeMs;
  const bool timedOut = FEC::fecTimedOut(timeMs, _lastTimestamp, timeLimitMs);
  if (rdtNum > kNewFecMaxRdtNum) {
    reportError("Error: rdtNum > MaxRdtNum");
    // A group has room for 60 redundancy packets only.
    rdtNum = kNewFecMaxRdtNum;
  }
  _rdtNum = static_cast<uint8_t>(rdtNum);
  // If the time steps back, the group's start follows it: with a start of 1000 and a packet at
  // 990, later waits count from 990.
  if (timeMs < _lastTimestamp) _lastTimestamp = timeMs;
  std::memcpy(_packets[_sourceDataIndex], bytes, length);
  _packetLengths[_sourceDataIndex] = length;
  ++_sourceDataIndex;
  _allLen += length;

  if (_sourceDataIndex == kNewFecMaxSourceNum) {
    reportError("Warning: _SourceDataIndex == MaxSourceNum");
    if (_rdtNum == 0) reportError("Error0: _RdtNum == 0");
    if (_allLen == 0) reportError("Error0: allLen <= 0");
    if (_lastTimestamp == 0) reportError("Error0: _lasttimestamp == 0");
  } else if (_sourceDataIndex > kNewFecMaxSourceNum) {
    reportError("Error0: _SourceDataIndex > MaxSourceNum");
  }
  uint32_t longest = 0;
  for (int i = 0; i < _sourceDataIndex; ++i) longest = std::max(longest, _packetLengths[i]);
  // The group has to close by the time it holds kNewFecMaxSourceNum packets, because the next
  // packet is copied to _packets[_sourceDataIndex] with no other bound.
  if (!FEC::fecGroupMustClose(_sourceDataIndex, _allLen, longest, timedOut)) return false;
  closeGroup(timeMs);
  return false;
}

void FecSendEnc::handBackGroup() {
  for (int i = 0; i < _sourceDataIndex; ++i) {
    _callback->onUnprotectedPacket(_packets[i], _packetLengths[i]);
  }
}

// Needs at least one buffered packet, which encodePacket sees to. Whichever way the packets leave,
// the group is empty afterwards.
void FecSendEnc::closeGroup(uint64_t timeMs) {
  const int n = _sourceDataIndex;
  // Consistency texts; the checks on entry keep every group within them.
  if (n > kNewFecMaxSourceNum) reportError("Error1: _FECBufIndex > MaxSourceNum");
  const uint8_t* packets[kNewFecMaxSourceNum];
  for (int i = 0; i < n; ++i) {
    if (_packetLengths[i] == 0) reportError("Error: inbufLen <= 0, index: %d\n");
    if (_packetLengths[i] >= 1500) reportError("Error: inbufLen >= 1500");
    packets[i] = _packets[i];
  }

  const FEC::SliceChoice choice = FEC::selectSliceLength(_packetLengths, n, _sink);
  const uint32_t d = choice.sliceLength;
  if (choice.sliceCount > static_cast<uint32_t>(kNewFecMaxSourceNum) || d == 0) {
    // Too many slices to protect: the media still has to reach the peer.
    handBackGroup();
  } else {
    const int k = FEC::sliceGroup(packets, _packetLengths, n, d, _slices, kNewFecMaxSourceNum,
                                  _sink);
    const int r = _rdtNum;
    // A unit is one descriptor octet followed by d octets of slice data.
    const uint32_t unitLength = d + 1;
    const uint8_t* units[kNewFecMaxSourceNum];
    uint8_t* parity[kNewFecMaxRdtNum];
    for (int i = 0; i < k; ++i) {
      const FEC::SliceInfo& s = _slices[i];
      uint8_t* unit = _out[i] + kNewFecHeaderSize;
      uint8_t desc = static_cast<uint8_t>((s.follow & 0x0F) << 1);
      if (!s.first) desc |= kNewFecDescContinuation;
      if (s.isShort) desc |= kNewFecDescShort;
      if (s.marker) desc |= kNewFecDescMarker;
      unit[0] = desc;
      FEC::writeSliceData(s, packets, d, unit + 1);
      units[i] = unit;
    }
    KZPLAT::log("ME", KZPLAT::kLogDebug, "_RdtNum: %d \n", r);
    for (int j = 0; j < r; ++j) parity[j] = _out[k + j] + kNewFecHeaderSize;
    // The redundancy covers the descriptor as well as the data, but not the packet header, which
    // is written afterwards.
    FEC::encodeGroup(units, k, parity, r, unitLength);
    for (int p = 0; p < k + r; ++p) {
      uint8_t* h = _out[p];
      h[0] = _groupSeq;
      // The position sits above a low bit that marks redundancy: with k = 5 and r = 2 the slices
      // get 0, 2, 4, 6, 8 and the redundancy packets 11 and 13.
      h[1] = static_cast<uint8_t>((p << 1) | (p >= k ? 1 : 0));
      h[2] = static_cast<uint8_t>(k & 0x0F);
      h[3] = static_cast<uint8_t>(r & 0x3F);
    }
    for (int i = 0; i < k; ++i) {
      // A slice goes out only as long as its sentLength(), while redundancy packets carry the full
      // unit: with d = 100, a slice of 40 sends 41 octets after the header and a redundancy packet
      // 101.
      const uint32_t sent = kNewFecHeaderSize + 1 + _slices[i].sentLength();
      _callback->onFecPacket(_out[i], sent);
    }
    for (int j = 0; j < r; ++j) {
      _callback->onFecPacket(_out[k + j], kNewFecHeaderSize + unitLength);
    }
    // Advances only for groups sent with a header, so a group handed back leaves no gap; wraps
    // from 255 to 0.
    ++_groupSeq;
  }
  _sourceDataIndex = 0;
  _allLen = 0;
  _lastTimestamp = timeMs;
}

}  // namespace NEW_FEC
