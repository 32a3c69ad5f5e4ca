/*
 * Finds and reads H.264 and H.265 NAL units in Annex B buffers and RTP payloads without copying
 * them. Nearly everything rests on findStartCode: the split functions walk a whole buffer with it,
 * the findNext functions return one unit at a time, and the type and key-frame checks read the
 * header byte behind the code it finds. The SPS parsers first locate their unit this way, then
 * read it bit by bit to get the cropped picture size. Units returned are pointers into the
 * caller's buffer, so they are valid only as long as it is. Apart from that the functions keep no
 * state between calls.
 */
#include "media_engine/src/Video/BitstreamUtil.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kzplat/src/Log.h"

namespace KZVF {

namespace {

constexpr int kBitstreamStapA = 24;
constexpr int kBitstreamFuA = 28;

// Accepts types 0 to 15, 19 and 20; callers report 16 to 18 and 21 to 31 as 0 or leave them out.
bool bitstreamListedNalType(int type) { return type < 16 || type == 19 || type == 20; }

// Keeps the low 32 bits of the address, since the log formats print it with %x, which takes an
// unsigned int.
unsigned bitstreamAddress(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

enum class SkipWarning { kNal, kNalPayload, kH264Nal, kH264NalPayload };

// Reads buffer[0], so the caller must have ruled out a null or empty buffer.
void bitstreamSkipWarning(SkipWarning kind, const uint8_t* nal, const uint8_t* buffer, uint32_t length,
                          int codeLength) {
  const int skipped = static_cast<int>(nal - buffer);
  switch (kind) {
    case SkipWarning::kNal:
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "findNextNal: Skip some data in buffer, it may caused by wrong bitstream, nal %x, buffer %x, "
                  "nal - buffer %d, buf len %d, buffer[0] %x, startCodePrefixLen %d",
                  bitstreamAddress(nal), bitstreamAddress(buffer), skipped, static_cast<int>(length), buffer[0],
                  codeLength);
      break;
    case SkipWarning::kNalPayload:
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "findNextNalWhthoutStartCodePrefix: Skip some data in buffer, it may caused by wrong bitstream, "
                  "nal %x, buffer %x, nal - buffer %d, buf len %d, buffer[0] %x, startCodePrefixLen %d",
                  bitstreamAddress(nal), bitstreamAddress(buffer), skipped, static_cast<int>(length), buffer[0],
                  codeLength);
      break;
    case SkipWarning::kH264Nal:
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "Skip some data in buffer, it may caused by wrong bitstream, nal %x, buffer %x, nal - buffer %d, "
                  "buf len %d, buffer[0] %x",
                  bitstreamAddress(nal), bitstreamAddress(buffer), skipped, static_cast<int>(length), buffer[0]);
      break;
    case SkipWarning::kH264NalPayload:
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "Skip some data in buffer, it may caused by wrong bitstream, nal %x, buffer %x, nal - buffer %d",
                  bitstreamAddress(nal), bitstreamAddress(buffer), skipped);
      break;
  }
}

// The shared search of the four findNext* forms: the NAL unit (with or
// without its start code) up to the next start code, searched from 4 bytes
// past this one.
bool bitstreamFindNal(const uint8_t* buffer, uint32_t length, bool withStartCode, SkipWarning warning,
                      const uint8_t** nal, uint32_t* size) {
  int codeLength = 0;
  const uint8_t* code = findStartCode(buffer, length, &codeLength);
  // A non-empty buffer that does not begin with a start code is logged. When no code is found at
  // all, the end of the buffer stands in for the unit, so the logged skip equals the whole length.
  if (code != buffer && length != 0 && buffer != nullptr) {
    bitstreamSkipWarning(warning, code ? code : buffer + length, buffer, length, codeLength);
  }
  if (code == nullptr) {
    if (nal != nullptr) *nal = nullptr;
    if (size != nullptr) *size = 0;
    return false;
  }
  const uint8_t* const end = buffer + length;
  const uint8_t* searchFrom = code + 4;
  const uint8_t* next =
      searchFrom < end ? findStartCode(searchFrom, static_cast<uint32_t>(end - searchFrom), nullptr) : nullptr;
  const uint8_t* unitEnd = next != nullptr ? next : end;
  const uint8_t* start = withStartCode ? code : code + codeLength;
  // Zeros in front of the next code are cut off, but one byte is kept. In 00 00 01 67 42 00 00 00
  // 00 01 68 the next code is the 4-byte one at offset 6, and the zero at offset 5 is dropped,
  // giving a size of 5. The forms without the start code keep such zeros.
  if (withStartCode) {
    while (unitEnd - start > 1 && unitEnd[-1] == 0) --unitEnd;
  }
  if (nal != nullptr) *nal = start;
  if (size != nullptr) *size = static_cast<uint32_t>(unitEnd - start);
  return true;
}

