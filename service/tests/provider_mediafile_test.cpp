/*
 * Checks the provider's answer about a media file against what ffprobe reports for the same file.
 * A set of fixtures, from plain audio to a truncated file and junk, is probed both ways, and
 * state, width and height must agree. The provider uses the real demultiplexer, while its other
 * components are recording ones. A path that doesn't exist is checked separately against fixed
 * zeros.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "service/tests/MediaFileTestSupport.h"
#include "service/tests/ProviderTestSupport.h"

namespace KZSERVICE {
namespace {

using providertest::CallLog;
using providertest::RecordingListener;

// The recording doubles, but the real media-file source.
class ProvRealMediaFileComponents : public providertest::RecordingComponents {
 public:
  using RecordingComponents::RecordingComponents;
  std::unique_ptr<MediaFileDemultiplexer> makeMediaFileDemultiplexer(
      MediaFileDemultiplexerObserver* observer) override {
    return KZServiceComponents::makeMediaFileDemultiplexer(observer);
  }
};

// What ffprobe sees: {state, width, height}, a still picture (MJPEG cover)
// not counting as video; nothing for a file it cannot read.
MediaFileState provProbeWithFfprobe(const std::string& path) {
  std::string out;
  MediaFileState state;
  // A failing exit code returns the untouched default state, which is then what the provider must
  // report too. The path is quoted, so it may contain spaces.
  if (KZPLAT::test::runCommand("ffprobe -v error -show_entries stream=codec_type,codec_name,width,height -of csv=p=0 '" +
                                   path + "'",
                               &out) != 0) {
    return state;
  }
  std::istringstream lines(out);
  std::string line;
  bool audio = false, video = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type, width, height;
    // ffprobe prints fields in its own order, not the requested one, so the codec name comes
    // before the type, as in "h264,video,640,360". An audio line has no size; width and height
    // then stay empty and are not converted.
    std::getline(fields, name, ',');
    std::getline(fields, type, ',');
    std::getline(fields, width, ',');
    std::getline(fields, height, ',');
    if (type == "audio") audio = true;
    // The first real video stream decides the size; later ones are ignored.
    if (type == "video" && name != "mjpeg" && !video) {
      video = true;
      state.width = std::stoi(width);
      state.height = std::stoi(height);
    }
  }
  // Bit 1 stands for audio and bit 2 for video, so a file with both gives 3 and a song with an
  // MJPEG cover gives 1.
  state.state = (audio ? 1 : 0) | (video ? 2 : 0);
  return state;
}

TEST(ProviderMediaFileTest, FileStateMatchesFfprobe) {
  if (!mediafiletest::mediaFileHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg and ffprobe are needed");
  providertest::resetProviderProcessState();
  // Installed before the provider is built, so that it already answers true for engine steps taken
  // during construction.
  KZME::EngineConfig::setEngineStepHookForTest([](KZME::EngineConfig::EngineStep, bool) { return true; });
  CallLog log;
  ProvRealMediaFileComponents components(&log);
  RecordingListener listener(&log);
  KZServiceConfig config;
  config.sysType = 10;
  config.noLogFile = true;
  config.enableNetworkMonitor = false;
  {
    // The inner scope ends the provider's life before the process state is reset below.
    KZServiceProvider provider(config, &listener, &components);
    for (const char* name : {"audio.m4a", "video.mkv", "av.mp4", "cover.mp3", "truncated.mp4", "junk.bin"}) {
      const std::string path = mediafiletest::mediaFileFixture(name);
      ASSERT_FALSE(path.empty()) << name;
      const MediaFileState expected = provProbeWithFfprobe(path);
      const MediaFileState got = provider.getMediaFileState(mediafiletest::mediaFileWide(path));
      EXPECT_EQ(got.state, expected.state) << name;
      EXPECT_EQ(got.width, expected.width) << name;
      EXPECT_EQ(got.height, expected.height) << name;
    }
    const MediaFileState missing = provider.getMediaFileState(L"/nonexistent/provtest.mp4");
    EXPECT_EQ(missing.state, 0);
    EXPECT_EQ(missing.width, 0);
  }
  providertest::resetProviderProcessState();
}

}  // namespace
}  // namespace KZSERVICE
