/*
 * Computes quality figures and a text dump from decoder counters and tiles. measureLayoutQuality
 * first derives a frame rate per SSRC and then sums pixel rates over the tiles;
 * sessionLayoutQuality turns such sums into one ratio, or falls back on the reported tile states.
 */
#include "service/src/layout/LayoutStatistics.h"

#include <cstdio>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZSERVICE {

LayoutQuality measureLayoutQuality(const std::vector<LayoutElement>& tiles,
                                   const std::map<uint32_t, KZME::VideoRxStreamStatistics>& statistics,
                                   uint64_t& lastTime, std::map<uint32_t, KZME::VideoRxStreamStatistics>& last) {
  struct Measurement {
    uint32_t width;
    uint32_t height;
    double fps;
  };
  const uint64_t now = KZPLAT::currentTimeMs();
  const double elapsed = static_cast<double>(now - lastTime) / 1000.0;
  std::map<uint32_t, Measurement> measured;
  for (const auto& [ssrc, stats] : statistics) {
    uint64_t frames = stats.decoder.outputCount;
    auto previous = last.find(ssrc);
    // Frames since the last measurement: 300 then 360 over 2 seconds is 30 fps. A counter that
    // went down wraps to a huge number, which the limit of 90 below discards.
    if (previous != last.end()) frames -= previous->second.decoder.outputCount;
    // Without time passed since the last call, the rate would divide by zero.
    if (elapsed <= 0.0) continue;
    const double fps = static_cast<double>(frames) / elapsed;
    if (stats.decoder.width > 0 && stats.decoder.height > 0 && fps > 0.0 && fps < 90.0) {
      measured[ssrc] = Measurement{stats.decoder.width, stats.decoder.height, fps};
    }
  }
  LayoutQuality quality;
  for (const LayoutElement& tile : tiles) {
    // A muted tile adds to neither sum and so does not lower the ratio.
    if (tile._videoMuted) {
      KZPLAT::log("KZSRV", 2, "videoMuteReason = %d isVideoMute = %d", tile._muteReason, 1);
      continue;
    }
    const VideoCapability& c = tile._expected;
    quality.expected += static_cast<uint64_t>(static_cast<double>(c.width) * c.height * c.frameRate);
    // A tile without a usable measurement still counts as expected, which lowers the ratio.
    auto m = measured.find(tile._ssrc);
    if (m != measured.end()) {
      quality.received += static_cast<uint64_t>(static_cast<double>(m->second.width) * m->second.height * m->second.fps);
    }
  }
  // Replaced last, because the rates above need the old values.
  lastTime = now;
  last = statistics;
  return quality;
}

std::string dumpTileStatistics(const std::vector<LayoutElement>& tiles,
                               const std::vector<VideoRxStreamSummary>& statistics) {
  std::string out;
  for (const LayoutElement& tile : tiles) {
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
    // The resolution printed is the tile's; frame rate, bitrate and delay come from the stream.
    out += "res:(" + std::to_string(tile._width) + "x" + std::to_string(tile._height) + "),fps:" + fps +
           ",bps:" + std::to_string(stream->bitrate / 1000) + "kb,delay:" + std::to_string(stream->delay) + "ms\n\n";
  }
  return out;
}

double sessionLayoutQuality(const LayoutQuality* rates, const SDKLayoutResult* reported) {
  // Half the expected pixels received gives 0.5. With nothing expected, for instance when the
  // tiles are muted, the tile states below decide.
  if (rates != nullptr && rates->expected != 0) {
    return static_cast<double>(rates->received) / static_cast<double>(rates->expected);
  }
  if (reported == nullptr) return -1.0;
  for (const SDKLayoutElement& element : reported->participants) {
    const int32_t state = element.layoutState;
    if (state == kLayoutStateNoBandwidth || state == kLayoutStateRequesting || state == kLayoutStateReceived ||
        (!element.vMute && element.vMuteReason == 1)) {
      return 0.0;
    }
  }
  return -1.0;
}

}  // namespace KZSERVICE