// The split walk shared by the four split forms.
void bitstreamSplit(const uint8_t* buffer, uint32_t length, bool h265, bool withStartCode,
                    std::vector<NalUnit>& units) {
  // Appends to units without clearing it. Bytes in front of the first start code belong to no
  // unit, and a buffer without a code adds nothing.
  int codeLength = 0;
  const uint8_t* current = findStartCode(buffer, length, &codeLength);
  const uint8_t* const end = buffer + length;
  while (current != nullptr) {
    // findStartCode leaves at least one byte behind every code it finds.
    const uint8_t* header = current + codeLength;
    // Both starting points lie past the current code, so the walk moves on with each unit and
    // cannot find the same code twice.
    const uint8_t* searchFrom = withStartCode ? current + 4 : header;
    int nextCodeLength = 0;
    const uint8_t* next =
        searchFrom < end ? findStartCode(searchFrom, static_cast<uint32_t>(end - searchFrom), &nextCodeLength)
                         : nullptr;
    NalUnit unit;
    unit.start = withStartCode ? current : header;
    unit.startCodeLength = withStartCode ? codeLength : 0;
    // H.265 has a two-byte header with the type in bits 1 to 6 of the first byte: 0x42 gives 33.
    // H.264 has the type in the low five bits: 0x67 gives 7.
    unit.type = h265 ? (header[0] >> 1) & 0x3F : header[0] & 0x1F;
    unit.size = static_cast<int32_t>((next != nullptr ? next : end) - unit.start);
    units.push_back(unit);
    current = next;
    codeLength = nextCodeLength;
  }
}

// Reads the RBSP of one NAL unit MSB first, dropping the emulation-prevention
// byte of 00 00 03. Every read checks what is left; a read past the unit, or
// an Exp-Golomb code of 32 or more leading zeros, sets failed and yields 0.
// With verbose, named reads are logged at debug level.
class SpsBitReader {
 public:
  SpsBitReader(const uint8_t* data, uint32_t size, bool verbose) : _data(data), _size(size), _verbose(verbose) {}

  bool failed() const { return _failed; }

  uint32_t bits(int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | bit();
    return value;
  }
  uint32_t bits(const char* name, int count) { return logged(name, bits(count)); }

  // Unsigned Exp-Golomb: n leading zeros, a one, then n more bits, with the value 2^n - 1 plus
  // those bits. For 00101, n is 2 and the last two bits are 01, so the result is 3 + 1 = 4.
  uint32_t ue() {
    int zeros = 0;
    while (!_failed && bit() == 0) {
      if (++zeros >= 32) _failed = true;
    }
    if (_failed) return 0;
    const uint64_t value = (uint64_t(1) << zeros) - 1 + bits(zeros);
    if (value > UINT32_MAX) _failed = true;
    return _failed ? 0 : static_cast<uint32_t>(value);
  }
  uint32_t ue(const char* name) { return logged(name, ue()); }

