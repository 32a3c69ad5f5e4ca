// Arbitrary texts for the 26 capability settings, parsed twice (the second
// time with the texts moved one key along, so that invalid texts fall back
// to earlier valid ones); and the processor-name frequency of 16 arbitrary
// bytes.
// Settings only ever lower capabilities: no maximum, group or capture size
// may end above its built-in value, a set encode maximum stays set, and the
// frequency is finite and not negative.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kzplat/src/Log.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CapabilityDetect.h"
#include "service/src/capability/CapabilityParser.h"
#include "service/src/util/SDKSettingsManager.h"

namespace {

using KZSERVICE::CapabilityTable;
using KZSERVICE::CodecCapabilityEntry;
using KZSERVICE::VideoCapability;

// Aborts rather than asserts, so a broken property stops the fuzzer in builds with NDEBUG too.
void capabilityFuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// Every encode group here fits its codec's encode maximum, so the group checks hold before parsing
// and a later failure comes from the parse.
CapabilityTable capabilityFuzzBuiltIn() {
  CapabilityTable table = KZSERVICE::clearCapabilityTable();
  CodecCapabilityEntry& people = table[1][264];
  people.maxEncCap = people.maxDecCap = VideoCapability(1920, 1080, 30);
  people.encGroups = {{1920, 1080, 30}, {640, 360, 30}, {320, 180, 30}};
  CodecCapabilityEntry& people265 = table[1][265];
  people265.maxEncCap = people265.maxDecCap = VideoCapability(1280, 720, 30);
  people265.encGroups = {{1280, 720, 30}, {640, 360, 30}, {320, 180, 30}};
  CodecCapabilityEntry& content = table[2][264];
  content.maxEncCap = content.maxDecCap = VideoCapability(1920, 1080, 30);
  content.encGroups = {{1920, 1080, 30}, {1280, 720, 30}};
  return table;
}

// Each parse starts from a fresh built-in table and capture limit, so the second is not measured
// against the first one's lowered result. Only the parser carries state between the two calls.
void capabilityFuzzParse(KZSERVICE::CapabilityParser& parser) {
  const VideoCapability captureLimit(3840, 2160, 60);
  const CapabilityTable before = capabilityFuzzBuiltIn();
  CapabilityTable table = before;
  VideoCapability people = captureLimit;
  VideoCapability content = captureLimit;
  parser.updateSettings();
  parser.parse(people, content, table);
  capabilityFuzzCheck(people.lessOrEqual(captureLimit) && content.lessOrEqual(captureLimit));
  for (const auto& stream : before) {
    for (const auto& codec : stream.second) {
      const CodecCapabilityEntry& old = codec.second;
      const CodecCapabilityEntry& now = table[stream.first][codec.first];
      capabilityFuzzCheck(now.maxEncCap.lessOrEqual(old.maxEncCap));
      capabilityFuzzCheck(now.maxDecCap.lessOrEqual(old.maxDecCap));
      // An encode maximum may shrink but not vanish. An entry dropped by the parse fails here as
      // well, because the lookup above would recreate it empty.
      capabilityFuzzCheck(old.maxEncCap.isEmpty() || !now.maxEncCap.isEmpty());
      for (const VideoCapability& group : now.encGroups) {
        // Groups must follow a lowered maximum: if 1920x1080 is cut to 1280x720, a group left at
        // 1920x1080 fails.
        capabilityFuzzCheck(!group.isEmpty() && group.lessOrEqual(now.maxEncCap) && group.lessOrEqual(old.maxEncCap));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KZPLAT::setLogLevel(KZPLAT::kLogError);
  KZSERVICE::BandwidthTableSet::createInstance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const float ghz = KZSERVICE::CapabilityDetect::parseGHz(bytes.substr(0, 16));
  capabilityFuzzCheck(std::isfinite(ghz) && ghz >= 0.0f);

  std::vector<std::string> texts;
  // An input of 10 bytes puts begin at 10, the end of the string; the loop then runs once and
  // yields a single empty text.
  size_t begin = bytes.size() > 16 ? 16 : bytes.size();
  // The comparison is <= so that a trailing newline gives a last, empty text. The count limit
  // keeps i within the key list below; bytes after the last key's text are ignored.
  while (begin <= bytes.size() && texts.size() < KZSERVICE::CapabilityParser::kKeyCount) {
    const size_t end = bytes.find('\n', begin);
    texts.push_back(bytes.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }

  // The store is a process-wide singleton, so texts of the previous input would otherwise still be
  // set.
  KZSERVICE::SDKSettingsManager::getInstance().resetDefaults();
  KZSERVICE::SDKSettings& settings = KZSERVICE::SDKSettingsManager::getInstance().settings();
  const std::vector<std::string>& keys = KZSERVICE::CapabilityParser::keys();
  KZSERVICE::CapabilityParser parser(nullptr);
  for (size_t i = 0; i < texts.size(); ++i) settings.set(keys[i], texts[i]);
  capabilityFuzzParse(parser);
  // Text 0 moves to key 1, and with all 26 texts the last wraps round to key 0. With only three,
  // keys 1 to 3 are set and key 0 keeps text 0.
  for (size_t i = 0; i < texts.size(); ++i) settings.set(keys[(i + 1) % keys.size()], texts[i]);
  capabilityFuzzParse(parser);
  return 0;
}
