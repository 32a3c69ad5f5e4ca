// The software decoders against ffmpeg's own decode of the same x264, x265
// and H.263 clips (byte for byte for 4:2:0 8-bit, PSNR for formats converted
// to I420), the decoder contract's callbacks, the H.265 wrapper's
// parameter-set handling and size changes, and the memory of the pictures
// the decoders hold.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/AvPicture.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/SoftwareFFDecoder.h"
#include "media_engine/src/Video/Software265Decoder.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

using Bytes = std::vector<uint8_t>;

// An encoded clip split into access units, with ffmpeg's yuv420p decode.
struct DecoderClip {
  std::vector<Bytes> units;
  std::vector<Bytes> reference;  // one packed I420 picture per frame
  int width = 0, height = 0;
  int sarW = 1, sarH = 1;  // the sample aspect ratio the stream carries
};

bool decoderVcl(bool hevc, int type) { return hevc ? type < 32 : (type >= 1 && type <= 5); }

// Cuts an Annex-B stream before each picture's first slice and before the
// non-VCL units that lead a picture.
std::vector<Bytes> splitAccessUnits(const std::string& stream, bool hevc) {
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  const auto units = hevc ? KZVF::splitH265NalUnits(data, uint32_t(stream.size()))
                          : KZVF::splitH264NalUnits(data, uint32_t(stream.size()));
  std::vector<Bytes> out;
  Bytes current;
  bool currentHasVcl = false;
  for (const KZVF::NalUnit& u : units) {
    const uint8_t* header = u.start + u.startCodeLength;
    const int headerSize = hevc ? 2 : 1;
    bool starts = false;
    if (decoderVcl(hevc, u.type)) {
      starts = u.size > u.startCodeLength + headerSize && (header[headerSize] & 0x80);  // first slice of a picture
    } else {
      starts = hevc ? (u.type >= 32 && u.type <= 35) || u.type == 39 : (u.type >= 6 && u.type <= 9);
    }
    if (starts && currentHasVcl) {
      out.push_back(current);
      current.clear();
      currentHasVcl = false;
    }
    current.insert(current.end(), u.start, u.start + u.size);
    currentHasVcl |= decoderVcl(hevc, u.type);
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// ffmpeg's own decode of `stream`, picture by picture, packed I420.
void decodeReference(const KZPLAT::test::TempDir& dir, const std::string& name, const std::string& stream,
                     DecoderClip* clip) {
  const std::string raw = dir.file(name + ".yuv");
  EXPECT_EQ(KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -threads 1 -i " + stream +
                                     " -pix_fmt yuv420p -f rawvideo -y " + raw + " >/dev/null 2>&1"),
            0);
  const std::string pictures = KZPLAT::test::readFile(raw);
  const size_t size = KZVF::packedI420Size(clip->width, clip->height);
  for (size_t at = 0; at + size <= pictures.size(); at += size) {
    clip->reference.emplace_back(pictures.begin() + at, pictures.begin() + at + size);
  }
}

DecoderClip encodeClip(const KZPLAT::test::TempDir& dir, const std::string& name, bool hevc, int w, int h,
                       const std::string& pixFmt, int frames, const std::string& extra = "") {
  DecoderClip clip;
  clip.width = w;
  clip.height = h;
  const std::string stream = dir.file(name + (hevc ? ".h265" : ".h264"));
  const std::string encoder = hevc ? "libx265 -x265-params log-level=none:pools=1:frame-threads=1" : "libx264 -threads 1";
  // testsrc2 makes even sizes only: an odd one is cropped from the next even.
  const std::string crop =
      (w | h) & 1 ? " -vf format=" + pixFmt + ",crop=" + std::to_string(w) + ":" + std::to_string(h) + ":0:0" : "";
  const std::string encode = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(w + (w & 1)) +
                             "x" + std::to_string(h + (h & 1)) + ":rate=25" + crop + " -frames:v " +
                             std::to_string(frames) + " -c:v " + encoder +
                             " -preset ultrafast -tune zerolatency -pix_fmt " + pixFmt + " " + extra + " -f " +
                             (hevc ? "hevc" : "h264") + " -y " + stream + " >/dev/null 2>&1";
  EXPECT_EQ(KZPLAT::test::runCommand(encode), 0) << encode;
  clip.units = splitAccessUnits(KZPLAT::test::readFile(stream), hevc);
  decodeReference(dir, name, stream, &clip);
  return clip;
}

// Cuts an H.263 stream before each picture start code: 22 bits the encoder
// puts on a byte boundary, 0000 0000 0000 0000 1000 00. A group-of-blocks
// start differs in its last five bits, its group's number, never 0.
std::vector<Bytes> splitH263Pictures(const std::string& stream) {
  std::vector<Bytes> out;
  const auto* data = reinterpret_cast<const uint8_t*>(stream.data());
  size_t start = 0;
  for (size_t at = 1; at + 2 < stream.size(); ++at) {
    if (data[at] == 0 && data[at + 1] == 0 && (data[at + 2] & 0xFC) == 0x80) {
      out.emplace_back(data + start, data + at);
      start = at;
    }
  }
  if (start < stream.size()) out.emplace_back(data + start, data + stream.size());
  return out;
}

// `encoder` is ffmpeg's h263 (the standard picture sizes) or h263p (any).
DecoderClip encodeH263Clip(const KZPLAT::test::TempDir& dir, const std::string& encoder, int w, int h, int frames) {
  DecoderClip clip;
  clip.width = w;
  clip.height = h;
  const std::string stream = dir.file(encoder + ".h263");
  const std::string encode = "ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                             std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) + " -c:v " + encoder +
                             " -pix_fmt yuv420p -f h263 -y " + stream + " >/dev/null 2>&1";
  EXPECT_EQ(KZPLAT::test::runCommand(encode), 0) << encode;
  clip.units = splitH263Pictures(KZPLAT::test::readFile(stream));
  decodeReference(dir, encoder, stream, &clip);
  return clip;
}

std::shared_ptr<KZPLAT::Sample> decoderInput(const Bytes& unit, uint64_t pts, uint32_t ssrc = 0x1234) {
  auto sample = KZME::createVideoSample(uint32_t(unit.size()));
  if (!unit.empty()) sample->writeData(unit.data(), uint32_t(unit.size()));
  auto* param = static_cast<KZME::VideoSampleParam*>(sample->getParam());
  param->pts_ms = pts;
  param->dts = int64_t(pts);
  param->ssrc = ssrc;
  param->rotation = 1;
  param->auxFlag2 = 3;
  return sample;
}

double decoderPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(int(a[i]) - int(b[i])) * (int(a[i]) - int(b[i]));
  return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(n) / sum);
}

