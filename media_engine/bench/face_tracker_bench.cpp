// What the face tracker costs per frame with 1, 4 and 8 faces on a 640x360
// I420 frame with the real KCF tracker: every update, the colour check and
// the jitter filter. Goal: 8 faces well under the 66 ms frame interval of
// 15 frame/s, aiming below 16 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIParam.h"
#include "media_engine/src/AI/FaceTracker.h"

namespace {

constexpr int kFaceBenchWidth = 640;
constexpr int kFaceBenchHeight = 360;

// Skin-coloured textured squares on grey, shifted by `shift` pixels.
std::shared_ptr<KZPLAT::Sample> faceBenchFrame(int faces, int shift) {
  const size_t lumaSize = size_t(kFaceBenchWidth) * kFaceBenchHeight;
  // Luma takes 230400 bytes and both chroma planes 57600 each. Filling all of them with 128 gives
  // neutral grey.
  std::vector<uint8_t> bytes(lumaSize * 3 / 2, 128);
  for (int i = 0; i < faces; ++i) {
    // Four squares to a row, 140 pixels apart and 80 wide. With eight faces and a shift of 2 the
    // last square ends at x = 542 and y = 296, inside the frame.
    const int x0 = 40 + (i % 4) * 140 + shift;
    const int y0 = 40 + (i / 4) * 160;
    for (int y = y0; y < y0 + 96; ++y) {
      for (int x = x0; x < x0 + 80; ++x) {
        // Blocks of 8 x 8 pixels share a luma value between 30 and 229. Block column 1, row 2
        // gives (7 + 26) * 37 = 1221, then 1221 % 200 + 30 = 51.
        bytes[size_t(y) * kFaceBenchWidth + x] = static_cast<uint8_t>((((x - x0) / 8 * 7 + (y - y0) / 8 * 13) * 37) % 200 + 30);
        // Chroma has one sample per 2 x 2 pixels, so it is written at even positions only; U
        // starts at byte 230400 and V at 288000.
        if (x % 2 == 0 && y % 2 == 0) {
          bytes[lumaSize + (size_t(kFaceBenchWidth) * (y / 2)) / 2 + x / 2] = 110;
          bytes[lumaSize * 5 / 4 + (size_t(kFaceBenchWidth) * (y / 2)) / 2 + x / 2] = 150;
        }
      }
    }
  }
  auto sample = KZME::createVideoSampleUnpooled(static_cast<uint32_t>(bytes.size()));
  auto* param = sample->getParam<KZME::VideoSampleParam>();
  param->w = kFaceBenchWidth;
  param->h = kFaceBenchHeight;
  sample->writeData(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return sample;
}

void BM_FaceTrackerTrack(benchmark::State& state) {
  const int faces = static_cast<int>(state.range(0));
  // Two pictures that differ by a 2-pixel shift. Alternating between them gives the tracker
  // movement on each call without the faces drifting out of the frame.
  const std::shared_ptr<KZPLAT::Sample> frames[2] = {faceBenchFrame(faces, 0), faceBenchFrame(faces, 2)};
  KZME::AIParam detected;
  for (int i = 0; i < faces; ++i) {
    KZME::AIFaceRect face;
    const int x0 = 40 + (i % 4) * 140;
    const int y0 = 40 + (i / 4) * 160;
    // Rectangles are in ten-thousandths of the frame. The first face, x 40 to 120 and y 40 to 136,
    // becomes left 625, top 1111, right 1875 and bottom 3777.
    face.left = static_cast<uint16_t>(x0 * 10000 / kFaceBenchWidth);
    face.top = static_cast<uint16_t>(y0 * 10000 / kFaceBenchHeight);
    face.right = static_cast<uint16_t>((x0 + 80) * 10000 / kFaceBenchWidth);
    face.bottom = static_cast<uint16_t>((y0 + 96) * 10000 / kFaceBenchHeight);
    detected.faces.push_back(face);
  }
  KZAI::CFaceTracker tracker;
  // Must come before tracking: it starts the tracker on the unshifted frame with the known
  // rectangles.
  tracker.ReInit(frames[0], detected, 1);
  tracker.UpdateFaceId(detected, 1);
  KZME::AIParam out;
  out.faces.reserve(8);
  // Begins with the shifted frame, since the tracker was set up on the other one.
  int which = 1;
  for (auto _ : state) {
    // Emptied before each call, so after the loop the list holds the last frame's faces alone and
    // the counter below shows whether any were lost.
    out.faces.clear();
    benchmark::DoNotOptimize(tracker.Track(frames[which], out));
    which ^= 1;
  }
  state.counters["reported"] = static_cast<double>(out.faces.size());
  // Items are faces and not frames, so the rates for 1, 4 and 8 faces can be compared per face.
  state.SetItemsProcessed(state.iterations() * faces);
}

BENCHMARK(BM_FaceTrackerTrack)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
