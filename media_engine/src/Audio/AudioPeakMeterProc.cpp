/*
 * Keeps one held peak level per participant key, fed by the packets that pass through and read by
 * the host's level meters. onProcessData takes the id and level from the packet's description,
 * update() raises or renews the peak, and a periodic sweep removes idle meters. getPeakMeters runs
 * on other threads, so every access to the map is made under _mutex.
 */
#include "media_engine/src/Audio/AudioPeakMeterProc.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"

namespace KZAF {

AudioPeakMeterProc::AudioPeakMeterProc() : NoneThreadProcessor("NoneThreadProcessor") {}

void AudioPeakMeterProc::update(uint32_t key, uint32_t level, uint64_t now) {
  KZPLAT::AutoLock lock(&_mutex);
  auto it = _meters.find(key);
  if (it == _meters.end()) {
    if (_meters.size() >= kMaxMeters) {
      auto oldest = std::min_element(_meters.begin(), _meters.end(), [](const auto& a, const auto& b) {
        return a.second.peakTime < b.second.peakTime;
      });
      KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioPeakMeterProc drops the meter of %u", oldest->first);
      _meters.erase(oldest);
    }
    it = _meters.emplace(key, PeakRecord()).first;
  }
  PeakRecord& r = it->second;
  // A louder level replaces the peak at once, a quieter one only when the hold has run out: with
  // peak 60 set at 1000 ms, level 40 leaves it alone at 1200 and replaces it at 1300.
  if (r.peak < level || now - r.peakTime >= r.holdMs) {
    r.peak = level;
    r.candidate = 0;
    r.peakTime = now;
  } else if (now - r.peakTime > r.holdMs / 2 && r.candidate < level) {
    r.candidate = level;
    r.candidateTime = now;
  }
}

bool AudioPeakMeterProc::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  const auto* param = sample ? dynamic_cast<const KZME::AudioSampleParam*>(sample->getParam()) : nullptr;
  if (param != nullptr && KZME::EngineConfig::getInstance().isAudioPeakMeterEnabled()) {
    const uint64_t now = KZPLAT::currentTimeMs();
    const uint32_t id = param->csrc.empty() ? param->ssrc : param->csrc.front();
    if (id != 0) update(KZME::alignDown64(id), param->energy & 0xFF, now);
    if (now - _lastSweepTime > kSweepIntervalMs) {
      KZPLAT::AutoLock lock(&_mutex);
      for (auto it = _meters.begin(); it != _meters.end();) {
        // A participant still sending has its peakTime renewed once 300 ms have passed, so an age
        // above 5 * 300 = 1500 ms means its packets stopped.
        if (now > it->second.peakTime + 5 * it->second.holdMs) {
          it = _meters.erase(it);
        } else {
          ++it;
        }
      }
      _lastSweepTime = now;
    }
  }
  deliverData(sample);
  return true;
}

bool AudioPeakMeterProc::getPeakMeters(KZME::PeakMeterList& meters) {
  const uint64_t now = KZPLAT::currentTimeMs();
  KZPLAT::AutoLock lock(&_mutex);
  for (const auto& m : _meters) {
    if (m.second.peak != 0 && now - m.second.peakTime <= m.second.holdMs) {
      meters.emplace_back(m.first, static_cast<float>(m.second.peak));
    }
  }
  return true;
}

size_t AudioPeakMeterProc::meterCountForTest() {
  KZPLAT::AutoLock lock(&_mutex);
  return _meters.size();
}

}  // namespace KZAF
