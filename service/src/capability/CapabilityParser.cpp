/*
 * Reads short texts such as "1280_720_30" and uses them to cut down a capability table that the
 * caller supplies. updateSettings copies changed texts from the service store into a snapshot;
 * parse reads that snapshot, not the store, so a new setting has no effect until updateSettings
 * has run. Texts become positions on the resolution and frame rate axes of BandwidthTable, which
 * capabilityFor turns into a format the receive table offers. Texts that parsed are remembered per
 * key and can stand in for a later bad one.
 */
#include "service/src/capability/CapabilityParser.h"

#include <charconv>
#include <cmath>

#include "kzplat/src/Log.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CapabilitySupport.h"

namespace KZSERVICE {

namespace {

const char kParserBlanks[] = " \t\r\n";
constexpr int kGroupsAttempts = 3;
// Positions on the frame rate axis of BandwidthTable, not rates. They go to capabilityFor just as
// a parseFrameRate result does, so they have to move if the axis changes.
constexpr int kFrameRate30Index = 4;
constexpr int kFrameRate60Index = 5;

// The keys of one session kind and what they limit.
struct ParserKindKeys {
  int kind;
  int32_t streamKey;
  int captureSource;
  const char* groups264;
  const char* resolution264;
  const char* frameRate264;
  const char* decodeResolution264;
  const char* decodeFrameRate264;
  const char* groups265;
  const char* resolution265;
  const char* frameRate265;
  const char* decodeResolution265;
  const char* decodeFrameRate265;
  const char* captureResolution;
  const char* captureFrameRate;
};

// Rows are filled by position and the key fields share one type, so two swapped keys would compile
// and limit the wrong value. Each key must also be in keys(), or its text never reaches the
// snapshot.
const ParserKindKeys kParserKinds[] = {
    {0, kStreamPeople, 0, SettingsKey::pvtxEncoderGroups, SettingsKey::pvtxResolution, SettingsKey::pvtxFrameRate,
     SettingsKey::pvrxResolution, SettingsKey::pvrxFrameRate, SettingsKey::pvtxEncoderGroups265V2,
     SettingsKey::pvtxResolution265V2, SettingsKey::pvtxFrameRate265V2, SettingsKey::pvrxResolution265V2,
     SettingsKey::pvrxFrameRate265V2, SettingsKey::maxResolutionPvtxCapture, SettingsKey::maxFrameRatePvtxCapture},
    {1, kStreamContent, 2, SettingsKey::cvtxEncoderGroups, SettingsKey::cvtxResolution, SettingsKey::cvtxFrameRate,
     SettingsKey::cvrxResolution, SettingsKey::cvrxFrameRate, SettingsKey::cvtxEncoderGroups265V2,
     SettingsKey::cvtxResolution265V2, SettingsKey::cvtxFrameRate265V2, SettingsKey::cvrxResolution265V2,
     SettingsKey::cvrxFrameRate265V2, SettingsKey::maxResolutionCvtxCapture, SettingsKey::maxFrameRateCvtxCapture},
};

// A whole text holding one decimal integer (optional sign), nothing else.
bool parseWholeInt(const std::string& text, int& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  // std::from_chars takes a minus sign but no plus, hence the skip. It does not pass over blanks
  // either, so callers trim first.
  if (begin != end && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, end, value);
  return begin != end && result.ec == std::errc() && result.ptr == end;
}

// A whole text holding one decimal number, nothing else.
bool parseWholeNumber(const std::string& text, double& value) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') ++begin;
  const auto result = std::from_chars(begin, end, value, std::chars_format::general);
  return begin != end && result.ec == std::errc() && result.ptr == end;
}

int resolutionIndexOf(int width, int height) {
  for (int i = 0; i < BandwidthTable::kAxisSize; ++i) {
    if (BandwidthTable::resolutionWidth(i) == width && BandwidthTable::resolutionHeight(i) == height) return i;
  }
  return -1;
}

// "To lower a capability": only a set capability that is smaller counts.
void lowerCapability(VideoCapability& target, const VideoCapability& limit) {
  // An empty limit means no usable setting; skipping it is what leaves the built-in value in
  // place.
  if (!limit.isEmpty() && limit.lessThan(target)) target = limit;
}

}  // namespace