struct RecordingCallback : KZVF::AsyncVideoDecoderCallback {
  void onDecodedData(std::shared_ptr<KZPLAT::Sample> picture) override { pictures.push_back(picture); }
  void onDecodedDataReady(void*) override {}
  void onRequestIDR(uint32_t ssrc) override { requests.push_back(ssrc); }
  void onDataAvailableWithoutRender(void*) override {}
  void getInputStatus(KZVF::DecoderInputStatus*) override {}
  bool isProcessorStarted() override { return true; }
  void onDecoderDelay(int) override {}
  std::vector<std::shared_ptr<KZPLAT::Sample>> pictures;
  std::vector<uint32_t> requests;
};

// Decodes every access unit through decode() and checks each picture against
// ffmpeg's: exact, or above a PSNR for a converted format.
void expectDecodesLikeFfmpeg(KZVF::AsyncVideoDecoder& decoder, const DecoderClip& clip, double minPsnr,
                             const std::string& name) {
  RecordingCallback callback;
  decoder.setCallback(&callback);
  for (size_t i = 0; i < clip.units.size(); ++i) decoder.decode(decoderInput(clip.units[i], 40 * i));
  decoder.setCallback(nullptr);
  EXPECT_TRUE(callback.requests.empty()) << name;
  ASSERT_EQ(callback.pictures.size(), clip.reference.size()) << name;
  for (size_t i = 0; i < clip.reference.size(); ++i) {
    const auto& picture = callback.pictures[i];
    ASSERT_EQ(picture->getUsedSize(), clip.reference[i].size()) << name;
    const auto* param = static_cast<const KZME::VideoSampleParam*>(picture->getParam());
    EXPECT_EQ(param->w, clip.width);
    EXPECT_EQ(param->h, clip.height);
    EXPECT_EQ(param->fmt, KZME::kPixelFormatI420);
    EXPECT_EQ(param->pts_ms, 40 * i) << name;
    EXPECT_EQ(param->ssrc, 0x1234u);
    EXPECT_EQ(param->rotation, 1);
    EXPECT_EQ(param->auxFlag2, 3);
    EXPECT_EQ(param->sarW, clip.sarW) << name;
    EXPECT_EQ(param->sarH, clip.sarH) << name;
    if (minPsnr == 0) {
      EXPECT_TRUE(std::equal(clip.reference[i].begin(), clip.reference[i].end(), picture->getData()))
          << name << " picture " << i;
    } else {
      EXPECT_GE(decoderPsnr(clip.reference[i].data(), picture->getData(), clip.reference[i].size()), minPsnr)
          << name << " picture " << i;
    }
  }
}

