/*
 * Tests a media file source that decodes a file or URL and hands its pictures and samples to
 * recording sinks, while an observer records events and start and stop calls. Local inputs run on
 * a manual clock: a test advances the time, then settleForTest lets the source's queue finish what
 * is due, so pacing can be checked to the millisecond. Network inputs run in real time against
 * loopback servers and wait for events instead. Expected pictures, sizes and durations come from
 * the ffmpeg and ffprobe tools, not from the source.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "service/src/conference/MediaFileDemultiplexerImpl.h"
#include "service/tests/MediaFileTestSupport.h"

namespace KZSERVICE {
namespace {

using KZPLAT::test::commandOutput;
using KZPLAT::test::waitUntil;
using mediafiletest::mediaFileFfmpeg;
using mediafiletest::mediaFileFixture;
using mediafiletest::mediaFileWide;
using mediafiletest::RecordedEvent;
using mediafiletest::RecordedPicture;
using mediafiletest::RecordingAudioSink;
using mediafiletest::RecordingObserver;
using mediafiletest::RecordingVideoSink;
using Demux = MediaFileDemultiplexerImpl;

// The format named whenever a test pulls audio: 48 kHz, one channel, 16 bits. A sample is
// therefore two bytes, and 10 ms are 480 samples.
const PCMFormat kMediaFileTestPcm = {PCM_FORMAT_PCM, 48000, 1, 0x4, 16, 16};

// ffmpeg's hash of every picture of the input's video, in order.
std::vector<std::string> mediaFileFfmpegHashes(const std::string& path) {
  // Passthrough keeps ffmpeg from repeating or dropping pictures to even out the frame rate, so
  // there is one hash for each decoded picture and the list can be compared by index.
  std::istringstream lines(commandOutput("ffmpeg -nostdin -loglevel error -i " + path +
                                         " -map 0:v -fps_mode passthrough -pix_fmt yuv420p -f framemd5 - 2>/dev/null"));
  std::vector<std::string> hashes;
  std::string line;
  while (std::getline(lines, line)) {
    // Lines starting with # are the framemd5 header and carry no hash.
    if (line.empty() || line[0] == '#') continue;
    // The hash is the last field of the line, so everything up to the last space is cut away.
    hashes.push_back(line.substr(line.rfind(' ') + 1));
  }
  return hashes;
}

// The index counts samples, not bytes, and must lie below bytes.size() / 2. The copy through
// memcpy avoids reading an int16_t from a string buffer that need not be aligned for it.
int16_t mediaFileSample(const std::string& bytes, size_t index) {
  int16_t value;
  memcpy(&value, bytes.data() + index * 2, 2);
  return value;
}

// RMS of the 16-bit samples, the first and last 4096 left out (filter edges).
double mediaFileRms(const std::string& bytes) {
  const size_t count = bytes.size() / 2;
  double sum = 0;
  size_t used = 0;
  // The bound is written as a sum because count - 4096 would wrap around for a short input. 10000
  // samples use indexes 4096 to 5903, which is 1808 of them; with 8192 or fewer none is used and
  // the result is 0.
  for (size_t i = 4096; i + 4096 < count; ++i, ++used) sum += std::pow(mediaFileSample(bytes, i), 2);
  return used ? std::sqrt(sum / used) : 0;
}

// Holds the clock and the recorders that the sources of a test share. Sources are locals of the
// test bodies, so they are gone before the sinks and the observer they point to. The recorders
// keep adding up over several sources in one test unless they are cleared, which is why many
// checks compare with a count taken before.
class MediaFileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mediafiletest::mediaFileHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg missing");
  }

  // The source gets plain pointers to the fixture's members and must not outlive the fixture.
  std::unique_ptr<Demux> makeSource() {
    MediaFileEndpoints endpoints;
    endpoints.videoSink = &video;
    endpoints.audioSink = &audio;
    endpoints.renderSource = &render;
    return std::make_unique<Demux>(&observer, endpoints);
  }

  // Prepares the path and waits for the answer; the event's code.
  int32_t prepare(Demux& source, const std::string& path, float volume = 1.0f) {
    EXPECT_FALSE(path.empty());
    source.prepare(mediaFileWide(path), volume);
    // The answer arrives through the source's queue; without settling, the last event could still
    // be one from before this call.
    source.settleForTest();
    const std::vector<RecordedEvent> events = observer.events();
    // The last event is taken as the answer to this prepare; -1 means that nothing was reported at
    // all.
    return events.empty() ? -1 : events.back().code;
  }

  // Plays from the current point to the end, far faster than real time.
  void playToEnd(Demux& source) {
    source.start();
    // Settling first lets the start take effect at the present time, before the clock jumps by
    // 1000 seconds and makes the remaining steps due.
    source.settleForTest();
    clock.advanceMs(1000000);
    source.settleForTest();
  }

  // Lists the reported positions in order, counting from the observer's last clear.
  std::vector<int32_t> positions() {
    std::vector<int32_t> result;
    for (const RecordedEvent& event : observer.events()) {
      if (event.code == kMediaFileEventPosition) result.push_back(event.info.positionMs);
    }
    return result;
  }

  // Installed before any queue starts, gone after they stopped.
  KZPLAT::ManualClock clock;
  RecordingObserver observer;
  RecordingVideoSink video;
  RecordingAudioSink audio;
  KZME::AudioRenderSourceImp render{2};
};

// --- Probing and preparing -------------------------------------------------------

struct ProbedStreams {
  // Stays false when ffprobe fails or its output cannot be used; the other fields then keep their
  // defaults and say nothing about the input.
  bool ok = false;
  bool hasAudio = false;
  bool hasVideo = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t durationMs = 0;
};

// What ffprobe says of the input, a cover picture not counted as video.
ProbedStreams mediaFileProbe(const std::string& path) {
  ProbedStreams probed;
  std::string json;
  if (KZPLAT::test::runCommand("ffprobe -v error -show_streams -show_format -of json " + path + " 2>/dev/null",
                               &json) != 0) {
    return probed;
  }
  rapidjson::Document document;
  document.Parse(json.c_str());
  if (document.HasParseError() || !document.HasMember("streams")) return probed;
  probed.ok = true;
  for (const auto& stream : document["streams"].GetArray()) {
    const std::string type = stream["codec_type"].GetString();
    const std::string codec = stream.HasMember("codec_name") ? stream["codec_name"].GetString() : "";
    // A cover picture in an audio file shows up as a video stream with the mjpeg codec. Leaving it
    // out is what makes cover.mp3 an input with audio only.
    if (type == "video" && codec != "mjpeg") {
      probed.hasVideo = true;
      probed.width = stream["width"].GetInt();
      probed.height = stream["height"].GetInt();
    }
    if (type == "audio") probed.hasAudio = true;
  }
  if (document.HasMember("format") && document["format"].HasMember("duration")) {
    // ffprobe writes the duration as text in seconds. Rounding instead of cutting turns "1.9996"
    // into 2000 ms, not 1999.
    probed.durationMs = static_cast<int32_t>(std::lround(atof(document["format"]["duration"].GetString()) * 1000));
  }
  return probed;
}

TEST_F(MediaFileSourceTest, MediaInfoAgreesWithFfprobe) {
  auto source = makeSource();
  for (const char* name : {"av.mp4", "video.mkv", "audio.m4a", "cover.mp3", "truncated.mp4", "junk.bin", "none"}) {
    SCOPED_TRACE(name);
    const std::string path = mediaFileFixture(name);
    ASSERT_FALSE(path.empty());
    const ProbedStreams expected = mediaFileProbe(path);
    // The flags start as the opposite of what is expected, so a probe that returns true without
    // writing them fails the test.
    bool hasAudio = !expected.hasAudio;
    bool hasVideo = !expected.hasVideo;
    int32_t width = -1;
    int32_t height = -1;
    // For inputs that ffprobe rejects, only the matching failure is checked; the out parameters
    // are not looked at.
    EXPECT_EQ(expected.ok, source->getMediaInfo(mediaFileWide(path), &hasAudio, &hasVideo, &width, &height));
    if (!expected.ok) continue;
    EXPECT_EQ(expected.hasAudio, hasAudio);
    EXPECT_EQ(expected.hasVideo, hasVideo);
    // Without video the size must be left untouched, so the -1 from above has to survive.
    EXPECT_EQ(expected.hasVideo ? expected.width : -1, width);
    EXPECT_EQ(expected.hasVideo ? expected.height : -1, height);
    // Absent out parameters are skipped.
    EXPECT_TRUE(source->getMediaInfo(mediaFileWide(path), nullptr, nullptr, nullptr, nullptr));
  }
  // The probe never touched the source.
  EXPECT_TRUE(observer.events().empty());
  EXPECT_EQ(Demux::kIdle, source->stateForTest());
}

// Compares the event of a successful prepare with ffprobe's view of the same file. The aspect
// ratio is given by hand, as the reduced fraction: the 320 by 240 pictures of av.mp4 give 4 to 3,
// and inputs without video give 0 to 0.
TEST_F(MediaFileSourceTest, PrepareReportsTheInput) {
  struct Case {
    const char* name;
    int32_t aspectNum;
    int32_t aspectDen;
  };
  for (const Case& c :
       {Case{"av.mp4", 4, 3}, Case{"video.mkv", 1, 1}, Case{"audio.m4a", 0, 0}, Case{"cover.mp3", 0, 0}}) {
    SCOPED_TRACE(c.name);
    observer.clear();
    auto source = makeSource();
    const std::string path = mediaFileFixture(c.name);
    ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, path));
    const ProbedStreams expected = mediaFileProbe(path);
    const MediaFileEventInfo info = observer.events().back().info;
    // One millisecond of slack allows for the two sides rounding the duration differently.
    EXPECT_NEAR(expected.durationMs, info.durationMs, 1);
    EXPECT_EQ(expected.hasVideo, info.hasVideo);
    EXPECT_EQ(expected.hasAudio, info.hasAudio);
    EXPECT_EQ(expected.width, info.width);
    EXPECT_EQ(expected.height, info.height);
    EXPECT_EQ(c.aspectNum, info.aspectNum);
    EXPECT_EQ(c.aspectDen, info.aspectDen);
    EXPECT_EQ(0, info.code);
    EXPECT_EQ(Demux::kPrepared, source->stateForTest());
  }
}

TEST_F(MediaFileSourceTest, FailuresBeforePlayingLeaveItIdle) {
  auto source = makeSource();
  // Start before any prepare.
  source->start();
  ASSERT_EQ(Demux::kIdle, source->stateForTest());
  // Inputs that do not prepare: no media, no file, an empty path.
  for (const std::string& path : {mediaFileFixture("junk.bin"), mediaFileFixture("none"), std::string()}) {
    source->prepare(mediaFileWide(path), 1.0f);
    EXPECT_EQ(Demux::kIdle, source->stateForTest());
  }
  // A failed prepare after a good one closes the good input.
  ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, mediaFileFixture("video.mkv")));
  source->prepare(mediaFileWide(mediaFileFixture("junk.bin")), 1.0f);
  source->start();
  EXPECT_EQ(Demux::kIdle, source->stateForTest());
  const std::vector<RecordedEvent> events = observer.events();
  // The seven events are the early start, the three bad inputs, the one good prepare at index 4,
  // the failed prepare after it and the last start. The loop below therefore leaves out index 4.
  ASSERT_EQ(7u, events.size());
  for (size_t i : {0, 1, 2, 3, 5, 6}) {
    EXPECT_EQ(kMediaFileEventError, events[i].code) << i;
    EXPECT_EQ(kMediaFileErrorPrepare, events[i].info.code) << i;
  }
  EXPECT_EQ(0u, video.count());
  // No sharing may have been announced, as none of the starts got as far as playing.
  EXPECT_TRUE(observer.calls().empty());
}

// --- Delivery --------------------------------------------------------------------

TEST_F(MediaFileSourceTest, PlaysEveryFrameToTheEndThenAgainFromTheStart) {
  const std::string path = mediaFileFixture("av.mp4");
  const std::vector<std::string> expected = mediaFileFfmpegHashes(path);
  // Guards the comparison below: if the ffmpeg command failed, the hash list would be empty. The
  // ffprobe count that follows confirms the 50 independently.
  ASSERT_EQ(50u, expected.size());
  ASSERT_EQ("50", commandOutput("ffprobe -v error -select_streams v -count_frames -show_entries "
                                "stream=nb_read_frames -of csv=p=0 " +
                                path)
                      .substr(0, 2));
  auto source = makeSource();
  ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, path));
  playToEnd(*source);

  const std::vector<RecordedPicture> pictures = video.pictures();
  std::vector<std::string> hashes;
  for (const RecordedPicture& picture : pictures) {
    hashes.push_back(picture.md5);
    EXPECT_EQ("media_file", picture.sourceId);
    EXPECT_EQ(6, picture.format);
    EXPECT_EQ(320, picture.width);
    EXPECT_EQ(240, picture.height);
    EXPECT_TRUE(picture.layoutOk);
  }
  // Comparing the full lists covers content, order and number at once, so a dropped, repeated or
  // swapped picture fails here.
  EXPECT_EQ(expected, hashes);
  EXPECT_EQ(1, video.resets());

  // Two seconds of 48 kHz mono, within one decoded frame.
  const std::string bytes = audio.bytes();
  EXPECT_TRUE(audio.formatOk());
  // Two seconds are 96000 samples. The slack is one decoded frame of 1024 samples brought from
  // 44.1 to 48 kHz, about 1115 samples.
  EXPECT_NEAR(2.0 * 48000, bytes.size() / 2.0, 1024 * 48000 / 44100.0);
  // The FIFO that local playback pulls holds the same audio.
  std::vector<int16_t> pulled(bytes.size() / 2);
  // The parameter is a float pointer, but the format asks for 16-bit samples, so the buffer is
  // filled and read as int16_t. The size is in bytes, twice the number of samples.
  ASSERT_TRUE(source->onGetData(Demux::kAudioSourceId, reinterpret_cast<float*>(pulled.data()),
                                static_cast<uint32_t>(bytes.size()), kMediaFileTestPcm));
  int maxDifference = 0;
  for (size_t i = 0; i < pulled.size(); ++i) {
    maxDifference = std::max(maxDifference, std::abs(pulled[i] - mediaFileSample(bytes, i)));
  }
  // The two copies may differ by one step in a sample, no more.
  EXPECT_LE(maxDifference, 1);

  // codes() leaves out the position reports; they are seen only through events(), which is why the
  // next checks go there.
  EXPECT_EQ((std::vector<int32_t>{kMediaFileEventPrepared, kMediaFileEventStarted, kMediaFileEventStopped}),
            observer.codes());
  const std::vector<RecordedEvent> events = observer.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(kMediaFileEventPosition, events[events.size() - 2].code);
  // The end of the file is reported as a position before the stopped event, so a progress display
  // reaches the full 2000 ms.
  EXPECT_EQ(2000, events[events.size() - 2].info.positionMs);
  EXPECT_EQ((std::vector<std::string>{"start av", "stop av"}), observer.calls());
  EXPECT_EQ(Demux::kPrepared, source->stateForTest());

  // The audio handler went with the end; a new start plays from the start.
  float probe[480];
  EXPECT_FALSE(render.getData(Demux::kAudioSourceId, probe, sizeof probe, kMediaFileTestPcm));
  observer.clear();
  source->start();
  source->settleForTest();
  // Pictures are 40 ms apart, 50 in two seconds. Even with video going 60 ms behind audio, 100 ms
  // are enough for the first two.
  clock.advanceMs(100);
  source->settleForTest();
  source->stop();
  source->settleForTest();
  // The sink still holds the 50 pictures of the first run, so the second run begins at index 50.
  ASSERT_GT(video.pictures().size(), 51u);
  EXPECT_EQ(expected[0], video.pictures()[50].md5);
  EXPECT_EQ(expected[1], video.pictures()[51].md5);
  EXPECT_EQ((std::vector<int32_t>{kMediaFileEventStarted, kMediaFileEventStopped}), observer.codes());
  // The observer was cleared before this run, which covered only about 100 ms. The 2000 therefore
  // comes from the stop itself, which reports the full duration as the last position.
  EXPECT_EQ(2000, positions().back());
}

TEST_F(MediaFileSourceTest, SingleStreamInputs) {
  {
    auto source = makeSource();
    const std::string path = mediaFileFixture("video.mkv");
    ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, path));
    source->adjustVolume(0.5f);  // no audio: nothing to adjust
    playToEnd(*source);
    EXPECT_EQ(mediaFileFfmpegHashes(path).size(), video.count());
    EXPECT_TRUE(audio.bytes().empty());
    // The call text has one place for audio and one for video; a dash marks the stream that the
    // input lacks.
    EXPECT_EQ((std::vector<std::string>{"start -v", "stop -v"}), observer.calls());
  }
  observer.clear();
  const size_t videoBefore = video.count();
  for (const char* name : {"audio.m4a", "cover.mp3"}) {
    SCOPED_TRACE(name);
    // The audio sink is shared by both inputs, so each one is measured by what it adds.
    const size_t before = audio.bytes().size();
    auto source = makeSource();
    ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, mediaFileFixture(name)));
    playToEnd(*source);
    EXPECT_EQ(videoBefore, video.count());
    // Each input lasts one second. The slack is 1152 samples at 44.1 kHz, the length of an MP3
    // frame, which is about 1254 samples at 48 kHz.
    EXPECT_NEAR(48000, (audio.bytes().size() - before) / 2.0, 1152 * 48000 / 44100.0);
  }
  EXPECT_EQ((std::vector<std::string>{"start a-", "stop a-", "start a-", "stop a-"}), observer.calls());
}

// Plays the file once at full volume for a reference level, then compares the level of each case
// with it, so the test does not depend on how loud the fixture is.
TEST_F(MediaFileSourceTest, VolumeScalesTheSamples) {
  struct Case {
    float prepared;
    std::vector<float> adjusted;
    double ratio;
  };
  // The adjustments are applied in order before playing. In the last case 0.25 followed by 1.0
  // must give full level again: a new volume replaces the old one and is not multiplied with it.
  const Case cases[] = {
      {0.5f, {}, 0.5},
      {1.0f, {0.5f}, 0.5},
      {0.5f, {1.5f, -0.1f}, 0.5},  // out of range: ignored
      {1.0f, {0.25f, 1.0f}, 1.0},
  };
  const std::string path = mediaFileFixture("audio.m4a");
  double reference = 0;
  {
    auto source = makeSource();
    ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, path));
    playToEnd(*source);
    reference = mediaFileRms(audio.bytes());
    // Near silence would make the ratios below meaningless, so the reference must be clearly
    // audible.
    ASSERT_GT(reference, 1000);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prepared);
    // A sink of its own keeps the samples of earlier cases out of this case's level.
    RecordingAudioSink fresh;
    MediaFileEndpoints endpoints{&video, &fresh, &render};
    Demux source(&observer, endpoints);
    ASSERT_EQ(kMediaFileEventPrepared, prepare(source, path, c.prepared));
    for (float volume : c.adjusted) source.adjustVolume(volume);
    playToEnd(source);
    // The slack is one percent of the expected ratio, for example 0.495 to 0.505 for half volume.
    EXPECT_NEAR(c.ratio, mediaFileRms(fresh.bytes()) / reference, 0.01 * c.ratio);
  }
}

// --- Pacing ----------------------------------------------------------------------

TEST_F(MediaFileSourceTest, VideoGoesSixtyMsBehindAudio) {
  auto source = makeSource();
  ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, mediaFileFixture("equal.mkv")));
  source->start();
  source->settleForTest();
  // Both streams start at 0: audio goes first, the picture 60 ms later.
  EXPECT_EQ(0u, video.count());
  // Stopping at 59 ms and then adding 1 ms pins the limit from both sides: a picture sent early
  // fails the first check, one sent late the second.
  clock.advanceMs(59);
  source->settleForTest();
  EXPECT_EQ(0u, video.count());
  clock.advanceMs(1);
  source->settleForTest();
  EXPECT_EQ(1u, video.count());
  // The first 60 ms of audio were held back and went out together.
  EXPECT_GE(audio.bytes().size(), 2u * 2880);
}

TEST_F(MediaFileSourceTest, AGapOverASecondIsCrossedInTenMsSteps) {
  auto source = makeSource();
  ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, mediaFileFixture("jump.mkv")));
  source->start();
  source->settleForTest();
  // The first picture goes out at the start and four more follow at steps of 40 ms, so after 160
  // ms five are out.
  for (int i = 0; i < 4; ++i) {
    clock.advanceMs(40);
    source->settleForTest();
  }
  ASSERT_EQ(5u, video.count());
  // The sixth picture lies 2 s later in media time: it comes after 10 ms, and
  // the ones after it every 10 ms until the wait is below a second.
  for (size_t expected : {5u, 6u, 7u}) {
    clock.advanceMs(9);
    source->settleForTest();
    EXPECT_EQ(expected, video.count());
    clock.advanceMs(1);
    source->settleForTest();
    EXPECT_EQ(expected + 1, video.count());
  }
}

TEST_F(MediaFileSourceTest, TimestampsGoingBackTakeANewReferenceAfterTwentyMs) {
  // Two transport streams end to end, the second one's times before the first.
  KZPLAT::test::TempDir dir("mediafile-back");
  // With -bf 0 the pictures are stored in display order, so the only step back in time is the one
  // where the two parts meet.
  const std::string part = "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v 5 -c:v libx264 -bf 0 -pix_fmt yuv420p ";
  ASSERT_TRUE(mediaFileFfmpeg(part + "-output_ts_offset 10 " + dir.file("a.ts")));
  ASSERT_TRUE(mediaFileFfmpeg(part + dir.file("b.ts")));
  const std::string path = dir.file("back.ts");
  // Transport streams can be joined byte by byte; the player sees one file whose times fall from
  // about 10 s back to the start of the second part.
  ASSERT_EQ(0, KZPLAT::test::runCommand("cat " + dir.file("a.ts") + " " + dir.file("b.ts") + " > " + path));
  auto source = makeSource();
  ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, path));
  source->start();
  source->settleForTest();
  for (int i = 0; i < 4; ++i) {
    clock.advanceMs(40);
    source->settleForTest();
  }
  ASSERT_EQ(5u, video.count());
  // The sixth picture is the first of the second part. Its time lies far in the past, yet it waits
  // 20 ms instead of going out at once.
  clock.advanceMs(19);
  source->settleForTest();
  EXPECT_EQ(5u, video.count());
  clock.advanceMs(1);
  source->settleForTest();
  EXPECT_EQ(6u, video.count());
  // Paced again from the new reference point, taken when the step before
  // chose the 20 ms wait: the next picture is due 40 ms after it.
  for (size_t count : {7u, 8u}) {
    // The reference dates from 20 ms before the sixth picture, so the seventh is due only 20 ms
    // after that one, at 19 + 1. From then on the distance is the usual 40 ms, at 39 + 1.
    clock.advanceMs(count == 7 ? 19 : 39);
    source->settleForTest();
    EXPECT_EQ(count - 1, video.count());
    clock.advanceMs(1);
    source->settleForTest();
    EXPECT_EQ(count, video.count());
  }
}

// Walks through pause, resume, a quick pause and start, and release. While paused the source keeps
// sending one picture every 500 ms; after a start neither that repetition nor the old pacing may
// go on beside the new chain.
TEST_F(MediaFileSourceTest, PauseResendsTheKeptPictureAndStartResumes) {
  const std::string path = mediaFileFixture("video.mkv");
  const std::vector<std::string> expected = mediaFileFfmpegHashes(path);
  auto source = makeSource();
  ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, path));
  source->start();
  source->settleForTest();
  clock.advanceMs(40);
  source->settleForTest();
  ASSERT_EQ(2u, video.count());
  source->pause();
  EXPECT_EQ(Demux::kPaused, source->stateForTest());
  for (size_t count : {3u, 4u}) {
    clock.advanceMs(499);
    source->settleForTest();
    EXPECT_EQ(count - 1, video.count());
    clock.advanceMs(1);
    source->settleForTest();
    EXPECT_EQ(count, video.count());
  }
  // The kept picture is the one the paused step had made ready.
  std::vector<RecordedPicture> pictures = video.pictures();
  // Pictures 0 and 1 had been sent before the pause, so picture 2 was the one in waiting, and both
  // repeats show it.
  EXPECT_EQ(expected[2], pictures[2].md5);
  EXPECT_EQ(expected[2], pictures[3].md5);

  // Start drops the two pending frames and goes on with the next one, on a
  // single chain.
  source->start();
  source->settleForTest();
  ASSERT_EQ(5u, video.count());
  // Picture 2 was shown only as the repeat and is not sent again, so the fifth entry is picture 3.
  EXPECT_EQ(expected[3], video.pictures()[4].md5);
  clock.advanceMs(20);
  source->pause();
  source->start();  // the step due in 20 ms belongs to the ended chain
  source->settleForTest();
  // The start sends a picture at once, so the count rises without any time passing.
  EXPECT_EQ(6u, video.count());
  clock.advanceMs(20);
  source->settleForTest();
  // This is the moment the old chain's step would have fired; a seventh picture here would mean
  // that two chains are running.
  EXPECT_EQ(6u, video.count());
  clock.advanceMs(20);
  source->settleForTest();
  EXPECT_EQ(7u, video.count());
  // No keep-alive of the pause is left.
  clock.advanceMs(500 - 40);
  // 500 ms have now passed since the last pause, in parts of 20, 20 and 460, so a repetition left
  // over from it would have fired.
  source->settleForTest();
  pictures = video.pictures();
  // A leftover repeat would show as the same picture twice in a row, so neighbours must differ.
  // The check starts at index 5, after the intended repeats.
  for (size_t i = 5; i + 1 < pictures.size(); ++i) EXPECT_NE(pictures[i].md5, pictures[i + 1].md5) << i;
  EXPECT_EQ((std::vector<int32_t>{kMediaFileEventPrepared, kMediaFileEventStarted, kMediaFileEventPaused,
                                  kMediaFileEventStarted, kMediaFileEventPaused, kMediaFileEventStarted}),
            observer.codes());

  // Release while playing: a stop, then the input is closed.
  observer.clear();
  source->release();
  EXPECT_EQ(Demux::kIdle, source->stateForTest());
  EXPECT_EQ((std::vector<int32_t>{kMediaFileEventStopped}), observer.codes());
  EXPECT_EQ((std::vector<std::string>{"stop -v"}), observer.calls());
  // The release closed the input, so a start now fails just as it does before any prepare.
  source->start();
  EXPECT_EQ(Demux::kIdle, source->stateForTest());
  EXPECT_EQ(kMediaFileEventError, observer.events().back().code);
}

// A new input while one plays ends the sharing of the old one without its
// stop events; its chain and its audio handler end with it.
TEST_F(MediaFileSourceTest, PrepareWhilePlayingEndsTheSharingFirst) {
  const std::string next = mediaFileFixture("video.mkv");
  const std::vector<std::string> expected = mediaFileFfmpegHashes(next);
  auto source = makeSource();
  ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, mediaFileFixture("av.mp4")));
  source->start();
  source->settleForTest();
  ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, next));
  // The stop call is made, while the list of codes below has no stopped event for the old input.
  EXPECT_EQ((std::vector<std::string>{"start av", "stop av"}), observer.calls());
  EXPECT_EQ((std::vector<int32_t>{kMediaFileEventPrepared, kMediaFileEventStarted, kMediaFileEventPrepared}),
            observer.codes());
  float probe[480];
  EXPECT_FALSE(render.getData(Demux::kAudioSourceId, probe, sizeof probe, kMediaFileTestPcm));
  const size_t before = video.count();
  // A full second without a new picture shows that the old chain is dead and that the new input,
  // only prepared, does not play by itself.
  clock.advanceMs(1000);
  source->settleForTest();
  EXPECT_EQ(before, video.count());
  source->start();
  source->settleForTest();
  // video.mkv has no audio to stay behind, so its first picture goes out at the start without the
  // 60 ms delay.
  ASSERT_EQ(before + 1, video.count());
  EXPECT_EQ(expected[0], video.pictures().back().md5);
}

// Holds the queue inside the first position report, so that a pause and a
// start are queued while a pacing step runs.
class MediaFileGatedObserver : public RecordingObserver {
 public:
  void onMediaFileEvent(int32_t eventCode, const MediaFileEventInfo& info) override {
    RecordingObserver::onMediaFileEvent(eventCode, info);
    // The event is recorded before the gate is reached, and exchange lets only the first position
    // report wait there. Later reports must pass, or the queue would be held again with nobody
    // left to open the gate.
    if (eventCode == kMediaFileEventPosition && !held.exchange(true)) gate.pass();
  }
  std::atomic<bool> held{false};
  KZPLAT::test::Gate gate;
};

// A late step queues its successor at once; a pause and a start queued ahead
// of that successor begin a new chain, and the successor of the old one must
// not run beside it.
TEST_F(MediaFileSourceTest, AStepQueuedBeforeAPauseAndStartDoesNotRun) {
  MediaFileGatedObserver gated;
  Demux source(&gated, MediaFileEndpoints{&video, &audio, &render});
  source.prepare(mediaFileWide(mediaFileFixture("video.mkv")), 1.0f);
  source.start();
  source.settleForTest();
  ASSERT_EQ(1u, video.count());
  // The next step is late by far: it reports the position, sends picture 1
  // and queues the step for picture 2 at once.
  clock.advanceMs(520);
  // Settling waits for the queue, and the queue will be held at the gate. It needs a thread of its
  // own, because this thread is the one that opens the gate.
  std::thread settle([&] { source.settleForTest(); });
  // Only once the step is inside the report are the pause and the start sure to be queued behind
  // it and ahead of its successor.
  ASSERT_TRUE(gated.gate.waitEntered());
  source.pause();
  source.start();
  gated.gate.open();
  settle.join();
  source.settleForTest();
  // Picture 1, then the restart drops picture 2 and sends picture 3.
  EXPECT_EQ(3u, video.count());
  // The new chain's next picture is due 40 ms after the restart. A fourth picture before that
  // would come from the old chain's step.
  clock.advanceMs(39);
  source.settleForTest();
  EXPECT_EQ(3u, video.count());
  clock.advanceMs(1);
  source.settleForTest();
  EXPECT_EQ(4u, video.count());
}

TEST_F(MediaFileSourceTest, SeekLandsOnAKeyFrameAndReportsIt) {
  const std::string path = mediaFileFixture("av.mp4");
  const std::vector<std::string> expected = mediaFileFfmpegHashes(path);
  ASSERT_EQ(50u, expected.size());
  // The same seek is made in each state, with a new source every time, since the picture, the
  // position report and the unchanged state must hold in all three.
  for (int32_t state : {Demux::kPrepared, Demux::kPaused, Demux::kStarted}) {
    SCOPED_TRACE(state);
    observer.clear();
    auto source = makeSource();
    ASSERT_EQ(kMediaFileEventPrepared, prepare(*source, path));
    if (state != Demux::kPrepared) {
      source->start();
      source->settleForTest();
      clock.advanceMs(200);
      source->settleForTest();
    }
    if (state == Demux::kPaused) source->pause();
    ASSERT_EQ(state, source->stateForTest());
    const size_t before = video.count();
    // The target of 900 ms lies between key frames. The source goes on to the next one, picture 25
    // at 25 times 40 ms, and not back to the one at 0.
    source->seek(900);
    source->settleForTest();
    // Playing, the picture follows the audio before it in 10 ms steps.
    for (int i = 0; state == Demux::kStarted && i < 30 && video.count() == before; ++i) {
      clock.advanceMs(10);
      source->settleForTest();
    }
    const std::vector<RecordedPicture> pictures = video.pictures();
    ASSERT_GT(pictures.size(), before);
    // Key frames come every 25 pictures: the one at 1 s.
    EXPECT_EQ(expected[25], pictures[before].md5);
    if (state == Demux::kStarted) {
      // While playing, the position has moved on by the time it is read, so only a lower bound of
      // 1000 ms can be checked.
      clock.advanceMs(600);
      source->settleForTest();
      EXPECT_GE(positions().back(), 1000);
    } else {
      EXPECT_EQ(1000, positions().back());
      // Prepared or paused, the seek shows the new place with exactly one picture and does not
      // start playback.
      EXPECT_EQ(pictures.size(), before + 1);
    }
    EXPECT_EQ(state, source->stateForTest());
  }
}

// --- Network inputs ---------------------------------------------------------------

uint16_t mediaFileUnusedPort() {
  // Binds a loopback port, notes its number and gives it up again. Nothing reserves it afterwards,
  // so callers use it right away; 0 means that no port could be bound.
  uint16_t port = 0;
  const int fd = KZPLAT::test::bindLoopback(SOCK_STREAM, &port, false);
  if (fd >= 0) ::close(fd);
  return port;
}

// Whether something accepts TCP connections on the loopback port.
bool mediaFileAccepts(uint16_t port) {
  // The check makes a real connection, so it suits only servers that take more than one client. If
  // no socket can be made, connect fails on the bad descriptor and the answer is false.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Whether a TCP socket listens on the loopback port, read from /proc so that
// a single-client server is not used up by the check.
bool mediaFileListening(uint16_t port) {
  char wanted[16];
  // /proc/net/tcp writes ports as four upper-case hex digits after a colon; port 8080 is searched
  // for as ":1F90".
  snprintf(wanted, sizeof wanted, ":%04X", port);
  std::istringstream lines(KZPLAT::test::readFile("/proc/net/tcp"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // 0A is the kernel's code for a listening socket. The header line has no such state and drops
    // out by the same test.
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
  }
  return false;
}

// Unlike the file tests, this fixture has no manual clock: servers and sockets run in real time,
// so the tests wait for events instead of advancing the time.
class MediaFileNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!mediafiletest::mediaFileHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg missing");
  }
  std::unique_ptr<Demux> makeSource() {
    return std::make_unique<Demux>(&observer, MediaFileEndpoints{&video, &audio, &render});
  }
  // Plays the URL in real time to its end; the event codes.
  void playUrl(const std::string& url) {
    auto source = makeSource();
    source->prepare(mediaFileWide(url), 1.0f);
    source->start();
    // Either ending is accepted here, and the callers tell a stop from an error by the codes. A
    // failed assertion leaves only this helper, so the caller's own checks still run.
    ASSERT_TRUE(observer.waitFor(kMediaFileEventStopped) || observer.waitFor(kMediaFileEventError, 2));
    source->settleForTest();
  }

  KZPLAT::LogCapture log;
  RecordingObserver observer;
  RecordingVideoSink video{false};
  RecordingAudioSink audio;
  KZME::AudioRenderSourceImp render{2};
};

TEST_F(MediaFileNetworkTest, HttpFileServerPlaysLikeAFile) {
  const std::string path = mediaFileFixture("av.mp4");
  ASSERT_FALSE(path.empty());
  const uint16_t port = mediaFileUnusedPort();
  KZPLAT::test::ChildProcess server;
  const std::string folder = path.substr(0, path.rfind('/'));
  ASSERT_TRUE(server.start(
      {"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", folder, std::to_string(port)}));
  // Python needs a moment before it listens. Its server takes many clients, so a probe connection
  // does no harm.
  ASSERT_TRUE(waitUntil([&] { return mediaFileAccepts(port); }));
  playUrl("http://127.0.0.1:" + std::to_string(port) + "/av.mp4");
  EXPECT_EQ((std::vector<int32_t>{kMediaFileEventPrepared, kMediaFileEventStarted, kMediaFileEventStopped}),
            observer.codes());
  EXPECT_EQ(50u, video.count());
  EXPECT_FALSE(log.contains("not consumed"));
}

TEST_F(MediaFileNetworkTest, RtmpStreamPlaysToItsEnd) {
  const std::string path = mediaFileFixture("av.mp4");
  ASSERT_FALSE(path.empty());
  const uint16_t port = mediaFileUnusedPort();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/s";
  KZPLAT::test::ChildProcess server;
  // With -listen 1 ffmpeg acts as the server, and -re makes it send at playing speed, like a live
  // source.
  ASSERT_TRUE(server.start({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", path, "-c", "copy", "-f",
                            "flv", "-listen", "1", url}));
  // The listening socket shows in /proc before ffmpeg accepts on it; a probe
  // connection would use up its one client, so the source's own retries wait.
  ASSERT_TRUE(waitUntil([&] { return mediaFileListening(port); }));
  playUrl(url);
  EXPECT_EQ((std::vector<int32_t>{kMediaFileEventPrepared, kMediaFileEventStarted, kMediaFileEventStopped}),
            observer.codes());
  // Up to five of the 50 pictures may be missing from the stream, unlike over HTTP, where all must
  // arrive.
  EXPECT_GE(video.count(), 45u);
  EXPECT_FALSE(log.contains("not consumed"));
}

// Answers every request with the whole file's length but half its body.
class HalfBodyServer {
 public:
  explicit HalfBodyServer(std::string body) : _body(std::move(body)) {
    // The port is bound before the constructor returns, so port() can be used at once and a client
    // may connect even before the thread polls.
    _listener = KZPLAT::test::bindLoopback(SOCK_STREAM, &_port);
    _thread = std::thread([this] { serve(); });
  }
  ~HalfBodyServer() {
    _stop = true;
    // The thread uses the listener until it has ended, so the join must come before the close.
    _thread.join();
    if (_listener >= 0) ::close(_listener);
  }
  uint16_t port() const { return _port; }

 private:
  void serve() {
    while (!_stop) {
      pollfd p = {_listener, POLLIN, 0};
      // The wait is cut into 50 ms pieces so that the loop notices _stop even when no client ever
      // comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string request;
      char chunk[1024];
      // Reads until the empty line that ends the request header; the request itself is not looked
      // at.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(client, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        request.append(chunk, static_cast<size_t>(got));
      }
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(_body.size()) +
          "\r\nConnection: close\r\n\r\n";
      // For a body of 1000 bytes the header promises 1000 and 500 follow, so the client can tell
      // that the transfer was cut short.
      const std::string reply = head + _body.substr(0, _body.size() / 2);
      size_t sent = 0;
      while (sent < reply.size()) {
        // A player may hang up in the middle. MSG_NOSIGNAL turns that into an error return instead
        // of a signal that would end the test process.
        const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(client);
    }
  }

  std::string _body;
  int _listener = -1;
  uint16_t _port = 0;
  std::atomic<bool> _stop{false};
  std::thread _thread;
};

TEST_F(MediaFileNetworkTest, HttpBodyCutShortIsAPlaybackError) {
  const std::string path = mediaFileFixture("av.mp4");
  ASSERT_FALSE(path.empty());
  HalfBodyServer server(KZPLAT::test::readFile(path));
  auto source = makeSource();
  source->prepare(mediaFileWide("http://127.0.0.1:" + std::to_string(server.port()) + "/av.mp4"), 1.0f);
  source->start();
  ASSERT_TRUE(observer.waitFor(kMediaFileEventError));
  EXPECT_EQ((std::vector<int32_t>{kMediaFileEventPrepared, kMediaFileEventStarted, kMediaFileEventError}),
            observer.codes());
  // The input prepared well, so this must be the playback error and not the prepare error; the
  // source then falls back to prepared and the stop call is still made.
  EXPECT_EQ(kMediaFileErrorPlayback, observer.events().back().info.code);
  EXPECT_EQ(Demux::kPrepared, source->stateForTest());
  // Part of the video has to arrive before the failure, but not all 50 pictures.
  EXPECT_GT(video.count(), 0u);
  EXPECT_LT(video.count(), 50u);
  EXPECT_EQ((std::vector<std::string>{"start av", "stop av"}), observer.calls());
}

TEST_F(MediaFileNetworkTest, RtspToAClosedPortIsAConnectionError) {
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(mediaFileUnusedPort()) + "/s";
  // Every option is one the library's RTSP input knows, with a value it takes.
  const AVInputFormat* rtsp = av_find_input_format("rtsp");
  ASSERT_NE(nullptr, rtsp);
  const auto options = Demux::inputOptionsFor(url);
  ASSERT_EQ(2u, options.size());
  AVDictionary* dictionary = nullptr;
  for (const auto& option : options) {
    // No open context exists here, so the search runs on the class itself; AV_OPT_SEARCH_FAKE_OBJ
    // tells the library that the pointer leads to a class and not to a real object.
    EXPECT_NE(nullptr, av_opt_find(const_cast<const AVClass**>(&rtsp->priv_class), option.first.c_str(), nullptr, 0,
                                   AV_OPT_SEARCH_FAKE_OBJ))
        << option.first;
    av_dict_set(&dictionary, option.first.c_str(), option.second.c_str(), 0);
  }
  AVFormatContext* context = nullptr;
  // The library is first called directly, to show that with these options the closed port gives a
  // refused connection and not a complaint about an option.
  EXPECT_EQ(AVERROR(ECONNREFUSED), avformat_open_input(&context, url.c_str(), nullptr, &dictionary));
  // The open replaces the dictionary with the entries it did not use, and the caller has to free
  // what is left.
  av_dict_free(&dictionary);

  auto source = makeSource();
  source->prepare(mediaFileWide(url), 1.0f);
  ASSERT_TRUE(observer.waitFor(kMediaFileEventError));
  EXPECT_EQ(kMediaFileErrorPrepare, observer.events().back().info.code);
  EXPECT_TRUE(log.contains("Cannot open input file"));
}

TEST(MediaFileInputOptions, ByPrefix) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((Options{{"rw_timeout", "6000000"}}), Demux::inputOptionsFor("rtmp://h/live/s"));
  EXPECT_EQ((Options{{"timeout", "6000000"}}), Demux::inputOptionsFor("http://h/a.mp4"));
  // The blank in front of tcp is part of the value that is compared.
  EXPECT_EQ((Options{{"timeout", "6000000"}, {"rtsp_transport", " tcp"}}), Demux::inputOptionsFor("rtsp://h/s"));
  EXPECT_EQ(Options{}, Demux::inputOptionsFor("/tmp/a.mp4"));
  EXPECT_EQ(Options{}, Demux::inputOptionsFor("https://h/a.mp4"));
}

TEST(MediaFileEventRecord, EightWordsWithTheFlagsInTheLast) {
  // Each number field gets a different value, so two words in the wrong order cannot go unnoticed.
  MediaFileEventInfo info;
  info.code = 1;
  info.positionMs = 2;
  info.durationMs = 3;
  info.width = 4;
  info.height = 5;
  info.aspectNum = 6;
  info.aspectDen = 7;
  info.hasAudio = true;
  EXPECT_EQ((std::array<int32_t, 8>{1, 2, 3, 4, 5, 6, 7, 0x100}), info.toWords());
  info.hasVideo = true;
  // The flags share the last word: hasVideo is the lowest bit and hasAudio is 0x100, so both
  // together give 0x101.
  EXPECT_EQ(0x101, info.toWords()[7]);
}

// --- Destruction --------------------------------------------------------------------

// A playback thread pulls the source's audio through the render source every
// 10 ms, as the engine does, while the source is destroyed.
TEST_F(MediaFileNetworkTest, DestroyedWhilePlayingOrPausedUnderAPullingThread) {
  const std::string path = mediaFileFixture("av.mp4");
  ASSERT_FALSE(path.empty());
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused);
    observer.clear();
    std::atomic<bool> stopPulling{false};
    std::atomic<int> pulled{0};
    std::thread puller([&] {
      std::vector<float> buffer(480);
      while (!stopPulling) {
        // The pull goes through the render source by id, so it can meet the source at any moment
        // of its life, its destruction included.
        if (render.getData(Demux::kAudioSourceId, buffer.data(), 480 * sizeof(float), kMediaFileTestPcm)) ++pulled;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    {
      auto source = makeSource();
      source->prepare(mediaFileWide(path), 1.0f);
      source->start();
      // Waiting for a first successful pull makes sure that audio is flowing before the block ends
      // and destroys the source under the running thread.
      ASSERT_TRUE(waitUntil([&] { return pulled > 0; }));
      if (paused) {
        source->pause();
        // The pause takes effect later, on the queue, so the test waits for its event; otherwise
        // this round could destroy a source that is still playing.
        ASSERT_TRUE(observer.waitFor(kMediaFileEventPaused));
      }
    }
    // The handler went with the source.
    float probe[480];
    EXPECT_FALSE(render.getData(Demux::kAudioSourceId, probe, sizeof probe, kMediaFileTestPcm));
    stopPulling = true;
    // The thread refers to locals of this loop, so it must have ended before they go out of scope.
    puller.join();
  }
}

}  // namespace
}  // namespace KZSERVICE