  // Maps the unsigned code to alternating signs: 0, 1, 2, 3, 4 become 0, 1, -1, 2, -2.
  int32_t se() {
    const uint32_t k = ue();
    return (k & 1) ? static_cast<int32_t>((uint64_t(k) + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  int32_t se(const char* name) {
    const int32_t v = se();
    if (_verbose) KZPLAT::log("ME", KZPLAT::kLogDebug, "%s: %d", name, v);
    return v;
  }

  // Stops at the first failure, so a large count on a short unit costs no more than the bits that
  // are there.
  void skip(uint32_t count) {
    for (uint32_t i = 0; i < count && !_failed; ++i) bit();
  }

 private:
  uint32_t logged(const char* name, uint32_t v) {
    if (_verbose) KZPLAT::log("ME", KZPLAT::kLogDebug, "%s: %d", name, static_cast<int>(v));
    return v;
  }

  // Loads a byte when the previous one is used up and hands out its bits from the top. The failure
  // flag is never cleared, so a parser may read on and check it once at the end.
  uint32_t bit() {
    if (_bitPos == 0) {
      if (_pos >= _size) {
        _failed = true;
        return 0;
      }
      // A 03 behind two zero bytes only keeps start codes out of the payload.
      if (_zeros >= 2 && _data[_pos] == 3) {
        // The count restarts because the dropped byte ends the run. In 00 00 03 00 00 03 both 03
        // bytes are dropped: the second follows two new zeros.
        _zeros = 0;
        if (++_pos >= _size) {
          _failed = true;
          return 0;
        }
      }
      _current = _data[_pos++];
      // Counts raw bytes across read boundaries, so an emulation byte is recognised even in the
      // middle of a field.
      _zeros = _current == 0 ? _zeros + 1 : 0;
      _bitPos = 8;
    }
    --_bitPos;
    return (_current >> _bitPos) & 1;
  }

  const uint8_t* _data;
  uint32_t _size;
  uint32_t _pos = 0;
  int _bitPos = 0;
  uint8_t _current = 0;
  int _zeros = 0;
  bool _verbose;
  bool _failed = false;
};

// Profiles whose SPS carries chroma_format_idc and the bit depths.
bool spsHasChromaFormat(uint32_t profileIdc) {
  switch (profileIdc) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// A cropped side, refused when above the cap or cropped to nothing.
bool spsSide(uint64_t full, uint64_t crop, int* out) {
  // All compares are done in 64 bits before the result is narrowed to int, and crop >= full is
  // refused first because the unsigned subtraction would wrap.
  if (full == 0 || full > uint64_t(kMaxSpsPictureSide) || crop >= full) return false;
  *out = static_cast<int>(full - crop);
  return true;
}

// Width and height pairs for aspect_ratio_idc 1 to 16, stored at index idc - 1.
const uint16_t kSampleAspectRatios[16][2] = {{1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33},  {24, 11},
                                             {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33},
                                             {160, 99}, {4, 3},  {3, 2},   {2, 1}};

}  // namespace

// Returns the first 00 00 01 or 00 00 00 01, or null with a code length of 0. A code must start at
// least five bytes before the end of the buffer, so a 4-byte code has at least one byte behind it
// and a 3-byte code two. Callers rely on this when they read the header byte unchecked.
const uint8_t* findStartCode(const uint8_t* buffer, uint32_t length, int* startCodeLength) {
  int found = 0;
  const uint8_t* position = nullptr;
  if (buffer != nullptr && length > 4) {
    // Positions 0 .. length - 5; memchr skips the (usually long) runs
    // without a zero byte at library speed.
    const uint8_t* at = buffer;
    // The length check above keeps this from pointing in front of the buffer; it also keeps at[3]
    // inside the buffer for every position tried.
    const uint8_t* const last = buffer + length - 5;
    while (at <= last) {
      at = static_cast<const uint8_t*>(std::memchr(at, 0, static_cast<size_t>(last - at) + 1));
      if (at == nullptr) break;
      // The 4-byte form is tried first, so its leading zero counts as part of the code. With still
      // more zeros, as in 00 00 00 00 01, the first position fails both tests and the code is
      // found one byte later.
      if (at[1] == 0 && at[2] == 0 && at[3] == 1) {
        found = 4;
      } else if (at[1] == 0 && at[2] == 1) {
        found = 3;
      } else {
        ++at;
        continue;
      }
      position = at;
      break;
    }
  }
  if (startCodeLength != nullptr) *startCodeLength = found;
  return position;
}

// Appends to units without clearing it, so a caller can reuse one vector but has to empty it
// between buffers.
void splitH264NalUnits(const uint8_t* buffer, uint32_t length, std::vector<NalUnit>& units) {
  int codeLength = 0;
  const uint8_t* current = findStartCode(buffer, length, &codeLength);
  const uint8_t* const end = buffer + length;
  while (current != nullptr) {
    // The search resumes 4 bytes in, past this unit's own start code.
    const uint8_t* searchFrom = current + 4;
    int nextCodeLength = 0;
    const uint8_t* next =
        searchFrom < end ? findStartCode(searchFrom, static_cast<uint32_t>(end - searchFrom), &nextCodeLength) : nullptr;
    NalUnit unit;
    unit.start = current;
    unit.startCodeLength = codeLength;
    // findStartCode leaves at least one byte behind every code it finds.
    unit.type = current[codeLength] & 0x1F;
    // Each unit runs right up to the next code, so the units lie back to back and zeros in front
    // of that code stay in this unit, unlike in findNextH264Nal.
    unit.size = static_cast<int32_t>((next != nullptr ? next : end) - current);
    units.push_back(unit);
    current = next;
    codeLength = nextCodeLength;
  }
}

std::vector<NalUnit> splitH264NalUnits(const uint8_t* buffer, uint32_t length) {
  std::vector<NalUnit> units;
  splitH264NalUnits(buffer, length, units);
  return units;
}

// Zero means no start code, a buffer of four bytes or fewer, or a type that is not listed; the
// caller cannot tell these apart.
int getFirstH264NalType(const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr || length <= 4) return 0;
  int codeLength = 0;
  const uint8_t* code = findStartCode(buffer, length, &codeLength);
  if (code == nullptr) return 0;
  const int type = code[codeLength] & 0x1F;
  return bitstreamListedNalType(type) ? type : 0;
}

// Takes an RTP payload, which has no start codes, and appends the types of the NAL units it
// carries. A packet can add several types (STAP-A), one, or none.
void parseRtpH264NalTypes(const uint8_t* payload, uint32_t length, std::vector<int>& types) {
  if (payload == nullptr || length == 0) return;
  const int type = payload[0] & 0x1F;
  // For STAP-A each unit follows a two-byte big-endian length. In 18 00 02 67 42 00 01 68 the
  // first byte gives 24, the unit at offset 3 adds 7, the one at offset 7 adds 8, and the walk
  // ends at offset 8.
  if (type == kBitstreamStapA) {
    uint32_t pos = 1;
    // Each unit needs its two length bytes inside the payload before they
    // are read.
    while (pos + 2 <= length) {
      const uint32_t unitLength = (uint32_t(payload[pos]) << 8) | payload[pos + 1];
      // Written as a subtraction from what is left, which cannot wrap because the loop condition
      // guarantees pos + 2 <= length.
      if (unitLength != 0 && unitLength <= length - pos - 2) {
        const int unitType = payload[pos + 2] & 0x1F;
        if (unitType >= 1 && bitstreamListedNalType(unitType)) types.push_back(unitType);
      } else {
        KZPLAT::log("ME", KZPLAT::kLogWarning, "STAP_A data is wrong, nalLen %d, rtpPtr %x, rtpEnd %x",
                    static_cast<int>(unitLength), static_cast<unsigned>(reinterpret_cast<uintptr_t>(payload + pos)),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(payload + length)));
      }
      // A zero length moves on by its own two bytes and the walk continues. A length beyond the
      // payload moves pos past the end, which stops the loop.
      pos += unitLength + 2;
    }
    return;
  }
  if (type == kBitstreamFuA) {
    if (length < 6) return;
    // The first byte only says FU-A; the type of the fragmented unit is in the low five bits of
    // the second. Every fragment reports it, not just the first one, so one unit can be counted
    // over several packets.
    const int fragmentType = payload[1] & 0x1F;
    if (bitstreamListedNalType(fragmentType)) types.push_back(fragmentType);
    return;
  }
  if (bitstreamListedNalType(type)) types.push_back(type);
}

std::vector<int> parseRtpH264NalTypes(const uint8_t* payload, uint32_t length) {
  std::vector<int> types;
  parseRtpH264NalTypes(payload, length, types);
  return types;
}

bool findNextNal(const uint8_t* buffer, uint32_t length, const uint8_t** nal, uint32_t* size) {
  return bitstreamFindNal(buffer, length, true, SkipWarning::kNal, nal, size);
}

bool findNextNalWhthoutStartCodePrefix(const uint8_t* buffer, uint32_t length, const uint8_t** nal,
                                       uint32_t* size) {
  return bitstreamFindNal(buffer, length, false, SkipWarning::kNalPayload, nal, size);
}

bool findNextH264Nal(const uint8_t* buffer, uint32_t length, const uint8_t** nal, uint32_t* size) {
  return bitstreamFindNal(buffer, length, true, SkipWarning::kH264Nal, nal, size);
}

bool findNextH264NalWithoutStartCodePrefix(const uint8_t* buffer, uint32_t length, const uint8_t** nal,
                                           uint32_t* size) {
  return bitstreamFindNal(buffer, length, false, SkipWarning::kH264NalPayload, nal, size);
}

// Steps through the buffer with findNextH264Nal and returns the first match with its start code
// still in front. On a miss both outputs are set to null and 0.
bool findH264NalOfType(int type, const uint8_t* buffer, uint32_t length, const uint8_t** nal, uint32_t* size) {
  const uint8_t* at = buffer;
  const uint8_t* const end = buffer + length;
  while (buffer != nullptr && at < end) {
    const uint8_t* found = nullptr;
    uint32_t foundSize = 0;
    if (!findNextH264Nal(at, static_cast<uint32_t>(end - at), &found, &foundSize)) break;
    // The type comes back as 0 for a unit of four bytes or fewer in all, so a 3-byte code with
    // only a header byte never matches a non-zero type.
    if (getFirstH264NalType(found, foundSize) == type) {
      if (nal != nullptr) *nal = found;
      if (size != nullptr) *size = foundSize;
      return true;
    }
    // The trailing zeros dropped from foundSize belong to the next start code.
    at = found + (foundSize > 4 ? foundSize : 4);
  }
  if (nal != nullptr) *nal = nullptr;
  if (size != nullptr) *size = 0;
  return false;
}

// Units begin at the header byte and report a start code length of 0.
void splitH264NalPayloads(const uint8_t* buffer, uint32_t length, std::vector<NalUnit>& units) {
  bitstreamSplit(buffer, length, false, false, units);
}

std::vector<NalUnit> splitH264NalPayloads(const uint8_t* buffer, uint32_t length) {
  std::vector<NalUnit> units;
  splitH264NalPayloads(buffer, length, units);
  return units;
}

void splitH265NalUnits(const uint8_t* buffer, uint32_t length, std::vector<NalUnit>& units) {
  bitstreamSplit(buffer, length, true, true, units);
}

std::vector<NalUnit> splitH265NalUnits(const uint8_t* buffer, uint32_t length) {
  std::vector<NalUnit> units;
  splitH265NalUnits(buffer, length, units);
  return units;
}

void splitH265NalPayloads(const uint8_t* buffer, uint32_t length, std::vector<NalUnit>& units) {
  bitstreamSplit(buffer, length, true, false, units);
}

std::vector<NalUnit> splitH265NalPayloads(const uint8_t* buffer, uint32_t length) {
  std::vector<NalUnit> units;
  splitH265NalPayloads(buffer, length, units);
  return units;
}

// Returns 64 when there is no type to report. The six-bit field only reaches 63, so this cannot be
// confused with a real type, whereas 0 is a valid slice type in H.265.
int getFirstH265NalType(const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr || length <= 4) return 64;
  int codeLength = 0;
  const uint8_t* code = findStartCode(buffer, length, &codeLength);
  if (code == nullptr) return 64;
  return (code[codeLength] >> 1) & 0x3F;
}