void setEngineCaptureSize(int sourceId, int width, int height) {
  KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, sourceId);
  if (sink != nullptr) sink->setDefaultRequestSize(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

// Besides the 24 keys of kParserKinds the list holds enableCodec265V2 and maxRecvVideo. parse does
// not use those two; listing them makes updateSettings return true when they change, and
// CodecResourceManager::reloadSettings then reads them from the store itself.
const std::vector<std::string>& CapabilityParser::keys() {
  static const std::vector<std::string> list = {
      SettingsKey::pvtxEncoderGroups,        SettingsKey::pvtxResolution,
      SettingsKey::pvtxFrameRate,            SettingsKey::pvtxEncoderGroups265V2,
      SettingsKey::pvtxResolution265V2,      SettingsKey::pvtxFrameRate265V2,
      SettingsKey::maxResolutionPvtxCapture, SettingsKey::maxFrameRatePvtxCapture,
      SettingsKey::pvrxResolution,           SettingsKey::pvrxFrameRate,
      SettingsKey::pvrxResolution265V2,      SettingsKey::pvrxFrameRate265V2,
      SettingsKey::cvtxEncoderGroups,        SettingsKey::maxResolutionCvtxCapture,
      SettingsKey::maxFrameRateCvtxCapture,  SettingsKey::cvtxResolution,
      SettingsKey::cvtxFrameRate,            SettingsKey::cvrxResolution,
      SettingsKey::cvrxFrameRate,            SettingsKey::cvtxEncoderGroups265V2,
      SettingsKey::cvtxResolution265V2,      SettingsKey::cvtxFrameRate265V2,
      SettingsKey::cvrxResolution265V2,      SettingsKey::cvrxFrameRate265V2,
      SettingsKey::enableCodec265V2,         SettingsKey::maxRecvVideo,
  };
  return list;
}

CapabilityParser::CapabilityParser(CaptureSizeSetter captureSizeSetter)
    : _captureSizeSetter(std::move(captureSizeSetter)) {
  for (const std::string& key : keys()) _snapshot.set(key, "");
}

bool CapabilityParser::updateSettings() {
  SDKSettings& settings = capabilitySettings();
  bool changed = false;
  for (const std::string& key : keys()) {
    // A key that has gone from the store keeps its earlier snapshot text, and so its limit.
    if (!settings.hasKey(key)) continue;
    const std::string text = settings.getString(key);
    const std::string old = _snapshot.getString(key);
    if (text == old) continue;
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: %30s: %s -> %s", key.c_str(), old.c_str(), text.c_str());
    _snapshot.set(key, text);
    changed = true;
  }
  return changed;
}

// Tells the caller whether a second try is possible. On false lastText is left alone and the
// callers return an empty result, which parse ignores, so the table's value stands.
bool CapabilityParser::lastValidText(const std::string& key, const std::string& text, std::string& lastText) const {
  if (!_lastValid.hasKey(key)) {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogWarning, "CRM: %s:%s is invalid, use default", key.c_str(),
                text.c_str());
    return false;
  }
  lastText = _lastValid.getString(key);
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogWarning, "CRM: %s:%s is invalid, use last %s", key.c_str(), text.c_str(),
              lastText.c_str());
  return true;
}

// Resolution and frame rate fall back independently, so a new resolution can be paired with the
// last valid frame rate. An empty result means no limit.
VideoCapability CapabilityParser::parseCapability(int kind, const std::string& resolutionKey,
                                                  const std::string& frameRateKey) {
  const std::string resolutionText = _snapshot.getString(resolutionKey);
  int resolution = parseResolution(resolutionText);
  if (resolution < 0) {
    std::string last;
    if (!lastValidText(resolutionKey, resolutionText, last)) return VideoCapability();
    resolution = parseResolution(last);
    if (resolution < 0) return VideoCapability();
  } else {
    _lastValid.set(resolutionKey, resolutionText);
  }

  const std::string frameRateText = _snapshot.getString(frameRateKey);
  int frameRate = parseFrameRate(frameRateText);
  if (frameRate < 0) {
    double number = 0.0;
    // The reset matters: for "50fps" the number 50 has already been written when the trailing text
    // fails the parse. With 0 the text goes on to the last valid frame rate instead of being
    // rounded to 60.
    if (!parseWholeNumber(trim(frameRateText, kParserBlanks), number)) number = 0.0;
    // A number that misses the axis is rounded: an off-axis 50 gives 60 and an off-axis 28 gives
    // 30, while 25 or less uses the last valid text. Rounded texts are not remembered as valid.
    if (number > 45) {
      KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogWarning, "CRM: %s:%s is invalid, use 60", frameRateKey.c_str(),
                  frameRateText.c_str());
      frameRate = kFrameRate60Index;
    } else if (number > 25) {
      KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogWarning, "CRM: %s:%s is invalid, use 30", frameRateKey.c_str(),
                  frameRateText.c_str());
      frameRate = kFrameRate30Index;
    } else {
      std::string last;
      if (!lastValidText(frameRateKey, frameRateText, last)) return VideoCapability();
      frameRate = parseFrameRate(last);
      if (frameRate < 0) return VideoCapability();
    }
  } else {
    _lastValid.set(frameRateKey, frameRateText);
  }
  return capabilityFor(kind, resolution, frameRate);
}