class SoftwareDecoders : public ::testing::Test {
 protected:
  void SetUp() override {
    // ffmpeg encodes every clip and decodes the reference pictures.
    if (KZPLAT::test::runCommand("ffmpeg -version >/dev/null 2>&1") != 0) {
      KZPLAT_TEST_MISSING_TOOL("ffmpeg is not installed");
    }
  }
  KZPLAT::test::TempDir dir{"vesk-decoders"};
};

TEST_F(SoftwareDecoders, FFDecoderMatchesFfmpeg) {
  struct Case {
    const char* name;
    int w, h;
    const char* pixFmt;
    double minPsnr;  // 0: byte for byte
    const char* extra;
  };
  const Case cases[] = {
      {"720p", 1280, 720, "yuv420p", 0, ""},
      {"1080p", 1920, 1080, "yuv420p", 0, ""},
      {"odd crop", 642, 362, "yuv420p", 0, ""},
      {"interlaced", 1920, 1080, "yuv420p", 0, "-flags +ildct+ilme -x264-params interlaced=1"},
      {"4:2:2", 640, 360, "yuv422p", 40, ""},
      {"4:4:4 odd", 641, 361, "yuv444p", 40, ""},
      {"gray", 640, 360, "gray", 40, ""},
      {"10-bit", 640, 360, "yuv420p10le", 40, ""},
  };
  for (const Case& c : cases) {
    const DecoderClip clip = encodeClip(dir, "ff", false, c.w, c.h, c.pixFmt, 3, c.extra);
    ASSERT_EQ(clip.units.size(), 3u) << c.name;
    KZVF::SoftwareFFDecoder decoder(109);
    ASSERT_TRUE(decoder.isInitialised());
    expectDecodesLikeFfmpeg(decoder, clip, c.minPsnr, c.name);
  }
}