namespace {

enum class KeyProbe { kKey, kNotKey, kSkip };

// Walks the units of one access unit until the probe decides: a delimiter,
// SEI or parameter set in front of the first slice says nothing about the
// picture. A buffer of parameter sets alone still counts as key (it starts
// a stream the decoder can join), one of delimiters or SEI alone does not.
template <typename Probe>
bool bitstreamIsKeyFrame(const uint8_t* buffer, uint32_t length, bool h265, Probe probe) {
  if (buffer == nullptr || length <= 4) return false;
  const uint8_t* const end = buffer + length;
  int codeLength = 0;
  const uint8_t* code = findStartCode(buffer, length, &codeLength);
  bool parameterSets = false;
  while (code != nullptr) {
    // findStartCode leaves at least one byte behind every code it finds.
    const uint8_t header = code[codeLength];
    const int type = h265 ? (header >> 1) & 0x3F : header & 0x1F;
    bool isParameterSet = false;
    // The probe sees the units in stream order, and the first slice decides; later slices of the
    // same picture are not looked at.
    switch (probe(type, &isParameterSet)) {
      case KeyProbe::kKey:
        return true;
      case KeyProbe::kNotKey:
        return false;
      case KeyProbe::kSkip:
        break;
    }
    parameterSets |= isParameterSet;
    // Resumes behind the header byte, so the walk always moves forward.
    const uint8_t* searchFrom = code + codeLength + 1;
    code = searchFrom < end ? findStartCode(searchFrom, static_cast<uint32_t>(end - searchFrom), &codeLength)
                            : nullptr;
  }
  return parameterSets;
}

}  // namespace

