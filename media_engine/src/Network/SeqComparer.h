#pragma once

// Wrap-aware comparison of 16-bit sequence numbers, used everywhere on the
// receive path. A number is newer than the 5534 numbers before it and older
// than the other 60001: the boundary sits at 5535, not at half the range, so
// a burst of reordered or retransmitted packets reads as old long before
// anything could read as far ahead. Pure; any thread.

#include <cstdint>

#include "media_engine/src/Network/PktParser.h"

namespace KZNW {

class SeqComparer {
 public:
  // Operators of checkSeq and of a comparer object.
  enum Op { kEqual = 0, kNotEqual = 1, kOlder = 2, kOlderOrEqual = 3, kNewer = 4, kNewerOrEqual = 5 };
  // Where a comparer takes the number it tests.
  enum Source { kFromHop = 0, kFromOriSeq = 1, kFromRtpSeq = 2, kFromValue = 3 };

  // 0 when equal, +1 when a is newer ((a - b) mod 65536 below 5535), -1 otherwise.
  static int compareSeq(uint16_t a, uint16_t b) {
    if (a == b) return 0;
    return static_cast<uint16_t>(a - b) < kNewerSpan ? 1 : -1;
  }
  // The operator applied to compareSeq(a, b); false for an unknown op.
  static bool checkSeq(uint16_t a, uint16_t b, int op);

  // A predicate "number <op> reference" for list searches.
  SeqComparer(uint16_t reference, int op, int source) : _reference(reference), _op(op), _source(source) {}

  // Sources 0-2 only. A packet without the header extension tested by its
  // hop or oriSeq gives false; testing a packet on a source-3 comparer is a
  // programming error (assertion, false).
  bool operator()(const RtpPacketPtr& packet) const;
  // Source 3 only; another source is a programming error (assertion, false).
  bool operator()(uint16_t value) const;

  static constexpr uint16_t kNewerSpan = 5535;

 private:
  uint16_t _reference;
  int _op;
  int _source;
};

}  // namespace KZNW