TEST_F(SoftwareDecoders, FFDecoderErrorsAndPayloadTypes) {
  KZPLAT::LogCapture capture;
  KZVF::SoftwareFFDecoder hevc(98);
  EXPECT_TRUE(hevc.isInitialised());
  EXPECT_EQ(hevc.codecId(), 173);
  KZVF::SoftwareFFDecoder none(100);
  EXPECT_FALSE(none.isInitialised());
  EXPECT_TRUE(capture.contains("SoftwareFFDecoder::SoftwareFFDecoder : unsupported algorithm type 100"));
  EXPECT_FALSE(none.decodeSync(decoderInput({0, 0, 0, 1, 0x65, 0x88}, 0)));
  EXPECT_TRUE(capture.contains("SoftwareFFDecoder: decoder is not initialized"));

  const DecoderClip clip = encodeClip(dir, "err", false, 320, 240, "yuv420p", 2);
  ASSERT_EQ(clip.units.size(), 2u);
  // The parameter sets alone give packets but no picture.
  const auto units = KZVF::splitH264NalUnits(clip.units[0].data(), uint32_t(clip.units[0].size()));
  Bytes headers;
  for (const auto& u : units) {
    if (u.type == 7 || u.type == 8) headers.insert(headers.end(), u.start, u.start + u.size);
  }
  KZVF::SoftwareFFDecoder decoder(105);
  RecordingCallback callback;
  decoder.setCallback(&callback);
  decoder.decode(decoderInput(headers, 0));
  EXPECT_TRUE(callback.pictures.empty());
  EXPECT_TRUE(capture.contains("no output frame"));
  EXPECT_TRUE(capture.contains("split No.0 pkt size:"));

  // A slice the decoder refuses: no picture and one key-frame request with
  // the input's ssrc.
  decoder.decode(decoderInput({0, 0, 0, 1, 0x65, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 40, 0x77));
  EXPECT_TRUE(capture.contains("SoftwareFFDecoder::ffmpeg decode inner error need key frame"));
  ASSERT_EQ(callback.requests.size(), 1u);
  EXPECT_EQ(callback.requests[0], 0x77u);
  EXPECT_TRUE(callback.pictures.empty());

  // Without a callback the decoder still decodes but reports nothing.
  decoder.setCallback(nullptr);
  decoder.decode(decoderInput(clip.units[0], 80));
  EXPECT_TRUE(callback.pictures.empty());
  EXPECT_EQ(callback.requests.size(), 1u);
  // A 1280x720 picture comes out with no row padding.
  const DecoderClip hd = encodeClip(dir, "hd", false, 1280, 720, "yuv420p", 1);
  KZVF::SoftwareFFDecoder hdDecoder(109);
  auto picture = hdDecoder.decodeSync(decoderInput(hd.units[0], 0));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->getUsedSize(), 1382400u);
}

// H.263 goes to the decoder picture by picture as the depacketiser hands it
// on, without FFmpeg's parser. Baseline H.263 carries the standard 12:11
// pixels of its picture formats; H.263+ any size and square pixels.
TEST_F(SoftwareDecoders, FFDecoderMatchesFfmpegOnH263) {
  struct Case {
    const char* name;
    int payloadType;
    const char* encoder;
    int w, h;
    int sarW, sarH;
  };
  const Case cases[] = {{"H.263 CIF", 34, "h263", 352, 288, 12, 11},
                        {"H.263 QCIF", 34, "h263", 176, 144, 12, 11},
                        {"H.263+ 320x240", 96, "h263p", 320, 240, 1, 1}};
  for (const Case& c : cases) {
    DecoderClip clip = encodeH263Clip(dir, c.encoder, c.w, c.h, 5);
    ASSERT_EQ(clip.units.size(), 5u) << c.name;
    ASSERT_EQ(clip.reference.size(), 5u) << c.name;
    clip.sarW = c.sarW;
    clip.sarH = c.sarH;
    KZVF::SoftwareFFDecoder decoder(c.payloadType);
    ASSERT_TRUE(decoder.isInitialised());
    expectDecodesLikeFfmpeg(decoder, clip, 0, c.name);
  }
}