// Type 5 (IDR) means key. Units 7, 8, 5 skip both parameter sets and give true; 9, 6, 1 skip the
// delimiter and SEI and give false.
bool isH264KeyFrame(const uint8_t* buffer, uint32_t length) {
  return bitstreamIsKeyFrame(buffer, length, false, [](int type, bool* parameterSet) {
    if (type == 5) return KeyProbe::kKey;
    // Slices (also of an extension layer) that are not IDR.
    if ((type >= 1 && type <= 4) || type == 20) return KeyProbe::kNotKey;
    *parameterSet = type == 7 || type == 8;
    return KeyProbe::kSkip;
  });
}

bool isH265KeyFrame(const uint8_t* buffer, uint32_t length) {
  return bitstreamIsKeyFrame(buffer, length, true, [](int type, bool* parameterSet) {
    // BLA, IDR and CRA slices (16..21) begin a picture a decoder can start
    // from; any other slice type (0..31) does not.
    if (type >= 16 && type <= 21) return KeyProbe::kKey;
    // Must come after the 16 to 21 test, which it would otherwise swallow. Past this line only
    // non-slice units remain, of which 32 to 34 are VPS, SPS and PPS.
    if (type < 32) return KeyProbe::kNotKey;
    *parameterSet = type >= 32 && type <= 34;
    return KeyProbe::kSkip;
  });
}

