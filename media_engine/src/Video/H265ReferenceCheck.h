#pragma once

// Follows an H.265 stream's pictures through their reference picture sets
// and tells when a picture predicts from one that never arrived. libavcodec
// makes up such a picture and decodes on without marking anything (no
// error, no decode_error_flags, no corrupt flag), so a picture lost whole on
// the way would otherwise leave its damage until the sender's next key
// frame. Reads only parameter sets and the first slice header of each
// picture; long-term references are not followed. Fixed-size state: nothing
// is allocated per picture, and what a sender puts in a stream cannot make
// it grow.

#include <cstdint>

namespace KZVF {

class H265ReferenceCheck {
 public:
  H265ReferenceCheck();

  // One access unit (Annex B). False when its picture predicts from a
  // picture the stream has not delivered since its last random-access
  // point; the missing one then counts as there (the decoder stands one in),
  // so one loss answers false once. True for anything it cannot read.
  bool accessUnit(const uint8_t* data, uint32_t length);
  // Forgets the pictures held (the parameter sets stay).
  void reset();

  static constexpr int kMaxRefs = 16;  // entries of one set, as the format bounds them
  static constexpr int kMaxSets = 64;  // short-term sets in one SPS

  struct RefSet {
    uint8_t negative = 0;  // deltas[0..negative) < 0, then positive ones
    uint8_t positive = 0;
    int32_t deltas[kMaxRefs] = {};
    bool used[kMaxRefs] = {};
  };

 private:
  struct Sps {
    bool valid = false;
    bool separateColourPlane = false;
    bool longTermRefs = false;
    uint8_t log2MaxPocLsb = 4;
    uint8_t setCount = 0;
    RefSet sets[kMaxSets];
  };
  struct Pps {
    bool valid = false;
    bool outputFlagPresent = false;
    uint8_t spsId = 0;
    uint8_t extraSliceHeaderBits = 0;
  };

  void parseSps(const uint8_t* nal, uint32_t size);
  void parsePps(const uint8_t* nal, uint32_t size);
  // False when the slice uses a picture that is not held.
  bool checkSlice(const uint8_t* nal, uint32_t size);
  bool holds(int32_t poc) const;
  void hold(int32_t poc);

  static constexpr int kSpsCount = 16;
  static constexpr int kPpsCount = 64;
  static constexpr int kHeld = 32;
  Sps _sps[kSpsCount];
  Pps _pps[kPpsCount];
  int32_t _held[kHeld] = {};
  int _heldCount = 0;
  bool _started = false;  // a random-access point was seen
  int32_t _prevTid0Poc = 0;
  bool _sliceSeen = false;  // within the current access unit
};

}  // namespace KZVF