TEST_F(SoftwareDecoders, H265DecoderMatchesFfmpeg) {
  struct Case {
    const char* name;
    int w, h;
    const char* pixFmt;
    double minPsnr;
  };
  const Case cases[] = {
      {"720p", 1280, 720, "yuv420p", 0},   {"1080p", 1920, 1080, "yuv420p", 0},
      {"odd crop", 642, 362, "yuv420p", 0}, {"4:2:2", 640, 360, "yuv422p", 40},
      {"4:4:4 odd", 641, 361, "yuv444p", 40}, {"gray", 640, 360, "gray", 40},
      {"10-bit", 640, 360, "yuv420p10le", 40},
  };
  for (const Case& c : cases) {
    const DecoderClip clip = encodeClip(dir, "hevc", true, c.w, c.h, c.pixFmt, 3);
    ASSERT_EQ(clip.units.size(), 3u) << c.name;
    KZVF::Software265Decoder decoder;
    ASSERT_TRUE(decoder.isOpen());
    expectDecodesLikeFfmpeg(decoder, clip, c.minPsnr, c.name);
    EXPECT_EQ(decoder.statics()._decodedFrames, 3u);
  }
  // The FFmpeg wrapper decodes the same streams for payload type 98.
  const DecoderClip clip = encodeClip(dir, "hevc98", true, 640, 360, "yuv420p", 3);
  KZVF::SoftwareFFDecoder ff(98);
  expectDecodesLikeFfmpeg(ff, clip, 0, "payload 98");
}

// Once a stream runs, decoding an access unit takes no block of the
// packet's size from the heap: libavcodec gets the packet in a buffer the
// wrapper reuses instead of copying it into a new one of its own. Counted
// are blocks at least as large as the smallest access unit; the small ones
// libavcodec takes for itself per picture (references to its pooled
// buffers and the like) are beyond the wrapper's reach.
TEST_F(SoftwareDecoders, SteadyDecodingTakesNoPacketBuffer) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  // Pictures come from the sample pool, as in a call.
  struct PoolSwitch {
    bool was = KZPLAT::isSamplePoolEnabled();
    ~PoolSwitch() { KZPLAT::setSamplePoolEnabled(was); }
  } poolSwitch;
  KZPLAT::setSamplePoolEnabled(true);
  struct Case {
    const char* name;
    bool hevc;
    int payloadType;  // 0: the H.265 wrapper
  };
  const Case cases[] = {{"H.264", false, 109}, {"H.265 through FFmpeg", true, 98}, {"H.265", true, 0}};
  constexpr int kWarmUp = 10, kFrames = 40;
  for (const Case& c : cases) {
    const DecoderClip clip = encodeClip(dir, "steady", c.hevc, 320, 240, "yuv420p", kFrames);
    ASSERT_EQ(clip.units.size(), size_t(kFrames)) << c.name;
    std::unique_ptr<KZVF::SoftwareVideoDecoder> decoder;
    if (c.payloadType != 0) {
      decoder = std::make_unique<KZVF::SoftwareFFDecoder>(c.payloadType);
    } else {
      decoder = std::make_unique<KZVF::Software265Decoder>();
    }
    size_t smallest = clip.units[0].size();
    for (const Bytes& unit : clip.units) smallest = std::min(smallest, unit.size());
    uint64_t large = 0;
    int pictures = 0;
    for (int i = 0; i < kFrames; ++i) {
      auto input = decoderInput(clip.units[i], 40 * i);
      std::shared_ptr<KZPLAT::Sample> picture;
      const uint64_t taken = KZPLAT::test::allocationsOfAtLeastOnThisThreadDuring(
          smallest, [&] { picture = decoder->decodeSync(input); });
      pictures += picture != nullptr;
      if (i >= kWarmUp) large += taken;
    }
    EXPECT_EQ(pictures, kFrames) << c.name;
    EXPECT_EQ(large, 0u) << c.name << ", access units of " << smallest << " bytes and more";
  }
}

