// One face on its way to the recognition server: cut out of a 1280x720
// frame with its margin, reduced to at most 160 px and encoded as JPEG.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "media_engine/src/AI/FaceThumbnail.h"
#include "media_engine/src/AI/I420JpegEncoder.h"

namespace {

void BM_FaceCutThumbnailJpeg(benchmark::State& state) {
  const int W = 1280, H = 720;
  const int side = static_cast<int>(state.range(0));
  std::vector<uint8_t> frame(static_cast<size_t>(W) * H * 3 / 2);
  // A row advances i * 7 by 8960, a multiple of 256, so without i / W all luma rows would be
  // identical; that term shifts the pattern by one per row.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i * 7 + i / W) & 0xff);
  KZFD::CFaceInfo face;
  face.x1 = 400;
  face.y1 = 200;
  face.x2 = 400 + side;
  // The box is a little wider than high: a side of 200 gives 200 x 166. The largest, 400 x 333,
  // ends at 800, 533, still inside the frame.
  face.y2 = 200 + side * 5 / 6;
  const KZAI::FaceCut cut = KZAI::planFaceCut(face, W, H, W, H);
  std::vector<uint8_t> cutImage(static_cast<size_t>(KZAI::cutBufferSize(cut)));
  std::vector<uint8_t> thumb(KZAI::kThumbnailBufferSize);
  KZAI::I420JpegEncoder encoder;
  int tw = 0, th = 0;
  KZAI::thumbnailSize(cut.cutWidth, cut.cutHeight, tw, th);
  size_t bytes = 0;
  for (auto _ : state) {
    KZAI::copyI420Cut(frame.data(), W, H, cut, cutImage.data());
    const uint8_t* image = cutImage.data();
    // A cut that already has the thumbnail's size is encoded straight from its own buffer, without
    // the scaling step.
    if (tw != cut.cutWidth || th != cut.cutHeight) {
      KZAI::scaleCutToThumbnail(cutImage.data(), cut.cutWidth, cut.cutHeight, thumb.data(), tw, th);
      image = thumb.data();
    }
    // The planes are packed without padding: at 160 x 120, U would start at byte 19200 and V at
    // 24000.
    const uint8_t* u = image + static_cast<size_t>(tw) * th;
    const uint8_t* v = u + static_cast<size_t>(tw / 2) * (th / 2);
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    if (!encoder.encode(image, u, v, tw, th, 100, &jpeg, &jpegSize)) {
      state.SkipWithError("encode failed");
      break;
    }
    bytes = jpegSize;
    // The encoder hands over a malloc'ed block on each round; without this free the loop would
    // leak one JPEG per iteration.
    std::free(jpeg);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FaceCutThumbnailJpeg)->Arg(100)->Arg(200)->Arg(400);

}  // namespace
