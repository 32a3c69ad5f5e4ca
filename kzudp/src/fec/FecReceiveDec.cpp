/*
 * Collects the slices and redundancy packets of one group, restores lost slices and hands the
 * source packets to the callback. decodePacket sorts a datagram by the top nibble of its first
 * octet, checks it and passes it to file, which stores it by position. A group ends when its last
 * position is filed, on a plain packet, or on a packet of another group that is not dropped as
 * late. finishGroup then counts losses, rebuilds, delivers and clears, in that order, because the
 * earlier steps read state that clearGroup wipes. A slot length of 0 marks a missing position
 * throughout.
 */
#include "kzudp/src/fec/FecReceiveDec.h"

#include <cstring>

namespace FEC {

namespace {

// Five bits spread over two octets, with bit 0 of h[2] on top. For 30, that bit is 1 and h[3] >> 4
// is 14, giving 16 + 14.
inline uint8_t fecRdtOf(const uint8_t* h) {
  return static_cast<uint8_t>(((h[2] & 1) << 4) | (h[3] >> 4));
}
inline uint8_t fecSourcesOf(const uint8_t* h) { return h[3] & 0x0F; }
inline uint32_t fecSenderTimeOf(const uint8_t* h) {
  return static_cast<uint32_t>(h[4]) | (static_cast<uint32_t>(h[5]) << 8) |
         (static_cast<uint32_t>(h[6]) << 16) | (static_cast<uint32_t>(h[7]) << 24);
}
// Data octets a source slice carries: after the header, without the marker.
inline uint32_t fecMinimumSourceLength(uint8_t lengthCode) { return lengthCode == 1 ? 10 : 9; }

}  // namespace

FecReceiveDec::FecReceiveDec(IFecDecoderCallback* callback) : _callback(callback) {}

std::unique_ptr<IFecDecoder> createFecDecoder(IFecDecoderCallback* callback) {
  return std::make_unique<FecReceiveDec>(callback);
}

// The wire is not trusted: a source slice must name a group the encoder can
// produce (1..12 slices, at most 30 redundancy packets), sit at a source
// position, and carry at least one data octet (two with the marker).
bool FecReceiveDec::sourceHeaderValid(const uint8_t* bytes, uint32_t length) {
  const uint8_t k = fecSourcesOf(bytes);
  const uint8_t r = fecRdtOf(bytes);
  const uint8_t position = bytes[2] >> 3;
  const uint8_t lengthCode = (bytes[2] >> 1) & 3;
  if (k == 0 || k > kMaxSourceNum || r > kFecMaxRdtNum) return false;
  // file indexes its slots by this position without a further check, so this test keeps it in
  // bounds.
  if (position >= k) return false;
  return length >= fecMinimumSourceLength(lengthCode);
}

bool FecReceiveDec::decodePacket(const uint8_t* bytes, uint16_t length, const char* remoteAddress,
                                 uint16_t remotePort, uint64_t receiveTimeMs, uint16_t multiplexId,
                                 uint64_t& expectedPackets, uint64_t& lostPackets,
                                 uint16_t& wholeGroupPercent, uint16_t& redundancyCount) {
  Outputs out{expectedPackets, lostPackets, wholeGroupPercent};
  // Kinds 1 and 2 are the first and the later slices of a source packet, 3 is redundancy. RTP
  // version 2 puts 8 to 11 in this nibble, so plain RTP falls outside. Null or empty input counts
  // as plain too.
  const uint8_t kind = (bytes != nullptr && length > 0) ? bytes[0] >> 4 : 0;
  if (kind == 0 || kind > 3) {
    if (_groupSeq < 0) {
      redundancyCount = 0;
      return false;
    }
    // The open group is finished before the caller handles the plain packet, so its packets come
    // out first. The count is read beforehand because finishGroup clears it.
    redundancyCount = _rdtNum;
    finishGroup(out);
    return false;
  }
  // A FEC packet that no encoder could have sent is dropped without a trace.
  if (length < kHeaderSize || length > kFecSlotSize) return true;
  if (kind == 3) {
    // A redundancy packet holds its own header plus a unit, which is itself a slice header and at
    // least one data octet, so 17 octets is the minimum.
    if ((bytes[2] >> 2) >= kSlotCount || length < kHeaderSize + kHeaderSize + 1) return true;
  } else if (!sourceHeaderValid(bytes, length)) {
    return true;
  }
  const int seq = bytes[1];
  if (_groupSeq >= 0 && seq == _groupSeq - 1) return true;
  if (_groupSeq < 0 || seq == _groupSeq) {
    const bool filed = file(bytes, length, remoteAddress, remotePort, receiveTimeMs, multiplexId);
    redundancyCount = _groupSeq >= 0 ? _rdtNum : 0;
    const int position = kind == 3 ? bytes[2] >> 2 : bytes[2] >> 3;
    // With 4 slices and 2 redundancy packets, position 5 closes the group. If that packet is lost,
    // the group stays open until a later packet ends it.
    if (filed && position == _sourceNum + _rdtNum - 1) finishGroup(out);
    return true;
  }
  redundancyCount = _rdtNum;
  finishGroup(out);
  file(bytes, length, remoteAddress, remotePort, receiveTimeMs, multiplexId);
  return true;
}

bool FecReceiveDec::file(const uint8_t* bytes, uint32_t length, const char* remoteAddress,
                         uint16_t remotePort, uint64_t receiveTimeMs, uint16_t multiplexId) {
  const uint8_t kind = bytes[0] >> 4;
  if (kind == 3) {
    // Only source slices carry the slice and redundancy counts, so a redundancy packet cannot open
    // a group.
    if (_groupSeq < 0) return false;
    const int position = bytes[2] >> 2;
    // Only the rows of the open group; anything else would be taken for a
    // source unit or lie outside the group.
    if (position < _sourceNum || position >= _sourceNum + _rdtNum) return false;
    const uint32_t unitLength = length - kHeaderSize;
    uint8_t* slot = _slots[position];
    // Source slices are stored with their header, redundancy packets without: the coded unit
    // includes the slice header, so in both cases octet 0 of the slot must be octet 0 of the unit.
    std::memcpy(slot, bytes + kHeaderSize, unitLength);
    // Units are coded as if zero-extended, and the slot may still hold octets of an earlier group.
    std::memset(slot + unitLength, 0, kFecSlotSize - unitLength);
    Slot& s = _slot[position];
    s.length = unitLength;
    s.follow = length;
    s.kind = kind;
    s.seq = bytes[1];
    s.position = static_cast<uint8_t>(position);
    s.lengthCode = 0;
    s.receiveTime = receiveTimeMs;
    _senderTime = fecSenderTimeOf(bytes);
    return true;
  }
  const int position = bytes[2] >> 3;
  uint8_t* slot = _slots[position];
  std::memcpy(slot, bytes, length);
  std::memset(slot + length, 0, kFecSlotSize - length);
  Slot& s = _slot[position];
  s.length = length;
  s.follow = bytes[0] & 0x0F;
  s.kind = kind;
  s.seq = bytes[1];
  s.position = static_cast<uint8_t>(position);
  s.lengthCode = (bytes[2] >> 1) & 3;
  s.receiveTime = receiveTimeMs;
  _sourceNum = fecSourcesOf(bytes);
  _rdtNum = fecRdtOf(bytes);
  _senderTime = fecSenderTimeOf(bytes);
  if (remoteAddress != nullptr) {
    std::strncpy(_remoteAddress, remoteAddress, sizeof(_remoteAddress) - 1);
    _remoteAddress[sizeof(_remoteAddress) - 1] = '\0';
  } else {
    _remoteAddress[0] = '\0';
  }
  _remotePort = remotePort;
  _receiveTime = receiveTimeMs;
  _multiplexId = multiplexId;
  if (_groupSeq < 0) _groupSeq = bytes[1];
  return true;
}

void FecReceiveDec::finishGroup(Outputs& out) {
  const int k = _sourceNum;
  const int r = _rdtNum;
  uint8_t missing[kSlotCount] = {};
  int lost = 0;
  int receivedRdt = 0;
  for (int p = 0; p < k + r; ++p) {
    if (_slot[p].length == 0) {
      missing[p] = 1;
      ++lost;
    } else if (p >= k) {
      ++receivedRdt;
    }
  }
  out.expected += static_cast<uint64_t>(k + r);
  out.lost += static_cast<uint64_t>(lost);
  ++_groups;
  // Recovery is tried while no more units are missing than the group has redundancy packets. If
  // none of those arrived, lost is already at least r, so the branch below is reached only with
  // all slices present.
  if (lost > 0 && lost <= r && receivedRdt > 0) {
    ++_wholeGroups;
    rebuild(missing);
  } else if (lost <= r) {
    ++_wholeGroups;
  }
  // Written from the 51st group on and restarted after the 201st; in between, the caller's value
  // stays as it was. 60 groups with 57 whole and 2 failures give 5500 / 60 = 91.
  if (_groups > 50) {
    out.percent = static_cast<uint16_t>((_wholeGroups - _finalFailures) * 100 / _groups);
  }
  if (_groups > 200) {
    _groups = 0;
    _wholeGroups = 0;
    _finalFailures = 0;
  }
  deliver();
  clearGroup();
}

void FecReceiveDec::rebuild(const uint8_t* missing) {
  const int k = _sourceNum;
  const int total = k + _rdtNum;
  uint32_t unitLength = 0;
  for (int p = k; p < total; ++p) {
    if (_slot[p].length != 0) {
      unitLength = _slot[p].length;
      break;
    }
  }
  bool anySourceMissing = false;
  for (int p = 0; p < k; ++p) anySourceMissing = anySourceMissing || missing[p] != 0;
  if (!anySourceMissing) return;
  uint8_t* units[kSlotCount];
  for (int p = 0; p < total; ++p) units[p] = _slots[p];
  if (!recoverGroup(missing, total, k, unitLength, units, _plan)) {
    ++_finalFailures;
    return;
  }
  for (int p = 0; p < k; ++p) {
    if (missing[p] == 0) continue;
    if (!readRebuiltHeader(p, unitLength)) continue;
    // Receive time of the nearest slice that arrived, before it if any.
    uint64_t time = 0;
    // A time of 0 means none found yet, so the second loop searches only when the first found
    // nothing. missing still marks rebuilt slices, so their borrowed times are not passed on.
    for (int q = p - 1; q >= 0 && time == 0; --q) {
      if (missing[q] == 0) time = _slot[q].receiveTime;
    }
    for (int q = p + 1; q < k && time == 0; ++q) {
      if (missing[q] == 0) time = _slot[q].receiveTime;
    }
    _slot[p].receiveTime = time;
  }
}

// A rebuilt header that no encoder could have written (the redundancy was
// damaged, or lied) leaves its position lost.
bool FecReceiveDec::readRebuiltHeader(int position, uint32_t unitLength) {
  const uint8_t* h = _slots[position];
  const uint8_t kind = h[0] >> 4;
  if (kind != 1 && kind != 2) return false;
  if (h[1] != static_cast<uint8_t>(_groupSeq) || (h[2] >> 3) != position) return false;
  if (fecSourcesOf(h) != _sourceNum || fecRdtOf(h) != _rdtNum) return false;
  const uint8_t lengthCode = (h[2] >> 1) & 3;
  const uint32_t length =
      (lengthCode & 2) != 0 ? unitLength : rebuiltUnitLength(h, unitLength, false);
  // Keeps the subtraction of header and marker in deliver from wrapping below zero.
  if (length < fecMinimumSourceLength(lengthCode)) return false;
  Slot& s = _slot[position];
  s.length = length;
  s.follow = h[0] & 0x0F;
  s.kind = kind;
  s.seq = h[1];
  s.position = static_cast<uint8_t>(position);
  s.lengthCode = lengthCode;
  return true;
}

void FecReceiveDec::deliverPacket(const uint8_t* bytes, uint32_t length, uint64_t slotTime) {
  if (_callback == nullptr) return;
  _callback->onRecoveredPacket(bytes, length, _remoteAddress, _remotePort,
                               slotTime != 0 ? slotTime : _receiveTime, _senderTime, _multiplexId);
}

void FecReceiveDec::deliver() {
  _assemblyLength = 0;
  _assembling = false;
  _remaining = 0;
  for (int p = 0; p < _sourceNum; ++p) {
    // Follow counts must fall by one per slice down to 0. A packet of three slices carries 2, 1,
    // 0: the first sets _remaining to 2, the next pass lowers it to 1 and the slice must match.
    // After a reset the 0 becomes -1, which no follow count equals.
    --_remaining;
    const Slot& s = _slot[p];
    if (s.length == 0 || (s.kind != 1 && s.kind != 2)) {
      _assembling = false;
      _assemblyLength = 0;
      _remaining = 0;
      continue;
    }
    const uint8_t* data = _slots[p] + kHeaderSize;
    const uint32_t dataLength = s.length - kHeaderSize - (s.lengthCode == 1 ? 1 : 0);
    if (s.kind == 1 && s.follow == 0) {
      deliverPacket(data, dataLength, s.receiveTime);
      _assembling = false;
      _assemblyLength = 0;
      _remaining = 0;
    } else if (s.kind == 1) {
      std::memcpy(_assembly, data, dataLength);
      _assemblyLength = dataLength;
      _assembling = true;
      _remaining = static_cast<int>(s.follow);
      _assemblyTime = s.receiveTime;
    } else if (!_assembling || static_cast<int>(s.follow) != _remaining ||
               _assemblyLength + dataLength > kFecSlotSize) {
      // A gap, a slice of another packet, or more than any source packet holds.
      _assembling = false;
      _assemblyLength = 0;
      _remaining = 0;
    } else {
      std::memcpy(_assembly + _assemblyLength, data, dataLength);
      _assemblyLength += dataLength;
      _assemblyTime = s.receiveTime;
      if (_remaining == 0) {
        deliverPacket(_assembly, _assemblyLength, _assemblyTime);
        _assembling = false;
        _assemblyLength = 0;
      }
    }
  }
}

void FecReceiveDec::clearGroup() {
  // The slot octets stay as they are: length 0 marks them missing, and file zeroes the tail behind
  // what it stores. Address, port and the group statistics outlive the group.
  for (Slot& s : _slot) s = Slot();
  _sourceNum = 0;
  _rdtNum = 0;
  _senderTime = 0;
  _assemblyLength = 0;
  _assembling = false;
  _remaining = 0;
  _groupSeq = -1;
}

}  // namespace FEC
