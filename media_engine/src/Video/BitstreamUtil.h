#pragma once

// Finding and classifying H.264 and H.265 NAL units in Annex-B byte streams
// and in the payload of one RTP packet, and reading the picture size out of
// sequence parameter sets. Pure functions over the caller's bytes (they never
// read outside [buffer, buffer + length)); the only side effects are log
// lines. Any thread.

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

// The first NAL unit: `nal` at its start code, `size` up to the next start
// code (searched from 4 bytes in) or the buffer end, trailing zero bytes
// dropped but never below one byte. False (size 0) without a start code.
// Data skipped before the start code is logged as a wrong bitstream.
bool findNextNal(const uint8_t* buffer, uint32_t length, const uint8_t** nal, uint32_t* size);
// As findNextNal, but `nal` is the header behind the start code and trailing
// zero bytes are kept.
bool findNextNalWhthoutStartCodePrefix(const uint8_t* buffer, uint32_t length, const uint8_t** nal,
                                       uint32_t* size);
// The H.264 callers' twins of the two searches: the same results with the
// shorter skip warning.
bool findNextH264Nal(const uint8_t* buffer, uint32_t length, const uint8_t** nal, uint32_t* size);
bool findNextH264NalWithoutStartCodePrefix(const uint8_t* buffer, uint32_t length, const uint8_t** nal,
                                           uint32_t* size);
// The first NAL unit whose getFirstH264NalType is `type`, with its start
// code.
bool findH264NalOfType(int type, const uint8_t* buffer, uint32_t length, const uint8_t** nal, uint32_t* size);

// One record per NAL unit without its start code (startCodeLength 0), each
// up to the next start code; type = first byte & 0x1F.
void splitH264NalPayloads(const uint8_t* buffer, uint32_t length, std::vector<NalUnit>& units);
std::vector<NalUnit> splitH264NalPayloads(const uint8_t* buffer, uint32_t length);
// The H.265 forms: with start codes (type as getFirstH265NalType) and
// without (type = (first byte >> 1) & 0x3F).
void splitH265NalUnits(const uint8_t* buffer, uint32_t length, std::vector<NalUnit>& units);
std::vector<NalUnit> splitH265NalUnits(const uint8_t* buffer, uint32_t length);
void splitH265NalPayloads(const uint8_t* buffer, uint32_t length, std::vector<NalUnit>& units);
std::vector<NalUnit> splitH265NalPayloads(const uint8_t* buffer, uint32_t length);

// Type of the first H.265 NAL unit behind a start code; 64 for a null
// buffer, at most 4 bytes or no start code.
int getFirstH265NalType(const uint8_t* buffer, uint32_t length);
// Whether an access unit begins a picture a decoder can start from: its
// first slice is an IDR slice (H.264 type 5) or an IRAP slice (H.265 types
// 16..21); delimiters, SEI and parameter sets in front of it are passed
// over. Without any slice, true when the buffer holds a parameter set
// (H.264 7 or 8, H.265 32..34).
bool isH264KeyFrame(const uint8_t* buffer, uint32_t length);
bool isH265KeyFrame(const uint8_t* buffer, uint32_t length);

// Largest picture side an SPS may describe; larger ones are refused so that
// no stage allocates from a crafted size.
constexpr int kMaxSpsPictureSide = 16384;
// Largest num_ref_frames_in_pic_order_cnt_cycle read.
constexpr uint32_t kMaxSpsRefFramesInPocCycle = 255;

// The cropped picture size of the first H.264 SPS (type 7) of an Annex-B
// stream. False for a missing, truncated or malformed SPS, for a side above
// kMaxSpsPictureSide or cropped to nothing; width and height are then left
// alone. `verbose` logs every element at debug level.
bool parseH264Sps(const uint8_t* buffer, uint32_t length, bool verbose, int* width, int* height);
// The same for the first H.265 SPS (type 33).
bool parseH265Sps(const uint8_t* buffer, uint32_t length, bool verbose, int* width, int* height);

// Temporal id of an H.264 SVC prefix NAL unit (type 14) of base dependency
// and quality; 0 for any other unit or fewer than 4 bytes. `nal` points at
// the NAL header.
int getSvcPrefixTemporalId(const uint8_t* nal, uint32_t length);
// nuh_temporal_id_plus1 - 1 of an H.265 NAL header, and 0 where that field
// is 0 (a malformed header) or fewer than 2 bytes are given: callers index
// per-layer counters with it.
int getH265TemporalId(const uint8_t* nal, uint32_t length);

// The sample aspect ratio of aspect_ratio_idc 1 to 16 (table E-1 of both
// standards); false for 0 and values above 16.
bool lookupSampleAspectRatio(int aspectRatioIdc, uint16_t* sarWidth, uint16_t* sarHeight);

// The memory callbacks given to an H.265 decoder library: an aligned block
// (null on failure) and its release. The context is not used.
void* hevcAlignedAlloc(void* context, uint32_t alignment, uint32_t size);
void hevcAlignedFree(void* context, void* block);

}  // namespace KZVF
