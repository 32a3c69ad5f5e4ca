// Console audio settings text, as the service hands it to the engine
// configuration: every getter must answer within its documented range, and
// every integer the text carries within 32 bits must land in its setting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"

namespace {

KZME::EngineConfig& fuzzConfig() {
  static KZME::EngineConfig config;
  return config;
}

// The stored value of a console key, as the configuration exposes it.
int64_t fuzzStored(const KZME::ConsoleAudioSettings& s, const std::string& key, bool* known) {
  *known = true;
#define FUZZ_KEY(name) \
  if (key == #name) return s.name;
  FUZZ_KEY(enableDigitalAGC)
  FUZZ_KEY(micfixedgainvalue)
  FUZZ_KEY(enableAnalogAGC)
  FUZZ_KEY(AECMode)
  FUZZ_KEY(ArrayProcessMode)
  FUZZ_KEY(ArrayProcessParam)
  FUZZ_KEY(enableANS)
  FUZZ_KEY(enableEchoSuppress)
  FUZZ_KEY(echoSuppressLevel)
  FUZZ_KEY(enableNoiseControl)
  FUZZ_KEY(noiseSuppressLevel)
  FUZZ_KEY(enableDRC)
  FUZZ_KEY(enableHowlingDetect)
  FUZZ_KEY(streamAlignment)
  FUZZ_KEY(enableTimestamp)
  FUZZ_KEY(enableLongEchoLength)
  FUZZ_KEY(enableES_DT_RCA)
  FUZZ_KEY(enableES_DT_HDMI)
  FUZZ_KEY(enableAEDumper)
  FUZZ_KEY(enableDiagClockDrift)
  FUZZ_KEY(enableDiagReverb)
  FUZZ_KEY(enableDiagInitDelay)
  FUZZ_KEY(initDelay)
  FUZZ_KEY(lowUsedBand)
  FUZZ_KEY(highUsedBand)
  FUZZ_KEY(FBDelayMode)
  FUZZ_KEY(BeamformingMethod)
  FUZZ_KEY(dereverbMode)
  FUZZ_KEY(enableSpeechRecognition)
  FUZZ_KEY(drivenByMic)
  FUZZ_KEY(enabledDcRemove)
  FUZZ_KEY(spkHistoryLen)
  FUZZ_KEY(initDelayOption)
  FUZZ_KEY(forthDelay)
  FUZZ_KEY(backDelay)
  FUZZ_KEY(resetAEByMicSpkQueueStatus)
  FUZZ_KEY(hitCountThreshold)
  FUZZ_KEY(thresWeight)
#undef FUZZ_KEY
  *known = false;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The JSON reader reports dropped values on standard output; the init-delay
  // getter logs at debug level on every call.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  KZPLAT::setLogLevel(KZPLAT::kLogWarning);
  fuzzConfig();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  KZME::EngineConfig& config = fuzzConfig();
  config.setAudioEnhancementConfig("");
  config.setAudioEnhancementConfig(text);

  const int32_t delay = config.getAEInitDelay();
  if (delay < -100 || delay > 500) abort();
  const int32_t option = config.getInitDelayOption();
  if (option < 0 || option > 2) abort();
  if (config.getLowUsedBand() < 0 || config.getHighUsedBand() < 1) abort();
  config.getAECMode();
  config.getAEFeatures();
  config.getArrayProcessMode();
  config.getArrayProcessParam();
  config.getMicFixedGainValue();
  config.getFilterBankDelayMode();
  config.getAudioEqualizerConfig();
  config.getEnableAnalogAGC();
  config.getEchoSuppressLevel();
  config.getNoiseSuppressLevel();
  config.getBeamformingMethod();
  config.getDereverbMode();
  config.getEnableSpeechRecognition();
  config.getDrivenByMic();
  config.getEnabledDcRemove();
  config.getSpkHistoryLen();
  config.getForthDelay();
  config.getBackDelay();
  config.getResetAEByMicSpkQueueStatus();
  config.getHitCountThreshold();
  config.getThresWeight();

  // Integers that fit land unchanged; texts land as given.
  const KZME::ConsoleAudioSettings stored = config.getConsoleAudioSettings();
  const KZPLAT::GenericMap map = text.empty() ? KZPLAT::GenericMap() : KZPLAT::jsonToGenericMap(text);
  for (const std::string& key : map.getKeys()) {
    if (map.getType(key) == KZPLAT::GenericMap::kTypeInteger) {
      const int64_t value = map.getInteger(key);
      if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) continue;
      bool known = false;
      const int64_t got = fuzzStored(stored, key, &known);
      if (known && got != value) abort();
    } else if (map.getType(key) == KZPLAT::GenericMap::kTypeString) {
      if (key == "audioEQ" && stored.audioEQ != map.getString(key)) abort();
      if (key == "exConfigData" && stored.exConfigData != map.getString(key)) abort();
    }
  }
  // Applying the same text again changes nothing.
  config.setAudioEnhancementConfig(text);
  const KZME::ConsoleAudioSettings again = config.getConsoleAudioSettings();
  if (again.AECMode != stored.AECMode || again.initDelay != stored.initDelay || again.audioEQ != stored.audioEQ) {
    abort();
  }
  return 0;
}
