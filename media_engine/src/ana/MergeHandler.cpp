#include "media_engine/src/ana/MergeHandler.h"

#include <algorithm>

#include "media_engine/src/ana/AnaLogger.h"

namespace ANA {

namespace {

int16_t saturate16(double v) {
  if (v > 32767.0) return 32767;
  if (v < -32768.0) return -32768;
  return int16_t(v);
}

}  // namespace

void MergeHandler::ramp(PcmBuffer& pcm, int32_t start, int32_t end, double gain, double step) {
  const double from = gain;
  for (int32_t i = start; i < end; ++i) {
    if (step < 0 && gain <= 0) {
      gain = 0;
      break;
    }
    if (step > 0 && gain >= 1) {
      gain = 1;
      break;
    }
    int16_t& s = pcm.at(i);
    s = saturate16(double(s) * gain);
    gain += step;
  }
  ANA_LOG(3, "mute/unmute %d samples, start=%d, factor from %f to %f", end - start, start, from, gain);
}

void MergeHandler::process() {
  removeLeadingComfortNoise();
  fadeOutToComfortNoise();
  fadeInFromComfortNoise();
  crossFadeAfterExpand();
  fadeInAfterInnerComfortNoise();
}

void MergeHandler::removeLeadingComfortNoise() {
  _pcm.segments(_pcm.available(), _segments);
  if (_segments.size() <= 1) return;
  if (_segments.front().type != kSegmentComfortNoise || _segments.back().type == kSegmentComfortNoise) return;
  const int32_t n = _segments.front().length;
  _pcm.dropHead(uint32_t(n));
  ANA_LOG(3, "MergeHandler remove %d cng data", n);
}

void MergeHandler::fadeOutToComfortNoise() {
  _pcm.segments(_pcm.available(), _segments);
  int32_t pos = 0;
  int32_t other = 0;
  for (const Segment& seg : _segments) {
    if (seg.type == kSegmentComfortNoise) {
      if (other > 0) {
        const int32_t b = std::min(other, kFadeSamples);
        ANA_LOG(3, "FadeOutToCng, start=%d, len=%d", pos - b, b);
        ramp(_pcm, pos - b, pos, 1.0, -1.0 / b);
      }
      other = 0;
    } else {
      other += seg.length;
    }
    pos += seg.length;
  }
}

void MergeHandler::fadeInFromComfortNoise() {
  _pcm.segments(_pcm.available(), _segments);
  int32_t s = 0;
  for (const Segment& seg : _segments) {
    if (seg.type != kSegmentComfortNoise) break;
    s += seg.length;
  }
  const Segment history = _pcm.newestHistory();
  if (s == 0 && history.length > 0 && history.type != kSegmentComfortNoise) return;
  const int32_t c = std::min(kFadeSamples, int32_t(_pcm.available()) - s);
  if (c <= 0) return;
  ANA_LOG(3, "FadeInFromCng, start=%d, len=%d", s, c);
  ramp(_pcm, s, s + c, 0.0, 1.0 / c);
}

void MergeHandler::fadeInAfterInnerComfortNoise() {
  // Audio that follows comfort noise inside the waiting samples (concealment
  // decoded a packet after an expansion ran into comfort noise) would jump
  // from silence. Faded in once, while the seam is in the next frame out.
  _pcm.segments(_pcm.available(), _segments);
  int32_t pos = 0;
  for (size_t j = 0; j < _segments.size() && pos < kFadeSamples; ++j) {
    const Segment& seg = _segments[j];
    if (j > 0 && pos > 0 && _segments[j - 1].type == kSegmentComfortNoise && seg.type != kSegmentComfortNoise) {
      int32_t run = 0;
      for (size_t k = j; k < _segments.size() && _segments[k].type != kSegmentComfortNoise; ++k) run += _segments[k].length;
      const int32_t c = std::min(kFadeSamples, run);
      ANA_LOG(3, "FadeInAfterCng, start=%d, len=%d", pos, c);
      ramp(_pcm, pos, pos + c, 0.0, 1.0 / c);
    }
    pos += seg.length;
  }
}

void MergeHandler::crossFadeAfterExpand() {
  _pcm.segments(_pcm.available(), _segments);
  int32_t expanded = -1;
  for (int32_t i = int32_t(_segments.size()) - 1; i >= 0; --i) {
    if (_segments[size_t(i)].type == kSegmentExpanded) {
      expanded = i;
      break;
    }
  }
  if (expanded < 0 || size_t(expanded) + 1 >= _segments.size()) return;
  const int32_t type = _segments[size_t(expanded) + 1].type;
  if (type == kSegmentMerged) return;
  int32_t c = 0;
  for (int32_t i = 0; i <= expanded; ++i) c += _segments[size_t(i)].length;
  const int32_t after = int32_t(_pcm.available()) - c;
  // Tiny packets can leave less audio after the expansion than the fade
  // length: the fade never reads past the newest sample.
  const int32_t e = std::min({c, kCrossFadeSamples, after});
  if (e <= 0) return;
  const double step = 1.0 / e;
  double w = 1.0;
  for (int32_t i = 0; i < e; ++i) {
    int16_t& earlier = _pcm.at(c - e + i);
    earlier = saturate16(double(earlier) * w + double(_pcm.at(c + i)) * (1.0 - w));
    w -= step;
  }
  if (_moved.size() < size_t(after)) _moved.resize(size_t(after));
  _pcm.popTail(_moved.data(), uint32_t(after));
  // Every segment after the expansion keeps its label: labelled all as the
  // first, decoded audio behind comfort noise was later taken for comfort
  // noise and removed, which spliced the audio around it with a click.
  size_t offset = 0;
  int32_t skip = e;
  for (size_t j = size_t(expanded) + 1; j < _segments.size(); ++j) {
    const int32_t length = _segments[j].length;
    const int32_t cut = std::min(length, skip);
    skip -= cut;
    if (length > cut) _pcm.appendTyped(_moved.data() + offset + size_t(cut), uint32_t(length - cut), _segments[j].type);
    offset += size_t(length);
  }
  ANA_LOG(3, "corss fade after expend, index=%d, len=%d", c, e);
}

}  // namespace ANA
