#pragma once

// Finding and classifying H.264 NAL units in Annex-B byte streams and in the
// payload of one RTP packet. Pure functions over the caller's bytes (they
// never read outside [buffer, buffer + length)); the only side effect is a
// warning line for a malformed aggregation packet. Any thread.

#include <cstdint>
#include <vector>

namespace KZVF {

// One NAL unit of a split buffer; it points into the caller's bytes and owns
// nothing.
struct NalUnit {
  const uint8_t* start = nullptr;  // at the start code (or the header when startCodeLength is 0)
  int32_t type = 0;
  int32_t startCodeLength = 0;  // 3, 4, or 0 when start is the header
  int32_t size = 0;             // from start to the next start code or the buffer end
};

// The first 00 00 00 01 (length 4) or 00 00 01 (length 3), or null with
// length 0. Only positions 0 .. length - 5 are looked at: a start code that
// begins in the last four bytes is not found.
const uint8_t* findStartCode(const uint8_t* buffer, uint32_t length, int* startCodeLength);

// One record per NAL unit from the first start code to the end, type = first
// header byte & 0x1F. The filling form appends to `units` (the frame path
// reuses one vector so that splitting allocates nothing per frame).
void splitH264NalUnits(const uint8_t* buffer, uint32_t length, std::vector<NalUnit>& units);
std::vector<NalUnit> splitH264NalUnits(const uint8_t* buffer, uint32_t length);

// Type of the first NAL unit behind a start code when it is below 16, 19 or
// 20; 0 otherwise, for a null buffer or for at most 4 bytes.
int getFirstH264NalType(const uint8_t* buffer, uint32_t length);

// The NAL unit types one H.264 RTP payload carries: every unit of a STAP-A
// (a unit that does not fit is skipped with a warning), the fragment type of
// an FU-A of at least 6 bytes, or the single unit's type. Types other than
// 0-15, 19 and 20 (1-15, 19, 20 inside a STAP-A) are left out. The filling
// form appends to `types`.
void parseRtpH264NalTypes(const uint8_t* payload, uint32_t length, std::vector<int>& types);
std::vector<int> parseRtpH264NalTypes(const uint8_t* payload, uint32_t length);

}  // namespace KZVF