// Reads the first SPS in the buffer and gives the picture size after cropping. Most fields are
// read only to reach the ones behind them, since Exp-Golomb codes have no fixed length; none can
// be left out or reordered. The outputs may be null and are written only on success.
bool parseH264Sps(const uint8_t* buffer, uint32_t length, bool verbose, int* width, int* height) {
  const uint8_t* nal = nullptr;
  uint32_t nalSize = 0;
  if (!findH264NalOfType(7, buffer, length, &nal, &nalSize)) return false;
  // Read from the header whatever the start code's length (an SPS behind a
  // 3-byte start code is as valid as one behind 4 bytes).
  int codeLength = 0;
  if (findStartCode(nal, nalSize, &codeLength) != nal) return false;
  SpsBitReader r(nal + codeLength, nalSize - static_cast<uint32_t>(codeLength), verbose);
  r.bits("forbidden_zero_bit", 1);
  r.bits("nal_ref_idc", 2);
  if (r.bits("nal_unit_type", 5) != 7) return false;
  const uint32_t profileIdc = r.bits("profile_idc", 8);
  r.bits("constraint_set0_flag", 1);
  r.bits("constraint_set1_flag", 1);
  r.bits("constraint_set2_flag", 1);
  r.bits("constraint_set3_flag", 1);
  r.bits("reserved_zero_4bits", 4);
  r.bits("level_idc", 8);
  r.ue("seq_parameter_set_id");
  // Profiles without the field are 4:2:0, which is what 1 stands for.
  uint32_t chromaFormatIdc = 1;
  bool separateColourPlanes = false;
  if (spsHasChromaFormat(profileIdc)) {
    chromaFormatIdc = r.ue("chroma_format_idc");
    if (chromaFormatIdc > 3) return false;
    if (chromaFormatIdc == 3) separateColourPlanes = r.bits("residual_colour_transform_flag", 1) != 0;
    r.ue("bit_depth_luma_minus8");
    r.ue("bit_depth_chroma_minus8");
    r.bits("qpprime_y_zero_transform_bypass_flag", 1);
    if (r.bits("seq_scaling_matrix_present_flag", 1)) {
      // The first six lists are 4x4 with 16 coefficients, the rest 8x8 with 64. 4:4:4 has six of
      // the 8x8 lists instead of two, as each chroma plane has its own.
      const int lists = chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists && !r.failed(); ++i) {
        // A cleared flag means the list is not sent, so no deltas follow it.
        if (!r.bits(1)) continue;
        const int coefficients = i < 6 ? 16 : 64;
        int32_t lastScale = 8;
        int32_t nextScale = 8;
        for (int j = 0; j < coefficients && !r.failed(); ++j) {
          if (nextScale != 0) {
            // delta_scale is -128..127; a larger one is a broken SPS (and
            // would overflow the sum).
            const int32_t delta = r.se();
            if (delta < -128 || delta > 127) return false;
            // Wraps into 0 to 255: from 8, a delta of -10 gives 254 and a delta of -8 gives 0.
            nextScale = (lastScale + delta + 256) % 256;
          }
          lastScale = nextScale == 0 ? lastScale : nextScale;
          // A scale of 0 means no further deltas are coded for this list. Reading on would take
          // bits of the next field.
          if (nextScale == 0) break;
        }
      }
    }
  }
  r.ue("log2_max_frame_num_minus4");
  const uint32_t pocType = r.ue("pic_order_cnt_type");
  // Types 0 and 1 each have fields of their own; for type 2 nothing follows.
  if (pocType == 0) {
    r.ue("log2_max_pic_order_cnt_lsb_minus4");
  } else if (pocType == 1) {
    r.bits("delta_pic_order_always_zero_flag", 1);
    r.se("offset_for_non_ref_pic");
    r.se("offset_for_top_to_bottom_field");
    const uint32_t cycle = r.ue("num_ref_frames_in_pic_order_cnt_cycle");
    // The count comes from the stream and drives the loop below, so it is capped before use.
    if (cycle > kMaxSpsRefFramesInPocCycle) return false;
    for (uint32_t i = 0; i < cycle && !r.failed(); ++i) r.se();
  }
  r.ue("num_ref_frames");
  r.bits("gaps_in_frame_num_value_allowed_flag", 1);
  // Widened before adding 1, so the largest coded value cannot wrap to 0.
  const uint64_t widthInMbs = uint64_t(r.ue("pic_width_in_mbs_minus1")) + 1;
  const uint64_t heightInMapUnits = uint64_t(r.ue("pic_height_in_map_units_minus1")) + 1;
  const uint32_t frameMbsOnly = r.bits("frame_mbs_only_flag", 1);
  if (!frameMbsOnly) r.bits("mb_adaptive_frame_field_flag", 1);
  r.bits("direct_8x8_inference_flag", 1);
  uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (r.bits("frame_cropping_flag", 1)) {
    cropLeft = r.ue("frame_crop_left_offset");
    cropRight = r.ue("frame_crop_right_offset");
    cropTop = r.ue("frame_crop_top_offset");
    cropBottom = r.ue("frame_crop_bottom_offset");
  }
  // One check covers all the reads above. It has to stand before the sizes are worked out, because
  // failed reads yield 0 and could pass for real values.
  if (r.failed()) return false;
  // Without frame_mbs_only_flag a map unit covers two macroblock rows, so height and vertical crop
  // double. A progressive 1080 picture has 68 units: 68 * 16 = 1088, less a bottom crop of 4 * 2,
  // gives 1080. With the flag cleared, 34 units and a crop of 2 * 4 give the same.
  const uint64_t fieldFactor = 2 - frameMbsOnly;
  // Separately coded colour planes are each handled like a monochrome picture, so crop offsets
  // then count single samples.
  const uint32_t arrayType = separateColourPlanes ? 0 : chromaFormatIdc;
  // Crop offsets count chroma samples: 4:2:0 halves both directions, 4:2:2 only the width.
  const uint64_t cropUnitX = (arrayType == 1 || arrayType == 2) ? 2 : 1;
  const uint64_t cropUnitY = (arrayType == 1 ? 2 : 1) * fieldFactor;
  int w = 0, h = 0;
  if (!spsSide(widthInMbs * 16, cropUnitX * (cropLeft + cropRight), &w) ||
      !spsSide(fieldFactor * heightInMapUnits * 16, cropUnitY * (cropTop + cropBottom), &h)) {
    return false;
  }
  if (verbose) KZPLAT::log("ME", KZPLAT::kLogDebug, "sps parse width: %d, height %d", w, h);
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return true;
}

