/*
 * Compares, prints and orders video formats, and looks up capability entries by stream and codec.
 * Every comparison goes through one masked field compare, so sorting, clamping and group equality
 * share the default notion of size: width, then height, then frame rate, with bandwidths ignored.
 * Clamping relies on the sort having run first. A session type is turned into a stream key before
 * a table lookup, and a key the table lacks yields a shared empty entry.
 */
#include "service/src/capability/VideoCapability.h"

#include <algorithm>
#include <cstdio>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/CapabilitySupport.h"

namespace KZSERVICE {

namespace {

// Signed -1/0/1 comparison of one field, in declaration order.
template <typename T>
int compareCapabilityField(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compareCapabilityMasked(const VideoCapability& a, const VideoCapability& b, uint32_t mask) {
  // The order must match the bit order of VideoCapability::Field: bit i of the mask selects
  // results[i].
  const int results[] = {
      compareCapabilityField(a.width, b.width),
      compareCapabilityField(a.height, b.height),
      compareCapabilityField(a.frameRate, b.frameRate),
      compareCapabilityField(a.bandwidth, b.bandwidth),
      compareCapabilityField(a.lowerBandwidth, b.lowerBandwidth),
      compareCapabilityField(a.upperBandwidth, b.upperBandwidth),
  };
  for (unsigned i = 0; i < sizeof(results) / sizeof(results[0]); ++i) {
    // Width outranks the rest: 1280x720 at 60 fps is less than 1920x1080 at 5 fps, as 1280 < 1920
    // decides before the rate is looked at.
    if ((mask & (1u << i)) != 0 && results[i] != 0) return results[i];
  }
  return 0;
}

}  // namespace

bool VideoCapability::equals(const VideoCapability& other, uint32_t mask) const {
  return compareCapabilityMasked(*this, other, mask) == 0;
}

bool VideoCapability::lessThan(const VideoCapability& other, uint32_t mask) const {
  return compareCapabilityMasked(*this, other, mask) < 0;
}

std::string VideoCapability::toString(bool fixedWidths, bool heightOnly) const {
  char text[160];
  int used = 0;
  if (heightOnly) {
    used = fixedWidths ? snprintf(text, sizeof(text), "{%4dP, %5.2ffps", height, frameRate)
                       : snprintf(text, sizeof(text), "{%dP, %.2ffps", height, frameRate);
  } else {
    used = fixedWidths ? snprintf(text, sizeof(text), "{%4dx%4d, %6.2ffps", width, height, frameRate)
                       : snprintf(text, sizeof(text), "{%dx%d, %.2ffps", width, height, frameRate);
  }
  // snprintf returns the length the full text would need, or a negative value on error, so it is
  // capped to what the buffer holds.
  std::string result(text, used > 0 ? std::min<size_t>(used, sizeof(text) - 1) : 0);
  if (bandwidth != 0 || lowerBandwidth != 0 || upperBandwidth != 0) {
    // Integer division drops the remainder: 1500999 prints as 1500.
    snprintf(text, sizeof(text), ", %d [%d~%d]kbps", bandwidth / 1000, lowerBandwidth / 1000,
             upperBandwidth / 1000);
    result += text;
  }
  result += "}";
  return result;
}

bool groupsEqual(const VideoCapabilityList& a, const VideoCapabilityList& b) {
  if (a.size() != b.size()) return false;
  // Pairs are matched by position, so the same formats in another order count as different.
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i].equals(b[i])) return false;
  }
  return true;
}

std::string groupsToString(const VideoCapabilityList& groups) {
  std::string text;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) text += ",";
    text += groups[i].toString(false, true);
  }
  return text;
}

void sortLargestFirst(VideoCapabilityList& groups) {
  // The swapped operands give descending order; being stable, the sort keeps the relative order of
  // entries that differ only in bandwidths or id.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const VideoCapability& a, const VideoCapability& b) { return b.lessThan(a); });
}

void clampGroupsToMaxCap(const char* sessionLabel, int sessionType, VideoCapability& maxCap,
                         VideoCapabilityList& groups) {
  if (groups.empty()) return;
  sortLargestFirst(groups);
  // Oversized groups are all at the front, so replacing them keeps the list sorted. With a maximum
  // of 1280x720 at 30 fps, 1920x1080 and 640x360 become 1280x720 and 640x360.
  for (VideoCapability& group : groups) {
    if (group.greaterThan(maxCap)) {
      KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: %s %d groupcap %s -> %s (maxcap)", sessionLabel,
                  sessionType, group.toString().c_str(), maxCap.toString().c_str());
      group = maxCap;
    }
  }
  // No group exceeds the maximum by now, so this can only lower it.
  if (maxCap.notEqual(groups.front())) {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: %s %d maxcap %s -> %s (maxgroupcap)", sessionLabel,
                sessionType, maxCap.toString().c_str(), groups.front().toString().c_str());
    maxCap = groups.front();
  }
}

CapabilityTable clearCapabilityTable() {
  CapabilityTable table;
  for (int32_t stream : {kStreamPeople, kStreamContent}) {
    for (int32_t codec : {kCodecH264, kCodecH265}) table[stream][codec] = CodecCapabilityEntry();
  }
  return table;
}

int32_t _SessionType2StreamName(int sessionType) {
  if (sessionType == 0) return kStreamPeople;
  if (sessionType == 1) return kStreamContent;
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogError, "CRM: _SessionType2StreamName:bad session type %d",
              sessionType);
  KZPLAT_ASSERT(false);
  return 0;
}

const CodecCapabilityEntry& findCapabilityEntry(const CapabilityTable& table, int32_t streamKey,
                                                int32_t codec) {
  // Static, so that the returned reference stays valid after the call.
  static const CodecCapabilityEntry empty;
  auto stream = table.find(streamKey);
  if (stream == table.end()) return empty;
  auto entry = stream->second.find(codec);
  return entry != stream->second.end() ? entry->second : empty;
}

}  // namespace KZSERVICE
