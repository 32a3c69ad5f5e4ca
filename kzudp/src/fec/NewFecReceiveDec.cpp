#include "kzudp/src/fec/NewFecReceiveDec.h"

#include <cstring>

#include "kzplat/src/Log.h"

namespace NEW_FEC {

namespace {

// A group whose last packet is older than this is stale.
constexpr int64_t kNewFecGroupGapMs = 500;
// Slices of the 30 groups before the newest one begun are late copies.
constexpr int kNewFecFinishedWindow = 30;

}  // namespace

std::unique_ptr<IFecDecoder> createFecDecoder(IFecDecoderCallback* callback) {
  return std::make_unique<FecReceiveDec>(callback);
}

FecReceiveDec::FecReceiveDec(IFecDecoderCallback* callback) : _callback(callback) {
  static_assert(kFinishedGroups > kNewFecFinishedWindow && 256 % kFinishedGroups == 0,
                "every group of the late window keeps its own slot");
}

bool FecReceiveDec::headerIsSound(const uint8_t* bytes, uint16_t length) {
  // The header and at least one unit octet, and no more than a unit's room.
  if (bytes == nullptr || length < kNewFecHeaderSize + 1 || length > kNewFecMaxDatagram) {
    return false;
  }
  // Octets 2 and 3 are read whole: their unused bits are 0 on the wire.
  const int k = bytes[2];
  const int r = bytes[3];
  const int position = bytes[1] >> 1;
  return k >= 1 && k <= kNewFecMaxSourceNum && r <= kNewFecMaxRdtNum &&
         position < kNewFecMaxPositions && position < k + r;
}

bool FecReceiveDec::decodePacket(const uint8_t* bytes, uint16_t length,
                                 const char* /*remoteAddress*/, uint16_t remotePort,
                                 uint64_t receiveTimeMs, uint16_t multiplexId,
                                 uint8_t windowSize) {
  _windowSize = windowSize;
  // Nothing the peer sends is trusted: a datagram the group cannot hold has
  // no effect at all.
  if (!headerIsSound(bytes, length)) return true;

  if (_groupSeq < 0 && _pendingLength > 0) {
    filePacket(_pending, _pendingLength, _pendingContext);
    _pendingLength = 0;
  }
  if (static_cast<int64_t>(receiveTimeMs - _lastBoundaryMs) > kNewFecGroupGapMs) {
    closeOpenGroup(receiveTimeMs);
    _lastFinishedSeq = -1;
    for (FinishedGroup& group : _finished) release(group);
    for (HeldGroup& held : _held) held.seq = -1;
  }

  const int seq = bytes[0];
  const int position = bytes[1] >> 1;
  PacketContext context;
  context.port = remotePort;
  context.multiplexId = multiplexId;
  context.receiveTimeMs = receiveTimeMs;
  if (isLate(seq)) {
    fileLateSlice(bytes, length, context);
    if (!_resent) fileHeld(bytes, length, context);
    return true;
  }
  if (_resent && isStale(seq)) {
    // A resend of a group older than those kept (a second or third round
    // of repair on a long road): nothing is left for it to join. Taken as
    // a new group it closed the open one early and, between groups, let go
    // of every group kept, whose own late slices then found nothing to
    // complete.
    ++_staleResends;
    return true;
  }
  KZPLAT::log("ME", KZPLAT::kLogDebug, "GroupSeq = %d,InGroupIndex = %d\n", seq, position);
  if (_groupSeq < 0 || seq == _groupSeq) {
    if (_resent) {
      fileResent(bytes, length, context);
    } else {
      filePacket(bytes, length, context);
    }
    if (_filled > _k || (_filled == _k && position == _k + _r - 1)) closeOpenGroup(receiveTimeMs);
    return true;
  }

  // A later group began: the open one ends here, and this packet opens the
  // next group when the next call begins.
  closeOpenGroup(receiveTimeMs);
  std::memcpy(_pending, bytes, length);
  _pendingLength = length;
  _pendingContext = context;
  return true;
}

void FecReceiveDec::filePacket(const uint8_t* bytes, uint16_t length,
                               const PacketContext& context) {
  const uint32_t unitLength = static_cast<uint32_t>(length) - kNewFecHeaderSize;
  if (length <= kNewFecHeaderSize || unitLength > kNewFecUnitRoom) return;
  const int position = bytes[1] >> 1;
  _lastContext = context;
  _k = bytes[2];
  _r = bytes[3];
  if (_groupSeq < 0) {
    _groupSeq = bytes[0];
    // Groups skipped whole since the last finished one keep nothing: a
    // late slice of one must not meet the slices of the group that had its
    // number 256 groups ago.
    if (_lastFinishedSeq >= 0) {
      for (uint8_t g = static_cast<uint8_t>(_lastFinishedSeq + 1), n = 0;
           g != static_cast<uint8_t>(_groupSeq) && n < kFinishedGroups; ++g, ++n) {
        release(_finished[g % kFinishedGroups]);
      }
    }
  }
  if (_unitLengths[position] == 0) ++_filled;
  std::memcpy(_units[position], bytes + kNewFecHeaderSize, unitLength);
  _unitLengths[position] = static_cast<uint16_t>(unitLength);
  _contexts[position] = context;
}

void FecReceiveDec::fileResent(const uint8_t* bytes, uint16_t length, const PacketContext& context) {
  // A resend of a slice the open group lacks: the slice as the relay passed
  // it on this time, which the rows may not match (see setResent). It fills
  // its place for the packets, is set aside when the group rebuilds, and a
  // packet it carries whole leaves now rather than when the group ends.
  const int position = bytes[1] >> 1;
  const uint32_t unitLength = static_cast<uint32_t>(length) - kNewFecHeaderSize;
  if ((bytes[1] & 1) != 0 || position >= kNewFecMaxSourceNum || position >= bytes[2]) return;
  if (_groupSeq >= 0 && (bytes[2] != _k || _unitLengths[position] != 0)) return;
  const uint8_t desc = bytes[kNewFecHeaderSize];
  if ((desc & 0x80) != 0 || sliceLength(desc, unitLength) == 0) return;
  filePacket(bytes, length, context);
  const uint16_t bit = static_cast<uint16_t>(1u << position);
  _resentMask = static_cast<uint16_t>(_resentMask | bit);
  if ((desc & kNewFecDescContinuation) == 0 && ((desc >> 1) & 0x0F) == 0) {
    const uint32_t slice = sliceLength(desc, unitLength);
    _deliveredEarly = static_cast<uint16_t>(_deliveredEarly | bit);
    deliverPacket(bytes + kNewFecHeaderSize + 1, slice - 1, context);
  }
}

void FecReceiveDec::closeOpenGroup(uint64_t receiveTimeMs) {
  if (_groupSeq >= 0) {
    if (_filled >= _k) {
      KZPLAT::log("ME", KZPLAT::kLogDebug, "enoughFecPacket is true\n");
      rebuild();
    }
    hold();
    // With too few positions nothing can be rebuilt, but the packets that
    // arrived whole are still delivered.
    restoreLengths();
    FinishedGroup& kept = keepFinished();
    deliver(kept);
  }
  reset(receiveTimeMs);
}

FecReceiveDec::FinishedGroup& FecReceiveDec::keepFinished() {
  FinishedGroup& kept = _finished[_groupSeq % kFinishedGroups];
  if (kept.seq != _groupSeq) release(kept);
  kept.seq = _groupSeq;
  kept.k = _k;
  kept.delivered = _deliveredEarly;
  kept.rebuilt = _rebuilt;
  for (int p = 0; p < _k; ++p) {
    kept.lengths[p] = _unitLengths[p];
    kept.descriptors[p] = _descriptors[p];
    kept.contexts[p] = _contexts[p];
    if (_unitLengths[p] != 0) std::memcpy(kept.units[p], _units[p], _unitLengths[p]);
  }
  return kept;
}

void FecReceiveDec::hold() {
  int missingSources = 0;
  for (int p = 0; p < _k; ++p) missingSources += _unitLengths[p] == 0 ? 1 : 0;
  // Nothing to rebuild, or every position already here.
  if (missingSources == 0 || _filled >= _k + _r) return;
  HeldGroup* slot = &_held[0];
  for (HeldGroup& held : _held) {
    if (held.seq < 0) {
      slot = &held;
      break;
    }
    if (held.heldOrder < slot->heldOrder) slot = &held;
  }
  slot->seq = _groupSeq;
  slot->k = _k;
  slot->r = _r;
  slot->heldOrder = ++_heldCount;
  const int total = _k + _r;
  for (int p = 0; p < total; ++p) {
    // A resent slice never joins a rebuild: held as missing.
    const bool resent = p < kNewFecMaxSourceNum && (_resentMask & (1u << p)) != 0;
    slot->unitLengths[p] = resent ? 0 : _unitLengths[p];
    slot->contexts[p] = _contexts[p];
    if (_unitLengths[p] != 0) std::memcpy(slot->units[p], _units[p], _unitLengths[p]);
  }
}

void FecReceiveDec::fileHeld(const uint8_t* bytes, uint16_t length, const PacketContext& context) {
  HeldGroup* held = nullptr;
  for (HeldGroup& h : _held) {
    if (h.seq == bytes[0]) held = &h;
  }
  if (held == nullptr) return;
  FinishedGroup& finished = _finished[bytes[0] % kFinishedGroups];
  const int position = bytes[1] >> 1;
  const uint32_t unitLength = static_cast<uint32_t>(length) - kNewFecHeaderSize;
  // The group's slot went to another group, or the datagram is not of the
  // group as it was held.
  if (finished.seq != held->seq || finished.k != held->k) {
    held->seq = -1;
    return;
  }
  if (bytes[2] != held->k || bytes[3] != held->r || position >= held->k + held->r ||
      held->unitLengths[position] != 0 || unitLength > kNewFecUnitRoom) {
    return;
  }
  std::memcpy(held->units[position], bytes + kNewFecHeaderSize, unitLength);
  held->unitLengths[position] = static_cast<uint16_t>(unitLength);
  held->contexts[position] = context;
  uint16_t rebuilt = 0;
  if (!rebuildUnits(held->units, held->unitLengths, held->contexts, held->k, held->r, context, 0, &rebuilt)) {
    return;
  }
  // What the rows rebuilt joins what the group kept, and the packets it
  // completes leave.
  for (int p = 0; p < held->k; ++p) {
    if ((rebuilt & (1u << p)) == 0 || finished.lengths[p] != 0) continue;
    const uint8_t desc = held->units[p][0] & 0x7F;
    const uint32_t slice = sliceLength(desc, held->unitLengths[p]);
    if (slice == 0) continue;
    std::memcpy(finished.units[p], held->units[p], held->unitLengths[p]);
    finished.lengths[p] = static_cast<uint16_t>(slice);
    finished.descriptors[p] = desc;
    finished.contexts[p] = held->contexts[p];
    finished.rebuilt = static_cast<uint16_t>(finished.rebuilt | (1u << p));
  }
  held->seq = -1;
  deliver(finished);
}

bool FecReceiveDec::isLate(int seq) const {
  // Group numbers are 8 bits and wrap: "behind" is measured modulo 256 from
  // the newest group begun (the open one, else the one after the last
  // finished), so a resend of group 25x after groups 0, 1, ... is late, not
  // a new group that would close the open one early.
  int newest = -1;
  if (_groupSeq >= 0) {
    newest = _groupSeq;
  } else if (_lastFinishedSeq >= 0) {
    newest = (_lastFinishedSeq + 1) & 0xFF;
  }
  if (newest < 0) return false;
  const int behind = (newest - seq) & 0xFF;
  return behind >= 1 && behind <= kNewFecFinishedWindow;
}

bool FecReceiveDec::isStale(int seq) const {
  int newest = -1;
  if (_groupSeq >= 0) {
    newest = _groupSeq;
  } else if (_lastFinishedSeq >= 0) {
    newest = (_lastFinishedSeq + 1) & 0xFF;
  }
  if (newest < 0 || seq == newest) return false;
  // Behind the late window; a group a little ahead of the newest may still
  // begin with a resend (all its first datagrams lost).
  const int behind = (newest - seq) & 0xFF;
  return behind > kNewFecFinishedWindow && behind < 256 - kFinishedGroups;
}

bool FecReceiveDec::fileLateSlice(const uint8_t* bytes, uint16_t length, const PacketContext& context) {
  // A slice of a finished group comes late: a resend asked for because the
  // group lost more than its redundancy repairs, or a reordered copy. It
  // joins what the group kept, and the packets it completes are delivered;
  // a slice the group already had, or a packet already delivered, is not
  // used again.
  FinishedGroup& group = _finished[bytes[0] % kFinishedGroups];
  const int position = bytes[1] >> 1;
  if ((bytes[1] & 1) != 0) return true;
  if (group.seq != bytes[0]) {
    // A group none of whose datagrams came in time: its slot holds nothing
    // of the late window (the ring is longer than the window), so the late
    // slices gather there and deliver the packets they make whole.
    release(group);
    group.seq = bytes[0];
    group.k = bytes[2];
    group.delivered = 0;
    group.rebuilt = 0;
    std::memset(group.lengths, 0, sizeof group.lengths);
  }
  if (bytes[2] != group.k || position >= group.k) return true;
  const uint8_t desc = bytes[kNewFecHeaderSize];
  const uint32_t unitLength = static_cast<uint32_t>(length) - kNewFecHeaderSize;
  if ((desc & 0x80) != 0 || unitLength > kNewFecUnitRoom) return true;
  const uint32_t slice = sliceLength(desc, unitLength);
  if (slice == 0) return true;
  if (group.lengths[position] != 0 && !replacesRebuilt(group, position, bytes + kNewFecHeaderSize, slice)) {
    return true;
  }
  std::memcpy(group.units[position], bytes + kNewFecHeaderSize, unitLength);
  group.lengths[position] = static_cast<uint16_t>(slice);
  group.descriptors[position] = desc;
  group.contexts[position] = context;
  deliver(group);
  return true;
}

void FecReceiveDec::release(FinishedGroup& group) {
  if (group.seq < 0) return;
  for (int p = 0; p < group.k; ++p) _lostSlices += group.lengths[p] == 0 ? 1 : 0;
  group.seq = -1;
}

bool FecReceiveDec::replacesRebuilt(FinishedGroup& group, int position, const uint8_t* unit, uint32_t slice) {
  // The rows rebuild what the sender sent only when every datagram of the
  // group reached us as the sender made it. A relay that rewrites the
  // packets toward us (their SSRC) patches the rows for the slices it saw,
  // not for those lost before it: such a slice is rebuilt as the sender
  // made it, and its packet is refused downstream. Its resend, rewritten
  // like any slice, differs from the rebuilt one and is the packet: it
  // replaces the rebuilt slice (once; a slice that arrived is never
  // replaced), and the packet leaves again.
  const uint16_t bit = static_cast<uint16_t>(1u << position);
  if ((group.rebuilt & bit) == 0) return false;
  if (group.lengths[position] == slice && std::memcmp(group.units[position], unit, slice) == 0) return false;
  group.rebuilt = static_cast<uint16_t>(group.rebuilt & ~bit);
  int first = position;
  if ((unit[0] & kNewFecDescContinuation) != 0) {
    while (first > 0 && (group.descriptors[first - 1] & kNewFecDescContinuation) != 0) --first;
    if (first > 0) --first;
  }
  group.delivered = static_cast<uint16_t>(group.delivered & ~(1u << first));
  return true;
}

void FecReceiveDec::rebuild() {
  rebuildUnits(_units, _unitLengths, _contexts, _k, _r, _lastContext, _resentMask, &_rebuilt);
}

bool FecReceiveDec::rebuildUnits(Units units, uint16_t* unitLengths, PacketContext* contexts, int k, int r,
                                 const PacketContext& fallback, uint16_t setAside, uint16_t* rebuiltMask) {
  const int total = k + r;
  int lostSrc = 0;
  int lost = 0;
  int trulyLost = 0;
  uint8_t missing[kNewFecMaxPositions];
  for (int p = 0; p < total; ++p) {
    const bool aside = p < kNewFecMaxSourceNum && (setAside & (1u << p)) != 0;
    missing[p] = unitLengths[p] == 0 || aside ? 1 : 0;
    lost += missing[p];
    if (p < k) lostSrc += missing[p];
    if (p < k && unitLengths[p] == 0) ++trulyLost;
  }
  if (trulyLost == 0 || lostSrc == 0 || total - lost < k) return false;

  uint32_t unitLength = 0;
  for (int p = k; p < total && unitLength == 0; ++p) unitLength = missing[p] ? 0 : unitLengths[p];
  for (int p = 0; p < k && unitLength == 0; ++p) {
    if (!missing[p] && (units[p][0] & kNewFecDescShort) == 0) {
      unitLength = unitLengths[p];
    }
  }
  if (unitLength == 0) return false;

  uint8_t* rows[kNewFecMaxPositions];
  for (int p = 0; p < total; ++p) {
    // A set-aside slice keeps its bytes: the rows rebuild its place elsewhere.
    rows[p] = p < kNewFecMaxSourceNum && (setAside & (1u << p)) != 0 ? _aside[p] : units[p];
    if (!missing[p] && unitLengths[p] < unitLength) {
      std::memset(units[p] + unitLengths[p], 0, unitLength - unitLengths[p]);
    }
  }
  if (!FEC::recoverGroup(missing, total, k, unitLength, rows, _plan)) return false;

  for (int p = 0; p < k; ++p) {
    if (!missing[p] || (setAside & (1u << p)) != 0) continue;
    const uint8_t desc = units[p][0];
    const bool isShort = (desc & kNewFecDescShort) != 0;
    const int follow = (desc >> 1) & 0x0F;
    // A descriptor no encoder writes means the rebuild used damaged units:
    // the slice stays lost.
    if ((desc & 0x80) != 0 || (isShort && follow != 0) ||
        ((desc & kNewFecDescMarker) != 0 && !isShort)) {
      continue;
    }
    unitLengths[p] = static_cast<uint16_t>(FEC::rebuiltUnitLength(units[p], unitLength, !isShort));
    // The context of the nearest source slice that did arrive.
    int from = -1;
    for (int q = p - 1; q >= 0 && from < 0; --q) {
      if (!missing[q]) from = q;
    }
    for (int q = p + 1; q < k && from < 0; ++q) {
      if (!missing[q]) from = q;
    }
    contexts[p] = from >= 0 ? contexts[from] : fallback;
    *rebuiltMask = static_cast<uint16_t>(*rebuiltMask | (1u << p));
  }
  return true;
}

uint32_t FecReceiveDec::sliceLength(uint8_t desc, uint32_t unitLength) {
  if ((desc & kNewFecDescShort) != 0 && (desc & kNewFecDescMarker) != 0) {
    unitLength = unitLength >= 3 ? unitLength - 1 : 0;
  }
  // A slice carries at least one data octet.
  return unitLength >= 2 ? unitLength : 0;
}

void FecReceiveDec::restoreLengths() {
  for (int p = 0; p < _k; ++p) {
    const uint32_t length = _unitLengths[p];
    if (length == 0) continue;
    const uint8_t desc = _units[p][0] & 0x7F;
    _descriptors[p] = desc;
    _unitLengths[p] = static_cast<uint16_t>(sliceLength(desc, length));
  }
}

void FecReceiveDec::deliver(FinishedGroup& group) {
  uint32_t assemblyLength = 0;
  int expected = 0;
  int first = 0;  // position of the first slice of the packet under assembly
  bool assembling = false;
  bool assemblyRebuilt = false;  // a slice under assembly was rebuilt
  for (int p = 0; p < group.k; ++p) {
    const uint32_t length = group.lengths[p];
    if (length == 0) {
      assembling = false;
      continue;
    }
    const uint8_t desc = group.descriptors[p];
    const int follow = (desc >> 1) & 0x0F;
    const uint8_t* data = group.units[p] + 1;
    const uint32_t dataLength = length - 1;
    const uint16_t firstBit = static_cast<uint16_t>(1u << p);
    const bool rebuilt = (group.rebuilt & firstBit) != 0;
    if ((desc & kNewFecDescContinuation) == 0) {
      // A new packet begins; whatever was under assembly cannot complete.
      assembling = false;
      if (follow == 0) {
        if ((group.delivered & firstBit) == 0) {
          group.delivered |= firstBit;
          if (rebuilt) ++_recovered;
          deliverPacket(data, dataLength, group.contexts[p]);
        }
      } else if ((group.delivered & firstBit) == 0) {
        std::memcpy(_assembly, data, dataLength);
        assemblyLength = dataLength;
        expected = follow;
        first = p;
        assembling = true;
        assemblyRebuilt = rebuilt;
      }
      continue;
    }
    if (!assembling) continue;
    if (follow + 1 == expected) {
      if (assemblyLength + dataLength > kNewFecUnitRoom) {
        assembling = false;
        continue;
      }
      std::memcpy(_assembly + assemblyLength, data, dataLength);
      assemblyLength += dataLength;
      assemblyRebuilt = assemblyRebuilt || rebuilt;
      if (--expected == 0) {
        group.delivered |= static_cast<uint16_t>(1u << first);
        if (assemblyRebuilt) ++_recovered;
        deliverPacket(_assembly, assemblyLength, group.contexts[p]);
        assembling = false;
      }
    } else if (follow != expected) {
      assembling = false;
    }
  }
}

void FecReceiveDec::deliverPacket(const uint8_t* bytes, uint32_t length,
                                  const PacketContext& context) {
  _callback->onRecoveredPacket(bytes, length, "", context.port,
                               context.receiveTimeMs, 0, context.multiplexId);
}

void FecReceiveDec::reset(uint64_t receiveTimeMs) {
  KZPLAT::log("ME", KZPLAT::kLogDebug, "kfr_FecReceiveDec::resetFECDecParam\n");
  std::memset(_unitLengths, 0, sizeof _unitLengths);
  std::memset(_descriptors, 0, sizeof _descriptors);
  for (PacketContext& c : _contexts) c = PacketContext();
  _k = 0;
  _r = 0;
  _filled = 0;
  _rebuilt = 0;
  _resentMask = 0;
  _deliveredEarly = 0;
  _lastFinishedSeq = _groupSeq;
  _lastBoundaryMs = receiveTimeMs;
  _groupSeq = -1;
}

}  // namespace NEW_FEC