// Same contract as parseH264Sps: first SPS, cropped size, outputs written only on success. The
// unit is searched without its start code, so the reader begins directly at the two-byte header.
bool parseH265Sps(const uint8_t* buffer, uint32_t length, bool verbose, int* width, int* height) {
  const uint8_t* at = buffer;
  const uint8_t* const end = buffer + length;
  const uint8_t* nal = nullptr;
  uint32_t nalSize = 0;
  while (buffer != nullptr && at < end) {
    if (!findNextNalWhthoutStartCodePrefix(at, static_cast<uint32_t>(end - at), &nal, &nalSize)) return false;
    if (((nal[0] >> 1) & 0x3F) == 33) break;
    // The size reaches exactly to the next start code here, as this form trims no zeros, so the
    // next search starts on that code.
    at = nal + nalSize;
    // Cleared so that running off the end of the buffer is told apart from leaving the loop with
    // an SPS.
    nal = nullptr;
  }
  if (nal == nullptr) return false;
  SpsBitReader r(nal, nalSize, verbose);
  r.bits("forbidden_zero_bit", 1);
  if (r.bits("nal_unit_type", 6) != 33) return false;
  r.bits("nuh_layer_id", 6);
  r.bits("nuh_temporal_id_plus1", 3);
  r.bits("sps_video_parameter_set_id", 4);
  // Three bits, so at most 7, which keeps the loops below inside their arrays of 8.
  const uint32_t maxSubLayersMinus1 = r.bits("sps_max_sub_layers_minus1", 3);
  r.bits("sps_temporal_id_nesting_flag", 1);
  r.bits("general_profile_space", 2);
  r.bits("general_tier_flag", 1);
  r.bits("general_profile_idc", 5);
  r.skip(32);  // compatibility flags
  r.bits("general_progressive_source_flag", 1);
  r.bits("general_interlaced_source_flag", 1);
  r.bits("general_non_packed_constraint_flag", 1);
  r.bits("general_frame_only_constraint_flag", 1);
  // The reserved bits that complete the general profile block: 2 + 1 + 5 + 32 + 4 + 44 = 88 bits,
  // the same size as the sub-layer blocks skipped further down.
  r.skip(43 + 1);
  r.bits("general_level_idc", 8);
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.bits(1) != 0;
    levelPresent[i] = r.bits(1) != 0;
  }
  // When there are sub-layers, their flag pairs are padded to eight entries. With a value of 2,
  // two pairs are read and six skipped, 16 bits in all; with 0 there is no padding.
  if (maxSubLayersMinus1 > 0) {
    for (uint32_t i = maxSubLayersMinus1; i < 8; ++i) r.skip(2);
  }
  for (uint32_t i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
  r.ue("sps_seq_parameter_set_id");
  const uint32_t chromaFormatIdc = r.ue("chroma_format_idc");
  if (chromaFormatIdc == 3) r.bits("separate_colour_plane_flag", 1);
  const uint64_t lumaWidth = r.ue();
  const uint64_t lumaHeight = r.ue();
  KZPLAT::log("ME", KZPLAT::kLogDebug, "pic_width_in_luma_samples: %d", static_cast<int>(lumaWidth));
  KZPLAT::log("ME", KZPLAT::kLogDebug, "pic_height_in_luma_samples: %d", static_cast<int>(lumaHeight));
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.bits("conformance_window_flag", 1)) {
    left = r.ue("conf_win_left_offset");
    right = r.ue("conf_win_right_offset");
    top = r.ue("conf_win_top_offset");
    bottom = r.ue("conf_win_bottom_offset");
  }
  if (r.failed()) return false;
  uint64_t subWidthC = 0, subHeightC = 0;
  // Window offsets count chroma samples. A 1920x1088 picture in 4:2:0 with a bottom offset of 4
  // loses 4 * 2 = 8 rows and comes out as 1920x1080.
  switch (chromaFormatIdc) {
    case 0: case 3: subWidthC = 1; subHeightC = 1; break;
    case 1: subWidthC = 2; subHeightC = 2; break;
    case 2: subWidthC = 2; subHeightC = 1; break;
    default: KZPLAT::log("ME", KZPLAT::kLogInfo, "chroma_format_idc: %d", static_cast<int>(chromaFormatIdc));
  }
  int w = 0, h = 0;
  if (!spsSide(lumaWidth, subWidthC * (left + right), &w) || !spsSide(lumaHeight, subHeightC * (top + bottom), &h)) {
    return false;
  }
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return true;
}

