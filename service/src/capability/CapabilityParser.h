#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kzplat/src/Settings.h"
#include "service/src/capability/VideoCapability.h"

namespace KZSERVICE {

// Where the parser sends the largest capture size of a capture source
// (0 people camera, 2 content).
using CaptureSizeSetter = std::function<void(int sourceId, int width, int height)>;
// The engine's capture sink of the source requests that size.
void setEngineCaptureSize(int sourceId, int width, int height);

// Turns 26 text settings of the service settings store into limits on the
// video capabilities: encode and decode maxima and encoder groups per
// session kind (0 people, 1 content) and codec, and the capture maxima. A
// setting only ever lowers a capability. A text that does not parse falls
// back to the last text of the same key that did, else the built-in value
// stands. Runs on its caller's thread (the codec resource manager's
// "KZSRV_PROC"); no lock of its own.
class CapabilityParser {
 public:
  static constexpr int kKeyCount = 26;

  explicit CapabilityParser(CaptureSizeSetter captureSizeSetter = setEngineCaptureSize);

  // The watched keys, in the order of the change log lines.
  static const std::vector<std::string>& keys();

  // Copies every watched key that the service store holds and whose text
  // changed into the snapshot; true when any did.
  bool updateSettings();
  // Applies every key to the two capture maxima and the table, in place.
  // The caller starts from 3840x2160 at 60 and the detected table.
  void parse(VideoCapability& peopleMaxCapture, VideoCapability& contentMaxCapture, CapabilityTable& table);

  // The steps, public for their tests. Texts come from the snapshot.
  VideoCapability parseCapability(int kind, const std::string& resolutionKey, const std::string& frameRateKey);
  VideoCapabilityList parseEncoderGroups(int kind, const std::string& groupsKey, const std::string& frameRateKey);
  // "1280_720" or "1280_720_30": false when the resolution is not an axis
  // point; frameRateIndex is -1 when the group names no valid frame rate.
  static bool parseEncoderGroup(const std::string& text, int& resolutionIndex, int& frameRateIndex);
  // Axis index of "1280_720", or -1.
  static int parseResolution(const std::string& text);
  // Axis index of the first frame rate within 0.1 of the number, or -1.
  static int parseFrameRate(const std::string& text);
  // Splits on any of the delimiter characters.
  static std::vector<std::string> split(const std::string& text, const std::string& delimiters, bool trimPieces,
                                        bool keepEmpty);
  static std::string trim(const std::string& text, const std::string& characters);

 private:
  // The capability of (resolution, frame rate) in the high receive table of
  // the kind, or the next lower offered cell.
  static VideoCapability capabilityFor(int kind, int resolutionIndex, int frameRateIndex);
  // The fallback of an unusable text: the key's last valid text (logged)
  // or, without one, nothing (logged as "use default").
  bool lastValidText(const std::string& key, const std::string& text, std::string& lastText) const;

  CaptureSizeSetter _captureSizeSetter;
  KZPLAT::Settings _snapshot;
  KZPLAT::Settings _lastValid;
};

}  // namespace KZSERVICE
