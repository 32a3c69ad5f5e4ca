#pragma once

// A view of a send bandwidth table whose floors for the faster frame rates of
// a picture size follow what this session's encoder was seen to spend at
// them. The table's floor for 640x360 at 30 frames/s is 420 kbit/s, while the
// encoder sends that picture in 240-270 kbit/s on camera-like content: after
// a limit between the two the choice halved the frame rate for a picture
// that the allowed rate covered.
//
// Threading: owned by one send-stream manager, "KZSRV_PROC" only; no lock.
// The base table is not owned: the owner renews it before each use, as the
// table set may rebuild it.

#include <array>
#include <cstdint>

#include "service/src/capability/BandwidthTable.h"

namespace KZSERVICE {

class SpendFloorTable final : public IBandwidthTable {
 public:
  // The floor a measured spend gives: the spend with room for livelier
  // pictures and the key frames a request brings.
  static constexpr double kSpendMargin = 1.1;
  // A spend under this share of the stream's target is what the picture
  // needs; one near its target only says it needs at least that much.
  static constexpr double kUnconstrainedShare = 0.85;
  // A new measurement replaces the kept one when it differs by more than
  // this share (the spend wanders by a few percent from one interval to the
  // next; every change of a floor recalculates the streams).
  static constexpr double kChangeShare = 0.1;

  void setBase(IBandwidthTable* base) { _base = base; }
  // Forgets every measurement.
  void clear() { _spent.fill(0); }

  // What the encoder spent (bit/s) over an interval in which it sent the
  // cell unchanged at a target of at least targetBps. True when a floor
  // changed.
  bool noteSpend(int32_t cell, int64_t spentBps, int64_t targetBps);

  // The table's floor; for a cell above the slowest one its picture size
  // offers, at most the measured spend with its margin, never below the
  // floor of a slower rate of the same size (a lower floor keeps the frame
  // rate, it never brings a larger picture).
  int getMinBandwidth(int cell) override;
  // What a step up to the cell's picture size must cover: the table's floor
  // of the cell or, where a measurement lowered it, the floor of a slower
  // rate of the same size. The margin a larger picture waits for guards the
  // switch of size and its key frame; the measured rate needs none of it
  // (held to the lowered floor, a step up to 640x360 at 311 kbit/s waited
  // for 321 at 30 frames/s and sent 320x180 meanwhile, where the table's
  // floor alone gave 640x360 at 15).
  int stepUpFloor(int cell);

  int getAudioBandwidth() override { return _base ? _base->getAudioBandwidth() : 0; }
  int getMaxBandwidth(int cell) override { return _base ? _base->getMaxBandwidth(cell) : 0; }
  int getLevel(int cell) override { return _base ? _base->getLevel(cell) : 0; }
  int getMaxFrameRateIndex(int resolutionIndex) override {
    return _base ? _base->getMaxFrameRateIndex(resolutionIndex) : -1;
  }
  void setCell(int cell, int bandwidth) override {
    if (_base) _base->setCell(cell, bandwidth);
  }
  int getEncoderKind() override { return _base ? _base->getEncoderKind() : 0; }

  // What is kept for the cell (bit/s), 0 for nothing (tests).
  int64_t spent(int32_t cell) const;

 private:
  // The highest floor among the slower rates of the cell's size, 0 for none.
  int slowerFloor(int cell) const;

  IBandwidthTable* _base = nullptr;
  std::array<int64_t, BandwidthTable::kCellCount> _spent{};
};

}  // namespace KZSERVICE