// Expects the unit without its start code: one header byte of type 14, then the three-byte SVC
// extension.
int getSvcPrefixTemporalId(const uint8_t* nal, uint32_t length) {
  if (nal == nullptr || length < 4 || (nal[0] & 0x1F) != 14) return 0;
  // The low seven bits hold the dependency and quality ids; a prefix with either one set reports
  // layer 0.
  if ((nal[2] & 0x7F) != 0) return 0;
  // The temporal id is in the top three bits: 0x47 gives 2.
  return nal[3] >> 5;
}

// The second header byte carries the id plus one in its low three bits, so 0x03 gives 2. The
// forbidden value 0 is reported as layer 0 instead of -1.
int getH265TemporalId(const uint8_t* nal, uint32_t length) {
  if (nal == nullptr || length < 2) return 0;
  const int plus1 = nal[1] & 0x07;
  return plus1 == 0 ? 0 : plus1 - 1;
}

// False for 0 (unspecified) and for anything above 16, including 255, where the stream carries the
// ratio itself; the outputs are then left as they were.
bool lookupSampleAspectRatio(int aspectRatioIdc, uint16_t* sarWidth, uint16_t* sarHeight) {
  if (aspectRatioIdc < 1 || aspectRatioIdc > 16) return false;
  if (sarWidth != nullptr) *sarWidth = kSampleAspectRatios[aspectRatioIdc - 1][0];
  if (sarHeight != nullptr) *sarHeight = kSampleAspectRatios[aspectRatioIdc - 1][1];
  return true;
}

// The alignment is rounded up to a power of two, so 48 becomes 64, and goes no higher than 65536.
// A size of 0 allocates one byte, so null means failure only.
void* hevcAlignedAlloc(void*, uint32_t alignment, uint32_t size) {
  // posix_memalign needs a power of two of at least the pointer size.
  size_t align = sizeof(void*);
  while (align < alignment && align < (size_t(1) << 16)) align <<= 1;
  void* block = nullptr;
  if (posix_memalign(&block, align, size == 0 ? 1 : size) != 0) return nullptr;
  return block;
}

// Blocks from posix_memalign are released with plain free; a null block is allowed.
void hevcAlignedFree(void*, void* block) { std::free(block); }

}  // namespace KZVF
