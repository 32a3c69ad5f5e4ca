#include "media_engine/src/Video/BitstreamUtil.h"

#include <cstdint>
#include <cstring>

#include "kzplat/src/Log.h"

namespace KZVF {

namespace {

constexpr int kBitstreamStapA = 24;
constexpr int kBitstreamFuA = 28;

bool bitstreamListedNalType(int type) { return type < 16 || type == 19 || type == 20; }

}  // namespace

const uint8_t* findStartCode(const uint8_t* buffer, uint32_t length, int* startCodeLength) {
  int found = 0;
  const uint8_t* position = nullptr;
  if (buffer != nullptr && length > 4) {
    // Positions 0 .. length - 5; memchr skips the (usually long) runs
    // without a zero byte at library speed.
    const uint8_t* at = buffer;
    const uint8_t* const last = buffer + length - 5;
    while (at <= last) {
      at = static_cast<const uint8_t*>(std::memchr(at, 0, static_cast<size_t>(last - at) + 1));
      if (at == nullptr) break;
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

int getFirstH264NalType(const uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr || length <= 4) return 0;
  int codeLength = 0;
  const uint8_t* code = findStartCode(buffer, length, &codeLength);
  if (code == nullptr) return 0;
  const int type = code[codeLength] & 0x1F;
  return bitstreamListedNalType(type) ? type : 0;
}

void parseRtpH264NalTypes(const uint8_t* payload, uint32_t length, std::vector<int>& types) {
  if (payload == nullptr || length == 0) return;
  const int type = payload[0] & 0x1F;
  if (type == kBitstreamStapA) {
    uint32_t pos = 1;
    // Each unit needs its two length bytes inside the payload before they
    // are read.
    while (pos + 2 <= length) {
      const uint32_t unitLength = (uint32_t(payload[pos]) << 8) | payload[pos + 1];
      if (unitLength != 0 && unitLength <= length - pos - 2) {
        const int unitType = payload[pos + 2] & 0x1F;
        if (unitType >= 1 && bitstreamListedNalType(unitType)) types.push_back(unitType);
      } else {
        KZPLAT::log("ME", KZPLAT::kLogWarning, "STAP_A data is wrong, nalLen %d, rtpPtr %x, rtpEnd %x",
                    static_cast<int>(unitLength), static_cast<unsigned>(reinterpret_cast<uintptr_t>(payload + pos)),
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(payload + length)));
      }
      pos += unitLength + 2;
    }
    return;
  }
  if (type == kBitstreamFuA) {
    if (length < 6) return;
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

}  // namespace KZVF
