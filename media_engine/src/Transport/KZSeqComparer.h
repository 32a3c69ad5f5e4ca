#pragma once

// Wrap-aware comparison of the 16-bit sequences of private packets: a plain
// value, or a packet's header or origin sequence, against a reference. The
// rule is the RTP path's (a number is newer than the 5534 before it and older
// than the rest). Pure; any thread.

#include <cstdint>

#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

class KZSeqComparer {
 public:
  enum Mode : int { kOriginSeq = 0, kHeaderSeq = 1, kValue = 3 };
  enum Op : int { kEqual = 0, kNotEqual = 1, kOlder = 2, kOlderOrEqual = 3, kNewer = 4, kNewerOrEqual = 5 };

  KZSeqComparer(int mode, uint16_t reference, int op) : _reference(reference), _op(op), _mode(mode) {}

  // Mode kValue only; another mode is a programming error (assertion, false).
  bool compare(uint16_t value) const;
  // Modes kOriginSeq and kHeaderSeq only (assertion, false otherwise). The
  // packet must have passed kzPktIsWellFormed; an origin sequence is read
  // from the video descriptor.
  bool compare(const KZPktPtr& packet) const;

 private:
  bool apply(uint16_t value) const;

  uint16_t _reference;
  int _op;
  int _mode;
};

}  // namespace KZNW