// One bad group discards the whole list, and the pass starts over with the last valid text. An
// empty text is bad too: split keeps empty pieces, so it yields one piece, too few for a group. A
// trailing comma fails the same way.
VideoCapabilityList CapabilityParser::parseEncoderGroups(int kind, const std::string& groupsKey,
                                                         const std::string& frameRateKey) {
  std::string text = _snapshot.getString(groupsKey);
  VideoCapabilityList groups;
  bool parsed = false;
  for (int attempt = 0; attempt < kGroupsAttempts && !parsed; ++attempt) {
    groups.clear();
    parsed = true;
    for (const std::string& group : split(text, ",", true, true)) {
      int resolution = -1;
      int frameRate = -1;
      if (!parseEncoderGroup(group, resolution, frameRate)) {
        std::string last;
        if (!lastValidText(groupsKey, text, last)) return VideoCapabilityList();
        text = last;
        parsed = false;
        break;
      }
      // A missing or unreadable rate is taken from the frame rate setting, then becomes 30. That
      // setting is read here without the rounding and the last valid text that parseCapability
      // applies.
      if (frameRate < 0) frameRate = parseFrameRate(_snapshot.getString(frameRateKey));
      if (frameRate < 0) frameRate = kFrameRate30Index;
      // A group for which the table offers no format at all (160x90) is no
      // group: kept, it would become the encode maximum and switch the
      // encoder off.
      const VideoCapability capability = capabilityFor(kind, resolution, frameRate);
      if (!capability.isEmpty()) groups.push_back(capability);
    }
    // Syntax and axis alone decide what is remembered: a list whose groups were all dropped above
    // is still stored, and returned empty.
    if (parsed) _lastValid.set(groupsKey, text);
  }
  if (!parsed) return VideoCapabilityList();
  // Sorting has to precede the cut to two groups and the check of groups[1]; parse also reads
  // front() as the largest.
  sortLargestFirst(groups);
  if (kind == 1) {
    // A content list holds two groups; more is a configuration error, and
    // the two largest are what a content encoder can run.
    if (groups.size() > 2) groups.resize(2);
    const VideoCapability secondLimit(1280, 720, 15);
    if (groups.size() == 2 && groups[1].greaterThan(secondLimit)) groups[1] = secondLimit;
  }
  return groups;
}

bool CapabilityParser::parseEncoderGroup(const std::string& text, int& resolutionIndex, int& frameRateIndex) {
  const std::vector<std::string> pieces = split(text, "_", true, true);
  resolutionIndex = -1;
  frameRateIndex = -1;
  if (pieces.size() < 2 || pieces.size() > 3) return false;
  int width = 0;
  int height = 0;
  if (!parseWholeInt(pieces[0], width) || !parseWholeInt(pieces[1], height)) return false;
  resolutionIndex = resolutionIndexOf(width, height);
  if (resolutionIndex < 0) return false;
  // An unreadable third piece does not fail the group: "1280_720_x" returns true with index -1,
  // and the caller picks the rate.
  if (pieces.size() == 3) frameRateIndex = parseFrameRate(pieces[2]);
  return true;
}

int CapabilityParser::parseResolution(const std::string& text) {
  const std::vector<std::string> pieces = split(text, "_", true, true);
  int width = 0;
  int height = 0;
  if (pieces.size() != 2 || !parseWholeInt(pieces[0], width) || !parseWholeInt(pieces[1], height)) return -1;
  return resolutionIndexOf(width, height);
}

int CapabilityParser::parseFrameRate(const std::string& text) {
  double value = 0.0;
  if (!parseWholeNumber(trim(text, kParserBlanks), value)) return -1;
  for (int i = 0; i < BandwidthTable::kAxisSize; ++i) {
    // The tolerance lets fractional rates match: 29.97 is 0.03 away from 30, and 59.94 is 0.06
    // away from 60.
    if (std::fabs(value - BandwidthTable::frameRate(i)) < 0.1) return i;
  }
  return -1;
}

