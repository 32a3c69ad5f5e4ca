#pragma once

#include <cstdint>

#include "kzplat/src/NoCopy.h"
#include "kzudp/src/fec/ErasureCode.h"
#include "kzudp/src/fec/NewFec.h"

namespace NEW_FEC {

// Grouped FEC decoder: keeps one group open, rebuilds its missing slices and
// hands its source packets back. All storage, the rebuilding work space
// included, is inside the object; nothing is allocated per packet. Used by
// one thread (the KZUDP receive chain's).
class FecReceiveDec : public IFecDecoder, private KZPLAT::NoCopy {
 public:
  explicit FecReceiveDec(IFecDecoderCallback* callback);
  ~FecReceiveDec() override = default;

  bool decodePacket(const uint8_t* bytes, uint16_t length, const char* remoteAddress,
                    uint16_t remotePort, uint64_t receiveTimeMs, uint16_t multiplexId,
                    uint8_t windowSize) override;
  uint64_t recoveredPackets() const override { return _recovered; }
  // A resend completes its own packet but never joins a rebuild: a relay
  // that rewrites the packets toward us (their SSRC, in place) patches the
  // rows only for the slices it saw, so a resent slice of one lost before
  // it differs from what the rows were made of, and a rebuild with both
  // corrupts the bytes of the other lost slices at that place (payload,
  // when those are not first slices: pictures that do not decode).
  void setResent(bool resent) override { _resent = resent; }
  uint64_t lostSlices() const override { return _lostSlices; }
  uint64_t staleResends() const override { return _staleResends; }

  // The open group's sequence (-1 when none) and the last finished one (tests).
  int openGroup() const { return _groupSeq; }
  int lastFinishedGroup() const { return _lastFinishedSeq; }

 private:
  // Where a packet came from; kept per position so that each delivered packet
  // carries its own channel's context, not that of whatever arrived last.
  struct PacketContext {
    uint16_t port = 0;
    uint16_t multiplexId = 0;
    uint64_t receiveTimeMs = 0;
  };
  // The source slices of a finished group, as delivered from, so that a
  // late slice (a resend of one the group could not rebuild) can still
  // complete its packet. Slice lengths count the descriptor octet; 0 is
  // missing.
  struct FinishedGroup {
    int seq = -1;  // -1: holds nothing
    uint8_t k = 0;
    uint16_t delivered = 0;  // bit p: the packet whose first slice is at p left
    uint16_t rebuilt = 0;    // bit p: the slice at p was rebuilt from the redundancy
    uint16_t lengths[kNewFecMaxSourceNum] = {};
    uint8_t descriptors[kNewFecMaxSourceNum] = {};
    PacketContext contexts[kNewFecMaxSourceNum];
    uint8_t units[kNewFecMaxSourceNum][kNewFecUnitRoom];
  };
  // Kept finished groups: every group a late slice may still belong to, and
  // one more, so that the slot of a group never seen holds nothing of the
  // late window.
  static constexpr int kFinishedGroups = 32;

  // A group that finished with source slices missing and rows still to
  // come, kept whole: reordered rows that arrive after a later group began
  // can still rebuild what it lacks.
  struct HeldGroup {
    int seq = -1;  // -1: holds nothing
    uint8_t k = 0;
    uint8_t r = 0;
    uint64_t heldOrder = 0;  // the oldest held goes first
    uint16_t unitLengths[kNewFecMaxPositions] = {};  // 0 = missing
    PacketContext contexts[kNewFecMaxPositions];
    uint8_t units[kNewFecMaxPositions][kNewFecUnitRoom];
  };
  // Groups held at once: reordering spreads a group's datagrams over the
  // next few groups.
  static constexpr int kHeldGroups = 4;
  using Units = uint8_t (*)[kNewFecUnitRoom];

