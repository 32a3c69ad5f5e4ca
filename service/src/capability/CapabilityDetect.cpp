/*
 * Fills the capability table, indexed by stream and codec, with the encode sizes and the largest
 * encode and decode formats for the current machine. The constructor does all the work: it starts
 * from clearCapabilityTable(), picks fixed H.264 formats by system type, then settles H.265 for
 * people from system type, room model and CPU level. That level is the clock in MHz times the
 * logical processors, held against thresholds that depend on the instruction set. CPU name, flags,
 * counter and processor count come through the probe, which must be usable while the constructor
 * runs.
 */
#include "service/src/capability/CapabilityDetect.h"

#include <algorithm>
#include <limits>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/capability/CapabilitySupport.h"
#include "service/src/util/KZServiceSettings.h"

namespace KZSERVICE {

namespace {

// libavutil's x86 flag values.
constexpr int kAvCpuMmx = 0x1;
constexpr int kAvCpuMmxExt = 0x2;
constexpr int kAvCpuSse = 0x8;
constexpr int kAvCpuSse2 = 0x10;
constexpr int kAvCpuSse2Slow = 0x40000000;
constexpr int kAvCpuSse3 = 0x40;
constexpr int kAvCpuSse3Slow = 0x20000000;
constexpr int kAvCpuSsse3 = 0x80;
constexpr int kAvCpuSse41 = 0x100;
constexpr int kAvCpuSse42 = 0x200;
constexpr int kAvCpuAvx2 = 0x8000;

// These two constants belong together: a 1 MHz counter advances 100000 ticks in 100 ms, so a new
// measuring time needs a new divisor.
constexpr uint32_t kTscMeasureMs = 100;
constexpr uint64_t kTscTicksPerMHzOver100Ms = 100000;

// The system type, reported through the platform assertion when the store
// lacks it (only a store cleared by hand does).
int detectedSystemType() {
  SDKSettings& settings = capabilitySettings();
  if (!settings.hasKey(SettingsKey::KEY_SYS_TYPE)) {
    KZPLAT_ASSERT(false);
    // 0 matches no case in either detection step, so the H.264 switch logs and asserts as well,
    // and H.265 stays off.
    return 0;
  }
  return settings.get<int>(SettingsKey::KEY_SYS_TYPE);
}

// Digits of the text read as one decimal integer, other characters skipped,
// saturating instead of overflowing.
uint64_t saturatedDigits(const std::string& text, size_t begin, size_t end) {
  uint64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') continue;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, since value * 10 + digit would already have wrapped by the time
    // it could be compared.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::numeric_limits<uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

// The entry's maximum encode and decode capabilities both become cap.
void setFormat(CodecCapabilityEntry& entry, const VideoCapability& cap) {
  entry.maxEncCap = cap;
  entry.maxDecCap = cap;
}

}  // namespace

// The order matters for H.265: the first step may fill those entries itself, and the second
// overwrites just the parts it detects.
CapabilityDetect::CapabilityDetect(CapabilityProbe& probe) : _probe(probe), _table(clearCapabilityTable()) {
  detectBySystemType();
  detectH265();
}

// Appends up to three sizes sharing one frame rate, in argument order. A pair with a zero side is
// skipped, so callers pass 0, 0 for unused places and call again for a fourth size.
void CapabilityDetect::addGroups(VideoCapabilityList& groups, int width1, int height1, int width2, int height2,
                                 int width3, int height3, float frameRate) {
  const int sizes[3][2] = {{width1, height1}, {width2, height2}, {width3, height3}};
  for (const auto& size : sizes) {
    if (size[0] > 0 && size[1] > 0) groups.emplace_back(size[0], size[1], frameRate);
  }
}

void CapabilityDetect::detectBySystemType() {
  const int systemType = detectedSystemType();
  CodecCapabilityEntry& people = _table[kStreamPeople][kCodecH264];
  CodecCapabilityEntry& content = _table[kStreamContent][kCodecH264];
  auto peopleFullHd = [&people] {
    addGroups(people.encGroups, 1920, 1080, 640, 360, 320, 180, 30);
    setFormat(people, VideoCapability(1920, 1080, 30));
  };
  auto peopleUltraHd = [&people] {
    addGroups(people.encGroups, 3840, 2160, 640, 360, 320, 180, 60);
    setFormat(people, VideoCapability(3840, 2160, 60));
  };
  auto contentFullHd = [&content] {
    addGroups(content.encGroups, 1920, 1080, 1280, 720, 0, 0, 30);
    setFormat(content, VideoCapability(1920, 1080, 30));
  };

  switch (systemType) {
    case 1:
    case 8: {
      const std::string model = capabilitySettings().getString(SettingsKey::KEY_DEVICE_MODEL);
      // Substring match, so a model such as "iPhone4,1" counts as old too.
      const bool oldDevice = model.find("iPhone4") != std::string::npos || model.find("iPad2") != std::string::npos ||
                             model.find("iPad3") != std::string::npos;
      if (oldDevice) {
        addGroups(people.encGroups, 320, 180, 0, 0, 0, 0, 15);
        setFormat(people, VideoCapability(320, 180, 15));
        addGroups(content.encGroups, 1280, 720, 0, 0, 0, 0, 5);
        setFormat(content, VideoCapability(1280, 720, 5));
      } else {
        peopleFullHd();
        contentFullHd();
      }
      break;
    }
    case 2:
    case 5:
    case 6:
    case 7:
    case 9:
    case 10:
    case 11:
      peopleFullHd();
      contentFullHd();
      // Has to follow contentFullHd(), which sets both caps to 30 fps. Just the encode cap drops
      // to 15; decoding stays at 30.
      if (systemType == 10) content.maxEncCap = VideoCapability(1920, 1080, 15);
      break;
    case 3:
      addGroups(people.encGroups, 1280, 720, 640, 360, 320, 180, 15);
      setFormat(people, VideoCapability(1280, 720, 15));
      contentFullHd();
      break;
    case 12: {
      addGroups(people.encGroups, 1920, 1080, 1280, 720, 640, 360, 30);
      addGroups(people.encGroups, 320, 180, 0, 0, 0, 0, 30);
      setFormat(people, VideoCapability(1920, 1080, 30));
      contentFullHd();
      // System type 12 gets its H.265 formats here. detectH265 sets neither flag for this type and
      // so leaves these values standing.
      CodecCapabilityEntry& people265 = _table[kStreamPeople][kCodecH265];
      addGroups(people265.encGroups, 1280, 720, 640, 360, 320, 180, 30);
      people265.maxEncCap = VideoCapability(1280, 720, 30);
      people265.maxDecCap = VideoCapability(1920, 1080, 30);
      CodecCapabilityEntry& content265 = _table[kStreamContent][kCodecH265];
      addGroups(content265.encGroups, 1280, 720, 0, 0, 0, 0, 30);
      content265.maxEncCap = VideoCapability(1280, 720, 30);
      content265.maxDecCap = VideoCapability(1920, 1080, 30);
      break;
    }
    case 13:
      peopleUltraHd();
      contentFullHd();
      break;
    case 14: {
      int32_t modelIndex = KZServiceSettings::kRoomModelOther;
      KZServiceSettings::getHardwareModelIndex(&modelIndex);
      if (modelIndex >= 0 && modelIndex <= 2) {
        peopleUltraHd();
      } else {
        peopleFullHd();
      }
      contentFullHd();
      break;
    }
    default:
      // The H.264 entries stay as the cleared table had them.
      KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogError, "CRM: not supported systype %d", systemType);
      KZPLAT_ASSERT(false);
      break;
  }
}

void CapabilityDetect::detectH265() {
  const int systemType = detectedSystemType();
  // Written only for a room system; the index of any other system type stays
  // "none", so system type 2 decodes H.265 but never encodes it.
  int32_t modelIndex = -1;
  KZServiceSettings::getHardwareModelIndex(&modelIndex);
  const bool namedRoomModel = modelIndex >= 0 && modelIndex <= 2;
  // Computed for every system type, even one without H.265, and may block for the 100 ms clock
  // measurement.
  const int level = getCpuLevel();

  bool encode = false;
  bool decode = false;
  switch (systemType) {
    case 2:
      decode = true;
      encode = namedRoomModel;
      break;
    case 5:
      decode = true;
      break;
    case 6:
    case 7:
    case 10:
    case 11:
    case 13:
      // One AVX2 test decides both directions for these types; a CPU with SSE4.2 at best gets
      // neither.
      encode = decode = getCpuArch() == kCpuArchAvx2;
      break;
    case 14:
      decode = true;
      encode = namedRoomModel;
      break;
    default:
      break;
  }

  VideoCapability cap;
  VideoCapabilityList groups;
  // The level sets the encode format, and the decode format as well unless the system type
  // overrides it below.
  switch (level) {
    case 0:
      cap = VideoCapability(1920, 1080, 30);
      addGroups(groups, 1920, 1080, 640, 360, 320, 180, 30);
      break;
    case 1:
      cap = VideoCapability(1280, 720, 30);
      addGroups(groups, 1280, 720, 640, 360, 320, 180, 30);
      break;
    case 2:
      cap = VideoCapability(640, 360, 30);
      addGroups(groups, 640, 360, 320, 180, 0, 0, 30);
      break;
    default:
      cap = VideoCapability(320, 180, 30);
      addGroups(groups, 320, 180, 0, 0, 0, 0, 30);
      break;
  }
  VideoCapability decodeCap = cap;
  // Types 5 and 14 decode at fixed sizes whatever the CPU level; for type 14 the room model
  // chooses between 2160p and 1080p.
  if (systemType == 5) {
    decodeCap = VideoCapability(320, 180, 30);
  } else if (systemType == 14) {
    decodeCap = namedRoomModel ? VideoCapability(3840, 2160, 30) : VideoCapability(1920, 1080, 30);
  }

  CodecCapabilityEntry& people265 = _table[kStreamPeople][kCodecH265];
  if (encode) {
    // Assigned, not appended, so the list holds just the sizes for this CPU level.
    people265.encGroups = groups;
    people265.maxEncCap = cap;
  }
  if (decode) people265.maxDecCap = decodeCap;
}

// Returns 0 for the strongest CPUs to 3 for the weakest. For example, 3600 MHz on 4 processors
// scores 14400: level 0 with AVX2, where the limit is 14000, but level 1 without it, where the
// limit is 18000. An unknown clock of 0 gives level 3.
int CapabilityDetect::getCpuLevel() {
  const uint32_t mhz = getCpuFrequencyMHz();
  const int processors = _probe.logicalProcessorCount();
  // 64 bits: a frequency near the top of its range times many processors
  // overflows 32.
  const int64_t score = static_cast<int64_t>(mhz) * processors;
  static const int64_t kAvx2Thresholds[] = {14000, 12000, 4000};
  static const int64_t kOtherThresholds[] = {18000, 12000, 4000};
  const int64_t* thresholds = getCpuArch() == kCpuArchAvx2 ? kAvx2Thresholds : kOtherThresholds;
  int level = 3;
  // The first threshold exceeded wins, so both arrays must stay in descending order. A score equal
  // to a threshold falls to the next level.
  for (int i = 0; i < 3; ++i) {
    if (score > thresholds[i]) {
      level = i;
      break;
    }
  }
  KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogInfo, "CRM: CapabilityDetect: CPU freq_MHZ = %u core_num = %d level = %d",
              mhz, processors, level);
  return level;
}