// Bytes the allocator has handed out and not got back, mapped blocks
// included: the sanitizer allocator's counter when one runs, glibc's
// otherwise.
size_t decoderHeapInUse() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A decoder that once held many pictures (a stream with eight reference
// pictures) gives the surplus back once it has needed fewer for two idle
// windows of its buffers (a stream with one). libavcodec's own frame pools
// kept them for the decoder's life, some 2.5 MB here. And all of them leave
// with the decoder: kept in the process's pool, a size no one decodes any
// more would stay there for good after a picture size switch.
TEST_F(SoftwareDecoders, PicturesHeldOnceLeaveAfterTheIdleWindow) {
  struct Case {
    const char* name;
    bool hevc;
    int payloadType;  // 0: the H.265 wrapper
    const char* manyReferences;
  };
  const Case cases[] = {
      {"H.264", false, 109, "-refs 8"},
      {"H.265", true, 0, "-x265-params log-level=none:pools=1:frame-threads=1:ref=8"},
  };
  constexpr int kW = 640, kH = 360, kStep = 4;
  for (const Case& c : cases) {
    const DecoderClip many = encodeClip(dir, "many", c.hevc, kW, kH, "yuv420p", 16, c.manyReferences);
    const DecoderClip one = encodeClip(dir, "one", c.hevc, kW, kH, "yuv420p", 3 * kStep);
    ASSERT_EQ(many.units.size(), 16u) << c.name;
    ASSERT_EQ(one.units.size(), size_t(3 * kStep)) << c.name;
    KZPLAT::ManualClock clock;
    const size_t before = decoderHeapInUse();
    std::unique_ptr<KZVF::SoftwareVideoDecoder> decoder;
    if (c.payloadType != 0) {
      decoder = std::make_unique<KZVF::SoftwareFFDecoder>(c.payloadType);
    } else {
      decoder = std::make_unique<KZVF::Software265Decoder>();
    }
    for (size_t i = 0; i < many.units.size(); ++i) {
      ASSERT_TRUE(decoder->decodeSync(decoderInput(many.units[i], 40 * i))) << c.name << " picture " << i;
    }
    size_t next = 0;
    const auto decodeOne = [&](int pictures) {
      for (int i = 0; i < pictures; ++i, ++next) {
        auto picture = decoder->decodeSync(decoderInput(one.units[next], 40 * next));
        ASSERT_TRUE(picture) << c.name << " picture " << next;
        ASSERT_TRUE(std::equal(one.reference[next].begin(), one.reference[next].end(), picture->getData()))
            << c.name << " picture " << next;
      }
    };
    decodeOne(kStep);
    const size_t held = decoderHeapInUse();
    clock.advanceMs(KZPLAT::SharedBufferList::kIdleWindowMs);
    decodeOne(kStep);
    clock.advanceMs(KZPLAT::SharedBufferList::kIdleWindowMs);
    decodeOne(kStep);
    const size_t after = decoderHeapInUse();
    const size_t picture = KZVF::packedI420Size(kW, kH);
    EXPECT_GE(int64_t(held) - int64_t(after), int64_t(5 * picture))
        << c.name << ": " << held << " bytes in use after the stream of eight references, " << after
        << " two windows later";
    decoder.reset();
    const size_t gone = decoderHeapInUse();
    EXPECT_LT(int64_t(gone) - int64_t(before), int64_t(picture))
        << c.name << ": " << before << " bytes in use before the decoder, " << gone << " after it";
  }
}

// Decodes a clip with a context of `threads` frame threads that takes its
// picture buffers from `buffers`; the pictures as packed I420. The last
// picture stays referenced in `kept`, past the context.
std::vector<Bytes> decodeIntoPictureBuffers(KZVF::AvPictureBuffers& buffers, const DecoderClip& clip, int threads,
                                            AVFrame* kept, size_t* mostHeld) {
  std::vector<Bytes> pictures;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* context = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (context == nullptr) return pictures;
  context->thread_count = threads;
  context->thread_type = FF_THREAD_FRAME;
  buffers.attach(context);
  EXPECT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  KZVF::AvPictureCopier copier;
  const auto receive = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      pictures.emplace_back(KZVF::packedI420Size(clip.width, clip.height));
      EXPECT_TRUE(copier.copy(frame, pictures.back().data()));
      *mostHeld = std::max(*mostHeld, buffers.held());
      av_frame_unref(kept);
      EXPECT_EQ(av_frame_ref(kept, frame), 0);
      av_frame_unref(frame);
    }
  };
  for (const Bytes& unit : clip.units) {
    packet->data = const_cast<uint8_t*>(unit.data());
    packet->size = int(unit.size());
    EXPECT_EQ(avcodec_send_packet(context, packet), 0);
    receive();
  }
  EXPECT_EQ(avcodec_send_packet(context, nullptr), 0);
  receive();
  avcodec_free_context(&context);
  av_frame_free(&frame);
  av_packet_free(&packet);
  return pictures;
}