  // Whether a late slice for a position the rows rebuilt differs from what
  // they rebuilt, and then takes its place (see the definition).
  bool replacesRebuilt(FinishedGroup& group, int position, const uint8_t* unit, uint32_t slice);
  static bool headerIsSound(const uint8_t* bytes, uint16_t length);
  void filePacket(const uint8_t* bytes, uint16_t length, const PacketContext& context);
  // Finishes the open group when enough positions arrived (rebuilding what is
  // missing) and otherwise delivers only its whole packets; then resets.
  void closeOpenGroup(uint64_t receiveTimeMs);
  void rebuild();
  // Rebuilds the missing source units of a group from the units it holds;
  // false when nothing could be rebuilt.
  // Positions in setAside take no part (their units stay as they are).
  bool rebuildUnits(Units units, uint16_t* unitLengths, PacketContext* contexts, int k, int r,
                    const PacketContext& fallback, uint16_t setAside, uint16_t* rebuiltMask);
  // A resent slice of the open group (or of the group it opens).
  void fileResent(const uint8_t* bytes, uint16_t length, const PacketContext& context);
  // Keeps the open group whole when it may still be rebuilt by late rows.
  void hold();
  // A late datagram of a held group; delivers the packets its rebuild completes.
  void fileHeld(const uint8_t* bytes, uint16_t length, const PacketContext& context);
  void restoreLengths();
  // The data length of a source slice (descriptor octet included) from its
  // descriptor and unit length; 0 when it carries no data octet.
  static uint32_t sliceLength(uint8_t desc, uint32_t unitLength);
  // Copies the open group's source slices into its finished slot.
  FinishedGroup& keepFinished();
  // Lets a kept group go, counting the source slices it never got.
  void release(FinishedGroup& group);
  // Delivers the group's packets that are whole and not delivered yet.
  void deliver(FinishedGroup& group);
  // A slice of one of the groups just before the newest begun, across the
  // wrap of the group number.
  bool isLate(int seq) const;
  // A group behind the late window (for resends: nothing of it is kept).
  bool isStale(int seq) const;
  bool fileLateSlice(const uint8_t* bytes, uint16_t length, const PacketContext& context);
  void deliverPacket(const uint8_t* bytes, uint32_t length, const PacketContext& context);
  void reset(uint64_t receiveTimeMs);

  IFecDecoderCallback* _callback;

  // The open group.
  int _groupSeq = -1;
  uint8_t _k = 0;
  uint8_t _r = 0;
  uint8_t _filled = 0;  // positions holding a unit
  uint8_t _units[kNewFecMaxPositions][kNewFecUnitRoom];
  uint16_t _unitLengths[kNewFecMaxPositions] = {};  // 0 = missing
  uint8_t _descriptors[kNewFecMaxPositions] = {};
  PacketContext _contexts[kNewFecMaxPositions];
  PacketContext _lastContext;  // of the last packet filed
  uint16_t _rebuilt = 0;       // bit p: the open group's slice at p was rebuilt
  uint16_t _resentMask = 0;    // bit p: the open group's slice at p came as a resend
  uint16_t _deliveredEarly = 0;  // bit p: the packet whose only slice is at p left on arrival
  // Where a rebuild writes the rows' version of a resent slice's place.
  uint8_t _aside[kNewFecMaxSourceNum][kNewFecUnitRoom];
  uint64_t _recovered = 0;

  int _lastFinishedSeq = -1;
  FinishedGroup _finished[kFinishedGroups];
  uint64_t _lastBoundaryMs = 0;

  // The packet of a later group that ended the open one; filed when the next
  // call begins. Window sizes above 0 are taken as 0, so there is one at most.
  uint8_t _pending[kNewFecMaxDatagram];
  uint16_t _pendingLength = 0;
  PacketContext _pendingContext;
  uint8_t _windowSize = 0;

  HeldGroup _held[kHeldGroups];
  bool _resent = false;
  uint64_t _heldCount = 0;
  uint64_t _lostSlices = 0;
  uint64_t _staleResends = 0;

  uint8_t _assembly[kNewFecUnitRoom];
  FEC::RecoverPlan _plan;
};

}  // namespace NEW_FEC