// Prefers the clock printed in the CPU name and times the counter just when the name piece lacks
// "GHz". A piece with "GHz" but no usable number yields 0 and is not measured.
uint32_t CapabilityDetect::getCpuFrequencyMHz() {
  const std::string piece = _probe.cpuNamePiece();
  if (piece.find("GHz") != std::string::npos) {
    // In single precision, so that 3.60 gives 3600 and not 3599; saturated,
    // as a digit-rich name would not fit.
    const float mhz = parseGHz(piece) * 1000.0f;
    // The bound is 2^32; converting a float at or above it to uint32_t would be undefined
    // behavior.
    if (mhz >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
    return mhz > 0.0f ? static_cast<uint32_t>(mhz) : 0;
  }
  const uint64_t before = _probe.readTimeStampCounter();
  _probe.sleepMs(kTscMeasureMs);
  const uint64_t after = _probe.readTimeStampCounter();
  // A counter that stood still or went backwards would otherwise give zero or a huge unsigned
  // difference.
  if (after <= before) return 0;
  // For example, 250000000 ticks in the interval give 2500 MHz.
  const uint64_t mhz = (after - before) / kTscTicksPerMHzOver100Ms;
  return static_cast<uint32_t>(std::min<uint64_t>(mhz, std::numeric_limits<uint32_t>::max()));
}

// Reads the number by its digits and ignores other characters, so "3.60GHz" gives 3 + 0.6 + 0.00 =
// 3.6 and "3GHz" gives 3. Two or more dots, or a dot at either end of the text, give 0.
float CapabilityDetect::parseGHz(const std::string& text) {
  const size_t dots = static_cast<size_t>(std::count(text.begin(), text.end(), '.'));
  if (dots > 1) return 0.0f;
  if (dots == 0) return static_cast<float>(saturatedDigits(text, 0, text.size()));
  const size_t dot = text.find('.');
  if (dot == 0 || dot == text.size() - 1) return 0.0f;
  double fraction = 0.0;
  double scale = 0.1;
  for (size_t i = dot + 1; i < text.size(); ++i) {
    const char c = text[i];
    // Skipped characters leave the scale alone, so the next digit still takes the next decimal
    // place.
    if (c < '0' || c > '9') continue;
    fraction += (c - '0') * scale;
    scale /= 10.0;
  }
  return static_cast<float>(static_cast<double>(saturatedDigits(text, 0, dot)) + fraction);
}

// Maps the CPU flags to the highest instruction set tier found. The tests run from oldest to
// newest and each overwrites the last, so their order must be kept.
int CapabilityDetect::getCpuArch() {
  const int flags = _probe.cpuFlags();
  int code = kCpuArchUnknown;
  if ((flags & (kAvCpuMmx | kAvCpuMmxExt | kAvCpuSse | kAvCpuSse2 | kAvCpuSse2Slow | kAvCpuSse3 | kAvCpuSse3Slow)) != 0) {
    code = kCpuArchX86;
  }
  if ((flags & (kAvCpuSsse3 | kAvCpuSse41)) != 0) code = kCpuArchSsse3;
  if ((flags & kAvCpuSse42) != 0) code = kCpuArchSse42;
  if ((flags & kAvCpuAvx2) != 0) code = kCpuArchAvx2;
  if (code == kCpuArchUnknown) {
    KZPLAT::log(kCapabilityLogTag, KZPLAT::kLogWarning, "CRM: Software265Decoder get unknown cpu arch %d", flags);
  }
  return code;
}

}  // namespace KZSERVICE
