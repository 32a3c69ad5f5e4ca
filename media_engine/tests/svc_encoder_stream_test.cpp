// The software H.264 encoder wrapper over the built-in encoder, checked by
// an independent decoder (ffmpeg/ffprobe): decodability, quality, temporal
// layering, rate, large key frames, odd sizes and slice sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/SvcEncoder.h"
#include "media_engine/tests/SvcEncoderTestSupport.h"

namespace KZVF {
namespace svc_stream_test {
namespace {

using KZPLAT::test::commandOutput;
using KZPLAT::test::runCommand;
using KZPLAT::test::TempDir;

// Raw packed I420 frames made by ffmpeg from a lavfi source.
std::vector<std::vector<uint8_t>> lavfiFrames(TempDir& dir, const std::string& source, uint16_t width, uint16_t height,
                                              int count, const std::string& name) {
  const std::string path = dir.file(name);
  const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + source +
                              "\" -frames:v " + std::to_string(count) + " -pix_fmt yuv420p -f rawvideo " + path +
                              " 2>&1";
  std::string errors;
  if (runCommand(command, &errors) != 0) {
    ADD_FAILURE() << "ffmpeg made no source clip: " << errors;
    return {};
  }
  const std::string raw = KZPLAT::test::readFile(path);
  // A short read is a full or failing disk, not the encoder's fault: say so.
  if (raw.size() < packedI420Size(width, height) * size_t(count)) {
    ADD_FAILURE() << "source clip " << path << " holds " << raw.size() << " bytes, short of " << count << " frames";
  }
  const size_t frameBytes = packedI420Size(width, height);
  std::vector<std::vector<uint8_t>> frames;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(raw.data());
  for (size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes) {
    frames.emplace_back(bytes + at, bytes + at + frameBytes);
  }
  return frames;
}

struct EncodedStream {
  std::vector<std::shared_ptr<KZPLAT::Sample>> frames;  // one per input frame; null when nothing came out
  uint64_t bytes = 0;
};

EncodedStream encodeFrames(SvcEncoder& encoder, const std::vector<std::vector<uint8_t>>& frames, uint16_t width,
                           uint16_t height, int forceKeyAt = -1) {
  EncodedStream stream;
  for (size_t i = 0; i < frames.size(); ++i) {
    std::shared_ptr<KZPLAT::Sample> input =
        test::rawVideoSample(KZME::kPixelFormatI420, width, height, frames[i].data(), uint32_t(frames[i].size()));
    std::shared_ptr<KZPLAT::Sample> out = encoder.encode(int(i) == forceKeyAt, input);
    if (out) stream.bytes += out->getUsedSize();
    stream.frames.push_back(std::move(out));
  }
  return stream;
}

const KZME::VideoSampleParam& videoParam(const KZPLAT::Sample& sample) {
  return *static_cast<const KZME::VideoSampleParam*>(sample.getParam());
}

// Writes the frames whose temporal layer is at most `maxLayer`.
std::string writeStream(TempDir& dir, const std::string& name, const EncodedStream& stream, uint32_t maxLayer = 2) {
  const std::string path = dir.file(name);
  std::ofstream out(path, std::ios::binary);
  for (const auto& frame : stream.frames) {
    if (!frame || videoParam(*frame).frameType > maxLayer) continue;
    out.write(reinterpret_cast<const char*>(frame->getData()), std::streamsize(frame->getUsedSize()));
  }
  return path;
}

// Frames ffprobe decodes, with the size of the stream.
struct Probe {
  int frames = -1;
  int width = 0;
  int height = 0;
};

Probe probe(const std::string& path) {
  Probe result;
  const std::string text = commandOutput("ffprobe -v error -f h264 -count_frames -select_streams v:0 "
                                         "-show_entries stream=nb_read_frames,width,height -of csv=p=0 " +
                                         path + " 2>/dev/null");
  std::sscanf(text.c_str(), "%d,%d,%d", &result.width, &result.height, &result.frames);
  return result;
}

// The lowest per-frame PSNR (all planes) of the decoded stream against the
// raw source, as ffmpeg's psnr filter reports it; `crop` trims the source
// first ("" for none). -1 when ffmpeg fails or compares nothing.
double lowestPsnr(TempDir& dir, const std::string& stream, const std::string& raw, uint16_t width, uint16_t height,
                  const std::string& crop) {
  const std::string stats = dir.file("psnr.log");
  const std::string reference = crop.empty() ? "[1:v]null[ref]" : "[1:v]crop=" + crop + "[ref]";
  const std::string command = "ffmpeg -nostdin -loglevel error -f h264 -i " + stream +
                              " -f rawvideo -pix_fmt yuv420p -s " + std::to_string(width) + "x" +
                              std::to_string(height) + " -i " + raw + " -lavfi \"" + reference +
                              ";[0:v][ref]psnr=stats_file=" + stats + "\" -f null - 2>&1";
  if (runCommand(command) != 0) return -1;
  std::istringstream lines(KZPLAT::test::readFile(stats));
  std::string line;
  double lowest = 1e9;
  int count = 0;
  while (std::getline(lines, line)) {
    const size_t at = line.find("psnr_avg:");
    if (at == std::string::npos) continue;
    const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
    lowest = std::min(lowest, value == "inf" ? 1e9 : std::atof(value.c_str()));
    ++count;
  }
  return count == 0 ? -1 : lowest;
}

TEST(SvcEncoderStreamTest, ThreeLayersDecodeThinAndKeepTheRate) {
  TempDir dir("svcenc");
  ASSERT_TRUE(dir.ok());
  const uint16_t w = 640, h = 360;
  const int count = 300;  // 10 s at 30 frames/s
  const auto frames = lavfiFrames(dir, "testsrc2=size=640x360:rate=30", w, h, count, "src.yuv");
  ASSERT_EQ(frames.size(), size_t(count));
  const VideoEncoderParameter param = test::svcTestParam(w, h, 400000, 400000, 800000);
  SvcEncoder encoder("", param);
  const EncodedStream stream = encodeFrames(encoder, frames, w, h);
  EXPECT_EQ(encoder.statics()._bitrateSkips, 0u);

  int perLayer[3] = {0, 0, 0};
  for (const auto& frame : stream.frames) {
    ASSERT_NE(frame, nullptr);
    const uint32_t layer = videoParam(*frame).frameType;
    ASSERT_LT(layer, 3u);
    ++perLayer[layer];
  }
  // 7.5, 15 and 30 frames/s up to layers 0, 1 and 2.
  EXPECT_EQ(perLayer[0], count / 4);
  EXPECT_EQ(perLayer[0] + perLayer[1], count / 2);
  EXPECT_EQ(perLayer[2], count / 2);

  const double seconds = count / 30.0;
  const double rate = double(stream.bytes) * 8 / seconds;
  EXPECT_NEAR(rate, double(param.totalBitRate()), 0.2 * double(param.totalBitRate()));

  const std::string all = writeStream(dir, "all.h264", stream);
  const Probe whole = probe(all);
  EXPECT_EQ(whole.frames, count);
  EXPECT_EQ(whole.width, w);
  EXPECT_EQ(whole.height, h);
  EXPECT_GT(lowestPsnr(dir, all, dir.file("src.yuv"), w, h, ""), 30.0);

  // Without layer 2 the rest still decodes, at half the rate.
  const std::string thin = writeStream(dir, "thin.h264", stream, 1);
  EXPECT_EQ(probe(thin).frames, count / 2);
  EXPECT_EQ(commandOutput("ffmpeg -nostdin -v error -f h264 -i " + thin + " -f null - 2>&1"), "");
}

// A busy 1080p key frame at a high rate: it comes out whole and decodes, yet
// stays within 300 ms of the channel, so that it does not queue seconds of
// video behind it.
TEST(SvcEncoderStreamTest, LargeKeyFrameComesOutWholeWithinTheChannel) {
  TempDir dir("svcenc");
  ASSERT_TRUE(dir.ok());
  const uint16_t w = 1920, h = 1080;
  const auto frames = lavfiFrames(dir, "testsrc2=size=1920x1080:rate=30,noise=alls=20:allf=t", w, h, 1, "src.yuv");
  ASSERT_EQ(frames.size(), 1u);
  VideoEncoderParameter param = test::svcTestParam(w, h, 8000000, 0, 0);
  param.enableHighQualityVbr = true;
  SvcEncoder encoder("", param);
  const EncodedStream stream = encodeFrames(encoder, frames, w, h);
  ASSERT_NE(stream.frames[0], nullptr);
  EXPECT_EQ(videoParam(*stream.frames[0]).isKeyFrame, 1);
  EXPECT_GT(stream.bytes, uint64_t(100000));
  EXPECT_LE(double(stream.bytes) * 8, 0.3 * double(param.totalBitRate()));
  const std::string path = writeStream(dir, "key.h264", stream);
  const Probe decoded = probe(path);
  EXPECT_EQ(decoded.frames, 1);
  EXPECT_EQ(decoded.width, w);
  EXPECT_GT(lowestPsnr(dir, path, dir.file("src.yuv"), w, h, ""), 25.0);
}

TEST(SvcEncoderStreamTest, OddSizeDecodesWithItsChromaInPlace) {
  TempDir dir("svcenc");
  ASSERT_TRUE(dir.ok());
  const uint16_t w = 641, h = 361;
  // lavfi's sources make even sizes only: crop in RGB, then to I420.
  const auto frames =
      lavfiFrames(dir, "testsrc2=size=642x362:rate=30,format=rgb24,crop=641:361:0:0", w, h, 3, "src.yuv");
  ASSERT_EQ(frames.size(), 3u);
  SvcEncoder encoder("", test::svcTestParam(w, h, 1500000, 0, 0));
  const EncodedStream stream = encodeFrames(encoder, frames, w, h);
  const std::string path = writeStream(dir, "odd.h264", stream);
  const Probe decoded = probe(path);
  EXPECT_EQ(decoded.frames, 3);
  EXPECT_EQ(decoded.width, 640);
  EXPECT_EQ(decoded.height, 360);
  // A skewed chroma plane falls far below this.
  EXPECT_GT(lowestPsnr(dir, path, dir.file("src.yuv"), w, h, "640:360:0:0"), 30.0);
}

TEST(SvcEncoderStreamTest, SingleNalModeKeepsSlicesWithinTheLimit) {
  TempDir dir("svcenc");
  ASSERT_TRUE(dir.ok());
  const uint16_t w = 640, h = 360;
  const auto frames = lavfiFrames(dir, "testsrc2=size=640x360:rate=30,noise=alls=60:allf=t", w, h, 4, "src.yuv");
  ASSERT_EQ(frames.size(), 4u);
  VideoEncoderParameter param = test::svcTestParam(w, h, 14000000, 0, 0);
  param.videoPackMode = 0;
  SvcEncoder encoder("", param);
  const EncodedStream stream = encodeFrames(encoder, frames, w, h);
  int32_t largest = 0;
  size_t slices = 0;
  int produced = 0;
  for (const auto& frame : stream.frames) {
    if (!frame) continue;
    ++produced;
    for (const NalUnit& unit : splitH264NalPayloads(frame->getData(), frame->getUsedSize())) {
      if (unit.type == 1 || unit.type == 5) ++slices;
      largest = std::max(largest, unit.size);
    }
  }
  EXPECT_GE(produced, 2);
  EXPECT_GT(slices, size_t(produced) * 50);
  EXPECT_LE(largest, SvcEncoder::kSingleNalSliceBytes);
  EXPECT_EQ(probe(writeStream(dir, "slices.h264", stream)).frames, produced);
}

// The encoder's key frame comes at the frame after the request, with or
// without an intra period. (Under one it was dropped with a log line.)
TEST(SvcEncoderStreamTest, KeyFrameRequestGivesAnIdrWhateverTheIntraPeriod) {
  TempDir dir("svcenc");
  ASSERT_TRUE(dir.ok());
  const uint16_t w = 160, h = 96;
  const auto frames = lavfiFrames(dir, "testsrc2=size=160x96:rate=30", w, h, 8, "src.yuv");
  ASSERT_EQ(frames.size(), 8u);
  for (int32_t intraPeriod : {0, 30}) {
    SCOPED_TRACE(intraPeriod);
    VideoEncoderParameter param = test::svcTestParam(w, h, 300000, 0, 0);
    param.intraPeriod = intraPeriod;
    SvcEncoder encoder("", param);
    KZPLAT::LogCapture log;
    const EncodedStream stream = encodeFrames(encoder, frames, w, h, 5);
    ASSERT_NE(stream.frames[5], nullptr);
    EXPECT_EQ(videoParam(*stream.frames[5]).isKeyFrame, 1);
    EXPECT_TRUE(log.contains("SvcEncoder: request IDR"));
    EXPECT_EQ(probe(writeStream(dir, "idr.h264", stream)).frames, 8);
  }
}

TEST(SvcEncoderStreamTest, PictureBelowOneMacroblockIsRefusedAtOpen) {
  const int before = SvcEncoder::openEncoderCount();
  KZPLAT::LogCapture log;
  SvcEncoder encoder("", test::svcTestParam(8, 64, 300000, 0, 0));
  EXPECT_TRUE(log.contains("SvcEncoder: open encoder failed"));
  EXPECT_EQ(SvcEncoder::openEncoderCount(), before);
}

}  // namespace
}  // namespace svc_stream_test
}  // namespace KZVF
