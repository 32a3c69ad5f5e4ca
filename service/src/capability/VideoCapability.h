#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KZSERVICE {

// A video format as the capability code speaks of it: size, frame rate and
// optional bandwidths. A plain value; the empty capability is one whose
// width is 0, whatever its other fields.
struct VideoCapability {
  // Field masks of the comparisons.
  enum Field : uint32_t {
    kWidth = 1,
    kHeight = 2,
    kFrameRate = 4,
    kBandwidth = 8,
    kLowerBandwidth = 16,
    kUpperBandwidth = 32,
    // Width, height and frame rate: what "smaller" and "larger" mean.
    kFormat = kWidth | kHeight | kFrameRate,
  };

  VideoCapability() = default;
  VideoCapability(int32_t w, int32_t h, float fps) : width(w), height(h), frameRate(fps) {}

  // Every selected field equal (the frame rate compared as float).
  bool equals(const VideoCapability& other, uint32_t mask = kFormat) const;
  // Lexicographic over the selected fields in declaration order: the first
  // selected field that differs decides; false when all are equal.
  bool lessThan(const VideoCapability& other, uint32_t mask = kFormat) const;
  bool lessOrEqual(const VideoCapability& other) const { return equals(other) || lessThan(other); }
  bool greaterThan(const VideoCapability& other) const { return !lessOrEqual(other); }
  bool notEqual(const VideoCapability& other) const { return !equals(other); }
  bool isEmpty() const { return width == 0; }

  // "{1280x720, 30.00fps}", or with heightOnly "{720P, 30.00fps}"; fixed
  // widths pad the numbers to columns (4/4/6, or 4/5 height only); a
  // bandwidth part follows when any bandwidth is set.
  std::string toString(bool fixedWidths = false, bool heightOnly = false) const;

  // Carried, never compared or printed (the layout's custom entries put
  // their face-request flag here).
  int32_t id = 0;
  int32_t width = 0;
  int32_t height = 0;
  float frameRate = 0.0f;
  int32_t bandwidth = 0;
  int32_t lowerBandwidth = 0;
  int32_t upperBandwidth = 0;
};

using VideoCapabilityList = std::vector<VideoCapability>;

// Same length and every pair equal under kFormat.
bool groupsEqual(const VideoCapabilityList& a, const VideoCapabilityList& b);
// The height-only form of each element, separated by ",".
std::string groupsToString(const VideoCapabilityList& groups);
// Largest first (kFormat ordering).
void sortLargestFirst(VideoCapabilityList& groups);

// Makes the groups fit the maximum encode capability: sorts them largest
// first, replaces every group larger than the maximum by the maximum, then
// makes the maximum equal the largest group. Each change is logged at info
// level with the session label and type ("sessionType 0 groupcap ...").
// Nothing happens to empty groups.
void clampGroupsToMaxCap(const char* sessionLabel, int sessionType, VideoCapability& maxCap,
                         VideoCapabilityList& groups);

// The capabilities of one stream kind and codec.
struct CodecCapabilityEntry {
  VideoCapability maxEncCap;
  VideoCapability maxDecCap;
  VideoCapabilityList encGroups;  // largest first
};

// Stream key (1 people, 2 content) -> codec (264, 265) -> entry. Looking up
// a missing entry with operator[] creates a default one.
using CapabilityTable = std::map<int32_t, std::map<int32_t, CodecCapabilityEntry>>;

inline constexpr int32_t kStreamPeople = 1;
inline constexpr int32_t kStreamContent = 2;
inline constexpr int32_t kCodecH264 = 264;
inline constexpr int32_t kCodecH265 = 265;

// The four entries (1, 264), (1, 265), (2, 264), (2, 265), all empty.
CapabilityTable clearCapabilityTable();

// Session type 0 (people) -> stream key 1, 1 (content) -> 2. Any other type
// is a caller's error: logged, reported through the platform assertion, and
// answered with 0, a key no table holds.
int32_t _SessionType2StreamName(int sessionType);

// The entry of a table, or an empty entry when the table has none; never
// adds to the table.
const CodecCapabilityEntry& findCapabilityEntry(const CapabilityTable& table, int32_t streamKey,
                                                int32_t codec);

}  // namespace KZSERVICE
