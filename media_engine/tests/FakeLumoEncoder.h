#pragma once

// A stand-in for the built-in H.264 encoder's entry-point table. It answers
// as the real wrapper does (a failed create leaves no handle, control always
// answers 0, a frame that does not fit the caller's buffer comes back as 0
// bytes), records the parameter record, the commands and the pictures it is
// handed, and plays back prepared Annex B frames. Process-wide state: reset
// it in every test.

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "h264enc/wrapper/LumoEncoder.h"
#include "media_engine/tests/H264ClipSupport.h"

namespace KZVF {
namespace test {

struct FakeLumoCommand {
  int32_t command = -1;
  int32_t bitRates[3] = {0, 0, 0};
  double frameRates[3] = {0, 0, 0};
};

// The planes as the encoder reads them: the picture cropped to even sizes,
// chroma at half the luma stride.
struct FakeLumoPicture {
  LumoPicture record{};
  std::vector<uint8_t> y, u, v;
};

struct FakeLumoState {
  int32_t createResult = 0;  // 1: fails, and leaves no handle
  int creates = 0;
  int closes = 0;
  LumoEncoderParams params{};
  LumoLogCallback logHook = nullptr;
  std::vector<FakeLumoCommand> commands;
  std::vector<FakeLumoPicture> pictures;
  int32_t lastCapacity = 0;
  // Frames played back in turn (an empty one is a skipped frame) with the
  // temporal id each reports.
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> temporalIds;
  size_t next = 0;
  // When set, the length reported whatever was written (an encoder that
  // breaks its contract).
  int32_t reportedLength = -1;
  bool keepPlanes = true;
  int handleToken = 0;
};

inline FakeLumoState& fakeLumo() {
  static FakeLumoState state;
  return state;
}

inline void resetFakeLumo() { fakeLumo() = FakeLumoState(); }

inline int32_t fakeLumoCreate(void** handle, LumoEncoderParams* params, LumoLogCallback log) {
  FakeLumoState& s = fakeLumo();
  ++s.creates;
  s.params = *params;
  s.logHook = log;
  if (s.createResult != 0) return s.createResult;
  *handle = &s.handleToken;
  return 0;
}

inline int32_t fakeLumoClose(void** handle) {
  ++fakeLumo().closes;
  *handle = nullptr;
  return 0;
}

inline int32_t fakeLumoControl(void* handle, int32_t command, void* argument) {
  FakeLumoState& s = fakeLumo();
  FakeLumoCommand recorded;
  recorded.command = command;
  const int layers = s.params.uiLayerCount;
  if (command == 2) std::memcpy(recorded.bitRates, argument, sizeof(int32_t) * size_t(layers));
  if (command == 3) std::memcpy(recorded.frameRates, argument, sizeof(double) * size_t(layers));
  s.commands.push_back(recorded);
  (void)handle;
  return 0;
}

inline std::vector<uint8_t> fakeLumoPlane(const uint8_t* plane, int32_t stride, int32_t width, int32_t height) {
  std::vector<uint8_t> out;
  for (int32_t row = 0; row < height; ++row) out.insert(out.end(), plane + stride * row, plane + stride * row + width);
  return out;
}

inline int32_t fakeLumoEncode(void* handle, const LumoPicture* picture, uint8_t* output, int32_t* length,
                              LumoFrameInfo* info, int32_t capacity) {
  FakeLumoState& s = fakeLumo();
  (void)handle;
  FakeLumoPicture seen;
  seen.record = *picture;
  if (s.keepPlanes) {
    const int32_t w = picture->iWidth & ~1, h = picture->iHeight & ~1;
    seen.y = fakeLumoPlane(picture->pY, picture->iLumaStride, w, h);
    seen.u = fakeLumoPlane(picture->pU, picture->iLumaStride >> 1, w / 2, h / 2);
    seen.v = fakeLumoPlane(picture->pV, picture->iLumaStride >> 1, w / 2, h / 2);
  }
  s.pictures.push_back(std::move(seen));
  s.lastCapacity = capacity;
  int32_t size = 0;
  uint8_t temporalId = 0;
  if (!s.frames.empty()) {
    const size_t at = s.next++ % s.frames.size();
    const std::vector<uint8_t>& frame = s.frames[at];
    if (!s.temporalIds.empty()) temporalId = s.temporalIds[at % s.temporalIds.size()];
    if (!frame.empty() && int64_t(frame.size()) <= capacity) {
      std::memcpy(output, frame.data(), frame.size());
      size = int32_t(frame.size());
    }
  }
  if (s.reportedLength >= 0) size = s.reportedLength;
  *length = size;
  info->iFrameBytes = size;
  info->uiTemporalId = temporalId;
  info->iZero = 0;
  info->iEncodeCount = int32_t(s.pictures.size());
  return 0;
}

inline LumoEncoderOps fakeLumoOps() { return {&fakeLumoCreate, &fakeLumoClose, &fakeLumoControl, &fakeLumoEncode}; }

// Temporal id of frame i in a stream of `layers` dyadic layers.
inline uint8_t dyadicTemporalId(size_t i, int layers) {
  if (layers <= 1) return 0;
  if (layers == 2) return i % 2 == 0 ? 0 : 1;
  return i % 4 == 0 ? 0 : (i % 2 == 0 ? 1 : 2);
}

// An x264 clip as the encoder would hand it over: no delimiters or SEI, and
// an SVC prefix unit with the frame's temporal id before every slice.
inline std::vector<std::vector<uint8_t>> svcAnnexBFrames(size_t count, int layers) {
  const std::vector<KZME::test::H264AccessUnit> units = KZME::test::makeTestPatternClip(
      "64x64", "-frames:v " + std::to_string(count) + " -g " + std::to_string(count) + " -bf 0");
  std::vector<std::vector<uint8_t>> frames;
  for (size_t i = 0; i < units.size(); ++i) {
    const std::vector<uint8_t>& au = units[i].bytes;
    std::vector<uint8_t> frame;
    // Every unit starts with a four-byte start code in these clips.
    std::vector<size_t> starts;
    for (size_t k = 0; k + 4 < au.size(); ++k) {
      if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 0 && au[k + 3] == 1) starts.push_back(k);
    }
    for (size_t n = 0; n < starts.size(); ++n) {
      const size_t begin = starts[n];
      const size_t end = n + 1 < starts.size() ? starts[n + 1] : au.size();
      const uint8_t type = au[begin + 4] & 0x1F;
      if (type == 9 || type == 6) continue;
      if (type == 1 || type == 5) {
        const uint8_t tid = dyadicTemporalId(i, layers);
        const uint8_t prefix[] = {0, 0, 0, 1, 0x6E, uint8_t(type == 5 ? 0xC0 : 0x80), 0x00,
                                  uint8_t((tid << 5) | 0x07)};
        frame.insert(frame.end(), prefix, prefix + sizeof(prefix));
      }
      frame.insert(frame.end(), au.begin() + long(begin), au.begin() + long(end));
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace test
}  // namespace KZVF