// Picture buffers are taken and released on the decoder's threads: with four
// frame threads, and with two decoders on threads of their own sharing one
// owner, the pictures are ffmpeg's. A picture kept after the decoder and the
// buffers' owner are gone stays readable; its buffer goes back when it is
// let go. No picture overwrites its buffer's check word: none comes back
// reported as an overrun.
TEST_F(SoftwareDecoders, PictureBuffersServeDecoderThreads) {
  KZPLAT::LogCapture capture;
  const DecoderClip clip = encodeClip(dir, "threads", false, 320, 240, "yuv420p", 24);
  ASSERT_EQ(clip.units.size(), 24u);
  // The thread sanitizer cannot see libavcodec's own (uninstrumented)
  // hand-over of pictures between its frame threads; there the decoders'
  // own threads share the buffers.
#if defined(__SANITIZE_THREAD__)
  constexpr int kFrameThreads = 1;
#else
  constexpr int kFrameThreads = 4;
#endif
  auto buffers = std::make_unique<KZVF::AvPictureBuffers>();
  AVFrame* kept[3] = {av_frame_alloc(), av_frame_alloc(), av_frame_alloc()};
  size_t mostHeld[3] = {};
  std::vector<Bytes> pictures[3];
  pictures[0] = decodeIntoPictureBuffers(*buffers, clip, kFrameThreads, kept[0], &mostHeld[0]);
  {
    std::thread other([&] { pictures[1] = decodeIntoPictureBuffers(*buffers, clip, 1, kept[1], &mostHeld[1]); });
    pictures[2] = decodeIntoPictureBuffers(*buffers, clip, 1, kept[2], &mostHeld[2]);
    other.join();
  }
  for (int run = 0; run < 3; ++run) {
    EXPECT_GT(mostHeld[run], 0u) << run;
    ASSERT_EQ(pictures[run].size(), clip.reference.size()) << run;
    for (size_t i = 0; i < clip.reference.size(); ++i) EXPECT_EQ(pictures[run][i], clip.reference[i]) << run << ", " << i;
  }
  EXPECT_EQ(buffers->held(), 3u);  // the kept pictures'
  buffers.reset();
  KZVF::AvPictureCopier copier;
  for (AVFrame*& frame : kept) {
    Bytes last(KZVF::packedI420Size(clip.width, clip.height));
    EXPECT_TRUE(copier.copy(frame, last.data()));
    EXPECT_EQ(last, clip.reference.back());
    av_frame_free(&frame);
  }
  EXPECT_EQ(capture.count("assert at"), 0u);
}

