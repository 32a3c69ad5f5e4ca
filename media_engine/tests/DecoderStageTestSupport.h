#pragma once

// Frames and doubles for the decoding stage's tests, fuzz target and
// benchmark: crafted H.264 parameter sets of a chosen size, frames carrying
// them, a scripted decoder wrapper and a recording owner callback.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/AsyncVideoDecoder.h"
#include "media_engine/src/Video/DecoderProcessor.h"

namespace KZVF {
namespace test {

// A baseline SPS (Annex-B, four-byte start code) for width x height; sizes
// not a multiple of 16 are cropped from the next one (even sizes only).
inline std::vector<uint8_t> craftSps(uint32_t width, uint32_t height) {
  std::vector<bool> bits;
  auto put = [&bits](uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
  };
  auto ue = [&put](uint64_t value) {
    const uint64_t v = value + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    put(0, length);
    put(v, length + 1);
  };
  const uint32_t mbW = (width + 15) / 16, mbH = (height + 15) / 16;
  put(66, 8);  // profile_idc baseline
  put(0, 8);   // constraint flags
  put(31, 8);  // level_idc
  ue(0);       // seq_parameter_set_id
  ue(0);       // log2_max_frame_num_minus4
  ue(2);       // pic_order_cnt_type
  ue(1);       // max_num_ref_frames
  put(0, 1);   // gaps_in_frame_num_value_allowed_flag
  ue(mbW - 1);
  ue(mbH - 1);
  put(1, 1);  // frame_mbs_only_flag
  put(1, 1);  // direct_8x8_inference_flag
  const uint32_t cropRight = (mbW * 16 - width) / 2, cropBottom = (mbH * 16 - height) / 2;
  put(cropRight || cropBottom ? 1 : 0, 1);
  if (cropRight || cropBottom) {
    ue(0);
    ue(cropRight);
    ue(0);
    ue(cropBottom);
  }
  put(0, 1);  // vui_parameters_present_flag
  put(1, 1);  // stop bit
  while (bits.size() % 8) bits.push_back(false);
  std::vector<uint8_t> rbsp;
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t j = 0; j < 8; ++j) b = uint8_t(b << 1 | bits[i + j]);
    rbsp.push_back(b);
  }
  std::vector<uint8_t> out = {0, 0, 0, 1, 0x67};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

struct FrameRecipe {
  int payloadType = 105;
  uint64_t pts = 0;
  uint32_t width = 0;  // a key frame with an SPS of this size when non-zero
  uint32_t height = 0;
  bool key = false;  // an IDR slice without SPS when width is 0
  std::vector<uint32_t> csrcs = {0x1C5};
  uint16_t rotation = 0;
  uint16_t origWidth = 0;
  uint16_t origHeight = 0;
  bool jitterDrop = false;
  uint32_t ssrc = 0x5000;
};

inline std::shared_ptr<KZPLAT::Sample> makeFrame(const FrameRecipe& f) {
  std::vector<uint8_t> bytes;
  if (f.payloadType == 98) {
    bytes = {0, 0, 0, 1, uint8_t((f.key ? 32 : 1) << 1), 1, 0xAA, 0xBB};
  } else if (f.width) {
    bytes = craftSps(f.width, f.height);
    bytes.insert(bytes.end(), {0, 0, 0, 1, 0x68, 0xCE, 0x38, 0x80, 0, 0, 0, 1, 0x65, 0x88, 0x84});
  } else {
    bytes = {0, 0, 0, 1, uint8_t(f.key ? 0x65 : 0x41), 0x9A, 0x02, 0x03};
  }
  auto sample = KZME::createVideoSample(uint32_t(bytes.size()));
  sample->writeData(bytes.data(), uint32_t(bytes.size()));
  auto* p = sample->getParam<KZME::VideoSampleParam>();
  p->type = f.payloadType;
  p->pts_ms = f.pts;
  p->ssrc = f.ssrc;
  p->csrc.clear();
  for (uint32_t c : f.csrcs) p->csrc.push_back(c);
  p->rotation = f.rotation;
  p->orig_w = f.origWidth;
  p->orig_h = f.origHeight;
  p->jitterDrop = f.jitterDrop ? 1 : 0;
  p->fmt = KZME::kPixelFormatH264;
  p->isKeyFrame = f.width || f.key ? 1 : 0;
  return sample;
}

// What the scripted wrapper saw; shared with the test, which outlives it.
struct ScriptState {
  std::mutex mutex;
  std::vector<uint64_t> decodedPts;
  std::vector<int> configuredPayloads;  // isH265 ? 98 : 105, per configure
  std::atomic<bool> emitPictures{true};
  std::atomic<bool> destroyed{false};
  // Runs on decode in place of the default answer when set.
  std::function<void(AsyncVideoDecoderCallback*, const std::shared_ptr<KZPLAT::Sample>&)> onDecode;
};

// A wrapper that answers each frame with a small I420 picture carrying the
// frame's pts (unless told not to).
class ScriptedDecoder : public AsyncVideoDecoder {
 public:
  explicit ScriptedDecoder(std::shared_ptr<ScriptState> state) : _state(std::move(state)) {}
  ~ScriptedDecoder() override { _state->destroyed = true; }
  void decode(std::shared_ptr<KZPLAT::Sample> frame) override {
    const auto* p = frame->getParam<KZME::VideoSampleParam>();
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      _state->decodedPts.push_back(p->pts_ms);
    }
    if (_state->onDecode) {
      _state->onDecode(_callback, frame);
      return;
    }
    if (!_callback || !_state->emitPictures) return;
    auto picture = KZME::createVideoSample(24);
    picture->setUsedSize(24);
    auto* out = picture->getParam<KZME::VideoSampleParam>();
    out->pts_ms = p->pts_ms;
    out->fmt = KZME::kPixelFormatI420;
    _callback->onDecodedData(picture);
  }
  void fetchDecodedData(std::shared_ptr<KZPLAT::Sample>) override {}
  void configure(const AsyncVideoDecoderConfig& config) override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->configuredPayloads.push_back(config.isH265 ? 98 : 105);
  }
  void setCallback(AsyncVideoDecoderCallback* callback) override { _callback = callback; }

 private:
  std::shared_ptr<ScriptState> _state;
};

class RecordingOwner : public DecoderProcessorCallback {
 public:
  void onVideoStreamInfoUpdated(KZME::VideoStreamInfo info) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _infos.push_back(info);
  }
  void onRequestIDR(uint32_t ssrc) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _requests.push_back(ssrc);
  }
  void onDecoderDelay(int ms) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _delays.push_back(ms);
  }
  std::vector<KZME::VideoStreamInfo> infos() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _infos;
  }
  std::vector<uint32_t> requests() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _requests;
  }
  std::vector<int> delays() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _delays;
  }

 private:
  std::mutex _mutex;
  std::vector<KZME::VideoStreamInfo> _infos;
  std::vector<uint32_t> _requests;
  std::vector<int> _delays;
};

}  // namespace test
}  // namespace KZVF
