// Read-only statistics of a session's layout: the pixel rates asked for and
// received, and the text dump of the tiles and their streams.

#include <cinttypes>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculatorBase.h"
#include "service/src/layout/LayoutManager.h"

namespace KZSERVICE {

LayoutQuality LayoutManager::getLayoutQuality(const std::map<uint32_t, KZME::VideoRxStreamStatistics>& statistics) {
  struct Measurement {
    uint32_t width;
    uint32_t height;
    double fps;
  };
  const uint64_t now = KZPLAT::currentTimeMs();
  const double elapsed = static_cast<double>(now - _lastStatisticsTime) / 1000.0;
  std::map<uint32_t, Measurement> measured;
  for (const auto& [ssrc, stats] : statistics) {
    uint64_t frames = stats.decoder.outputCount;
    auto last = _lastStatistics.find(ssrc);
    if (last != _lastStatistics.end()) frames -= last->second.decoder.outputCount;
    if (elapsed <= 0.0) continue;
    const double fps = static_cast<double>(frames) / elapsed;
    if (stats.decoder.width > 0 && stats.decoder.height > 0 && fps > 0.0 && fps < 90.0) {
      measured[ssrc] = Measurement{stats.decoder.width, stats.decoder.height, fps};
    }
  }
  LayoutQuality quality;
  for (const LayoutElement& tile : _currentLayout) {
    if (tile._videoMuted) {
      KZPLAT::log("KZSRV", 2, "videoMuteReason = %d isVideoMute = %d", tile._muteReason, 1);
      continue;
    }
    const VideoCapability& c = tile._expected;
    quality.expected += static_cast<uint64_t>(static_cast<double>(c.width) * c.height * c.frameRate);
    auto m = measured.find(tile._ssrc);
    if (m != measured.end()) {
      quality.received += static_cast<uint64_t>(static_cast<double>(m->second.width) * m->second.height * m->second.fps);
    }
  }
  _lastStatisticsTime = now;
  _lastStatistics = statistics;
  return quality;
}

std::string LayoutManager::dumpStatistics(const std::vector<VideoRxStreamSummary>& statistics) const {
  const LayoutCalcParam& p = _calcParam;
  auto flag = [](bool v) { return v ? "1" : "0"; };
  std::string out = "---------- session: " + std::to_string(_sessionId) + ", rxBandwidth:" +
                    std::to_string(p._recvBandwidth) + " ----------\n";
  out += std::string("sContent:") + flag(p._contentShow) + ", vContent:" + flag(p._hasVideoContent) +
         ", pContent:" + flag(p._contentPipeline) + ", forcePid:" + std::to_string(p._forceTargetPid) +
         ", pcount: " + std::to_string(_result.sdkResult.participantsCount) +
         ", calculator:" + (_calculator != nullptr ? _calculator->name() : std::string("unknown")) + "\n\n";
  for (const LayoutElement& tile : _currentLayout) {
    out += "dn:" + tile._name + ",pi:" + std::to_string(tile._pid) + ",ssrc:" + std::to_string(tile._ssrc) +
           ",exp:" + tile._expected.toString();
    if (tile._activeSpeaker) out += ",actspker";
    out += "\nstate:" + std::string(tile.stateText()) + ", datasource:" + tile._sourceId + "\n";
    const VideoRxStreamSummary* stream = nullptr;
    for (const VideoRxStreamSummary& s : statistics) {
      if (s.ssrc == tile._ssrc) {
        stream = &s;
        break;
      }
    }
    if (stream == nullptr) {
      out += "no video statistics\n\n";
      continue;
    }
    char fps[32];
    snprintf(fps, sizeof(fps), "%.2f", stream->frameRate);
    out += "res:(" + std::to_string(tile._width) + "x" + std::to_string(tile._height) + "),fps:" + fps +
           ",bps:" + std::to_string(stream->bitrate / 1000) + "kb,delay:" + std::to_string(stream->delay) + "ms\n\n";
  }
  return out;
}

}  // namespace KZSERVICE