TEST_F(SoftwareDecoders, H265ParameterSetsAndSizeChanges) {
  const DecoderClip small = encodeClip(dir, "small", true, 1280, 720, "yuv420p", 2);
  const DecoderClip large = encodeClip(dir, "large", true, 1920, 1080, "yuv420p", 2);
  ASSERT_EQ(small.units.size(), 2u);
  ASSERT_EQ(large.units.size(), 2u);

  // Parameter sets in inputs of their own: configuration waits for all three
  // and an input without a new picture delivers nothing.
  {
    KZVF::Software265Decoder decoder;
    RecordingCallback callback;
    decoder.setCallback(&callback);
    Bytes slices;
    for (const auto& u : KZVF::splitH265NalUnits(small.units[0].data(), uint32_t(small.units[0].size()))) {
      if (u.type >= 32 && u.type <= 34) {
        EXPECT_FALSE(decoder.isConfigured());
        decoder.decode(decoderInput(Bytes(u.start, u.start + u.size), 0));
      } else {
        slices.insert(slices.end(), u.start, u.start + u.size);
      }
    }
    EXPECT_TRUE(decoder.isConfigured());
    EXPECT_TRUE(callback.pictures.empty());
    decoder.decode(decoderInput(slices, 0));
    decoder.decode(decoderInput(small.units[1], 40));
    ASSERT_EQ(callback.pictures.size(), 2u);
    EXPECT_TRUE(std::equal(small.reference[1].begin(), small.reference[1].end(), callback.pictures[1]->getData()));
    EXPECT_TRUE(callback.requests.empty());
  }

  // 720p then 1080p: the new SPS resets the decoder, which reconfigures from
  // the same input and goes on at the new size.
  {
    KZVF::Software265Decoder decoder;
    KZPLAT::LogCapture capture;
    std::vector<std::shared_ptr<KZPLAT::Sample>> out;
    for (const Bytes& unit : {small.units[0], small.units[1], large.units[0], large.units[1]}) {
      out.push_back(decoder.decodeSync(decoderInput(unit, 0)));
    }
    EXPECT_EQ(capture.count("Software265Decoder: resolution changed, reset decoder"), 1u);
    ASSERT_EQ(out.size(), 4u);
    for (size_t i = 0; i < 4; ++i) ASSERT_TRUE(out[i]) << i;
    EXPECT_TRUE(std::equal(small.reference[1].begin(), small.reference[1].end(), out[1]->getData()));
    EXPECT_TRUE(std::equal(large.reference[0].begin(), large.reference[0].end(), out[2]->getData()));
    EXPECT_TRUE(std::equal(large.reference[1].begin(), large.reference[1].end(), out[3]->getData()));
    EXPECT_EQ(decoder.width(), 1920);
  }

  // Parameter sets that come again with a later key frame of the same size
  // are decoded with it and configure nothing anew.
  {
    KZVF::Software265Decoder decoder;
    KZPLAT::LogCapture capture;
    std::vector<std::shared_ptr<KZPLAT::Sample>> out;
    for (const Bytes& unit : {small.units[0], small.units[1], small.units[0]}) {
      out.push_back(decoder.decodeSync(decoderInput(unit, 0)));
    }
    EXPECT_EQ(capture.count("Software265Decoder: Configure decoder success"), 1u);
    EXPECT_EQ(capture.count("Software265Decoder: resolution changed"), 0u);
    ASSERT_TRUE(out[2]);
    EXPECT_TRUE(std::equal(small.reference[0].begin(), small.reference[0].end(), out[2]->getData()));
  }

  // Two sizes within one input restart the walk once, then wait for a key
  // frame instead of going round for ever.
  {
    KZVF::Software265Decoder decoder;
    Bytes both = small.units[0];
    both.insert(both.end(), large.units[0].begin(), large.units[0].end());
    RecordingCallback callback;
    decoder.setCallback(&callback);
    decoder.decode(decoderInput(both, 0, 0x99));
    ASSERT_EQ(callback.requests.size(), 1u);
    EXPECT_EQ(callback.requests[0], 0x99u);
  }

  // A parameter set longer than its buffer is dropped with a key-frame
  // request; the next whole key frame configures the decoder.
  {
    KZVF::Software265Decoder decoder;
    RecordingCallback callback;
    decoder.setCallback(&callback);
    Bytes longSps = {0, 0, 0, 1, 0x42, 0x01};
    longSps.resize(KZVF::Software265Decoder::kParameterSetBytes + 200, 0x5A);
    decoder.decode(decoderInput(longSps, 0, 0x42));
    EXPECT_EQ(callback.requests.size(), 1u);
    EXPECT_FALSE(decoder.isConfigured());
    decoder.decode(decoderInput(small.units[0], 0));
    EXPECT_TRUE(decoder.isConfigured());
    EXPECT_EQ(callback.pictures.size(), 1u);
  }
  EXPECT_EQ(KZVF::Software265Decoder::openDecoders(), 0);
}

}  // namespace