// With keepEmpty, n delimiters give n + 1 pieces, so "a,,b" has an empty one in the middle.
// Trimming comes before the empty test, so a blank piece counts as empty.
std::vector<std::string> CapabilityParser::split(const std::string& text, const std::string& delimiters,
                                                 bool trimPieces, bool keepEmpty) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find_first_of(delimiters, begin);
    std::string piece = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (trimPieces) piece = trim(piece, kParserBlanks);
    if (keepEmpty || !piece.empty()) pieces.push_back(std::move(piece));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return pieces;
}

std::string CapabilityParser::trim(const std::string& text, const std::string& characters) {
  const size_t first = text.find_first_not_of(characters);
  // Without this return, a text of nothing but trimmed characters would hand substr npos as its
  // start, and it would throw.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(characters);
  return text.substr(first, last - first + 1);
}

// Cells run row by row, one row per resolution. Stepping down lowers the frame rate first, then
// moves to the last rate of the resolution before: after resolution 3, rate 0 comes resolution 2,
// last rate. A cell counts as offered when both its bandwidths are above 0; with none left the
// result is empty. Both indices must already be valid.
VideoCapability CapabilityParser::capabilityFor(int kind, int resolutionIndex, int frameRateIndex) {
  IBandwidthTable* table = BandwidthTableSet::getInstance()->getRecvTable(kind, true);
  for (int cell = resolutionIndex * BandwidthTable::kAxisSize + frameRateIndex; cell >= 0; --cell) {
    if (table->getMinBandwidth(cell) > 0 && table->getMaxBandwidth(cell) > 0) {
      const int resolution = cell / BandwidthTable::kAxisSize;
      return VideoCapability(BandwidthTable::resolutionWidth(resolution), BandwidthTable::resolutionHeight(resolution),
                             BandwidthTable::frameRate(cell % BandwidthTable::kAxisSize));
    }
  }
  return VideoCapability();
}

// The order counts: each codec's own limits, then the capture limit on both encode maxima, then
// the groups clamped to the final maxima. Values are lowered in place, so a loosened setting shows
// only if the caller passes in fresh defaults, as reloadSettings does.
void CapabilityParser::parse(VideoCapability& peopleMaxCapture, VideoCapability& contentMaxCapture,
                             CapabilityTable& table) {
  for (const ParserKindKeys& keys : kParserKinds) {
    CodecCapabilityEntry& entry264 = table[keys.streamKey][kCodecH264];
    CodecCapabilityEntry& entry265 = table[keys.streamKey][kCodecH265];
    const struct {
      CodecCapabilityEntry& entry;
      const char* groups;
      const char* resolution;
      const char* frameRate;
      const char* decodeResolution;
      const char* decodeFrameRate;
    } codecs[] = {
        {entry264, keys.groups264, keys.resolution264, keys.frameRate264, keys.decodeResolution264,
         keys.decodeFrameRate264},
        {entry265, keys.groups265, keys.resolution265, keys.frameRate265, keys.decodeResolution265,
         keys.decodeFrameRate265},
    };
    for (const auto& codec : codecs) {
      const VideoCapabilityList groups = parseEncoderGroups(keys.kind, codec.groups, codec.frameRate);
      // Configured groups replace the whole list, and only if their largest is below the largest
      // built-in one. An empty built-in list stays empty, so settings do not add groups where
      // detection found none.
      if (!codec.entry.encGroups.empty() && !groups.empty() && groups.front().lessThan(codec.entry.encGroups.front())) {
        codec.entry.encGroups = groups;
      }
      lowerCapability(codec.entry.maxEncCap, parseCapability(keys.kind, codec.resolution, codec.frameRate));
      lowerCapability(codec.entry.maxDecCap, parseCapability(keys.kind, codec.decodeResolution, codec.decodeFrameRate));
    }

    VideoCapability& capture = keys.kind == 0 ? peopleMaxCapture : contentMaxCapture;
    lowerCapability(capture, parseCapability(keys.kind, keys.captureResolution, keys.captureFrameRate));
    lowerCapability(entry264.maxEncCap, capture);
    lowerCapability(entry265.maxEncCap, capture);

    clampGroupsToMaxCap("sessionType", keys.kind, entry264.maxEncCap, entry264.encGroups);
    clampGroupsToMaxCap("sessionType", keys.kind, entry265.maxEncCap, entry265.encGroups);

    // An empty maximum (a system type without people or content video)
    // would make the sink request a 0x0 picture; the sink keeps its size.
    if (!entry264.maxEncCap.isEmpty() && _captureSizeSetter) {
      _captureSizeSetter(keys.captureSource, entry264.maxEncCap.width, entry264.maxEncCap.height);
    }
  }
}

}  // namespace KZSERVICE
