/*
 * Tests the video and audio previews of the relay on three levels: wiring against recording fakes,
 * start and stop under competing threads, and real RTP sent over loopback. In the wiring tests the
 * fake host, fake render source and replaced stages of one preview share an event log, so a single
 * joined string shows the order of calls across all of them. Thread tests run the real stages
 * while other threads keep calling the preview. The loopback tests start a real host, let the
 * preview request its stream, then compare what a render source hands out with a known picture or
 * tone. A preview borrows its render source as a raw pointer, so each test keeps the source alive
 * until stop has run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/IExStreamHost.h"
#include "media_engine/include/MediaSample.h"
#include "kzplat/src/Clock.h"
#include "media_engine/src/Audio/AudioEnc/AudioEncoderOpus.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/Relay/ExStreamAudioHost.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Relay/ExStreamAudioPreview.h"
#include "media_engine/src/Relay/ExStreamVideoHost.h"
#include "media_engine/src/Relay/ExStreamVideoPreview.h"
#include "media_engine/src/Video/VideoJitterProc.h"
#include "media_engine/src/Video/VideoFormatConverter.h"
#include "media_engine/src/Video/VideoRenderProcessor.h"
#include "media_engine/tests/AudioSendTestSupport.h"
#include "media_engine/tests/FfmpegPeer.h"
#include "media_engine/tests/RelayLoopbackSupport.h"
#include "media_engine/tests/VideoRecvStreamSupport.h"

namespace {

// What the fakes and recording stages saw, in order.
struct PreviewEventLog {
  // Guards events, because stages, hosts and decoder threads may add entries while the test thread
  // reads.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  // Joins the entries with single spaces and none at the ends: "idr" and "release" give "idr
  // release". An empty log gives an empty string, which the tests use to prove that nothing was
  // called.
  std::string joined() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (const std::string& e : events) out += (out.empty() ? "" : " ") + e;
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
};

// A jitter stage that logs its lifecycle and clock binding and still runs the real base code for
// them. Frames are logged and dropped, so nothing travels further down the chain.
class RecordingPreviewJitter : public KZVF::VideoJitterProc {
 public:
  explicit RecordingPreviewJitter(std::shared_ptr<PreviewEventLog> log)
      : VideoJitterProc(KZRL::ExStreamVideoPreview::kJitterName, 0, 1), _log(std::move(log)) {}
  // The qualified call passes by the override below, so destruction ends the thread without adding
  // a jit-stop entry that the test never caused.
  ~RecordingPreviewJitter() override { ThreadedProcessor::stop(); }
  void start() override {
    _log->add("jit-start");
    VideoJitterProc::start();
  }
  void stop() override {
    _log->add("jit-stop");
    VideoJitterProc::stop();
  }
  void putData(const KZME::SamplePtr&, const std::string& fromName) override { _log->add("jit-put:" + fromName); }
  // Null means the clock is taken away, and it gets its own entry so that both directions can be
  // told apart.
  void bindAudioPtsSource(KZME::IPtsSource* source) override {
    _log->add(source ? "jit-bind" : "jit-unbind");
    VideoJitterProc::bindAudioPtsSource(source);
  }

 private:
  std::shared_ptr<PreviewEventLog> _log;
};

// The decoder counterpart of the recording jitter: start and stop run for real, while frames end
// here, so no decoding takes place.
class RecordingPreviewDecoder : public KZVF::AsyncDecoderProcessor {
 public:
  RecordingPreviewDecoder(std::unique_ptr<KZME::VideoDecoderProcessorParam> param,
                          std::shared_ptr<PreviewEventLog> log)
      : AsyncDecoderProcessor(std::move(param), KZRL::ExStreamVideoPreview::kDecoderName), _log(std::move(log)) {}
  ~RecordingPreviewDecoder() override { ThreadedProcessor::stop(); }
  void start() override {
    _log->add("dec-start");
    AsyncDecoderProcessor::start();
  }
  void stop() override {
    // The entry depends on whether a callback is still set at this moment. The tests expect plain
    // "dec-stop", so a preview that stops its decoder before taking the callback away fails them.
    _log->add(callback() ? "dec-stop-with-callback" : "dec-stop");
    AsyncDecoderProcessor::stop();
  }
  void putData(const KZME::SamplePtr&, const std::string& fromName) override { _log->add("dec-put:" + fromName); }
  // Opens the parameter record the preview filled in, so that the test can compare name, payload
  // type and size.
  const KZME::VideoDecoderProcessorParam& record() const { return param(); }

 private:
  std::shared_ptr<PreviewEventLog> _log;
};

// The real preview with its two stage factories replaced. Everything else, such as the wiring and
// the order of start and stop, is the code under test.
class RecordingStagesVideoPreview : public KZRL::ExStreamVideoPreview {
 public:
  RecordingStagesVideoPreview(int id, std::shared_ptr<PreviewEventLog> log)
      : ExStreamVideoPreview(id), _log(std::move(log)) {}
  // Stops here, while the log and the overrides of this class still exist; by the time the base
  // destructor runs, both are gone. A stop after an earlier stop adds no entries.
  ~RecordingStagesVideoPreview() override { stop(); }

  // Borrowed, and not reset after stop, so it may only be followed while the preview is started.
  RecordingPreviewDecoder* decoder = nullptr;

 protected:
  KZVF::AsyncDecoderProcessor* createDecoder(std::unique_ptr<KZME::VideoDecoderProcessorParam> record) override {
    decoder = new RecordingPreviewDecoder(std::move(record), _log);
    return decoder;
  }
  KZVF::VideoJitterProc* createJitter() override { return new RecordingPreviewJitter(_log); }

 private:
  std::shared_ptr<PreviewEventLog> _log;
};

// Logs what a preview asks of its video host and sends nothing back. Release and key-frame calls
// are checked against the receiver of the latest request, and a different receiver shows up as an
// "-other" entry.
class RecordingPreviewVideoHost : public KZME::IExStreamVideoHost {
 public:
  explicit RecordingPreviewVideoHost(std::shared_ptr<PreviewEventLog> log) : _log(std::move(log)) {}
  void setCallback(KZME::IExStreamVideoHostCallback*) override {}
  void start(const KZME::ExStreamVideoHostParam&) override {}
  void update(const KZME::ExStreamVideoHostParam&) override {}
  void stop() override {}
  void requestStream(KZME::IVideoPutHandler* receiver, const KZME::ExStreamVideoRequest& request) override {
    // Stored before the entry is written, and kept after a release, so later calls are still
    // compared with this receiver.
    lastReceiver = receiver;
    _log->add("request" + request.toString());
  }
  void releaseStream(KZME::IVideoPutHandler* receiver) override {
    _log->add(receiver == lastReceiver ? "release" : "release-other");
  }
  void requestIDR(KZME::IVideoPutHandler* receiver) override {
    _log->add(receiver == lastReceiver ? "idr" : "idr-other");
  }
  void setClientMaxStreamCount(int32_t) override {}

  // Atomic because the key-frame thread test reads it from one thread while start writes it from
  // another.
  std::atomic<KZME::IVideoPutHandler*> lastReceiver{nullptr};

 private:
  std::shared_ptr<PreviewEventLog> _log;
};

// One registerHandler call, with its six numbers kept in the order of the arguments.
struct VideoRegistration {
  std::string id;
  KZME::IVideoGetHandler* handler;
  int32_t v[6];
};

// Stands in for the render source. Registrations go into a list instead of the event log, since
// the tests check their count and values; only unregistering appears in the log, where its place
// in the stop order matters.
class RecordingPreviewRenderSource : public KZME::VideoRenderSource {
 public:
  explicit RecordingPreviewRenderSource(std::shared_ptr<PreviewEventLog> log) : _log(std::move(log)) {}
  bool getData(const std::string&, std::shared_ptr<KZPLAT::Sample>&) override { return false; }
  void putFrame(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override {}
  bool registerHandler(const std::string& id, KZME::IVideoGetHandler* handler, int32_t v1, int32_t v2, int32_t v3,
                       int32_t v4, int32_t v5, int32_t v6) override {
    std::lock_guard<std::mutex> lock(mutex);
    registrations.push_back({id, handler, {v1, v2, v3, v4, v5, v6}});
    return true;
  }
  bool unRegisterHandler(const std::string& id) override {
    _log->add("unreg:" + id);
    return true;
  }
  void setCallback(KZME::IVideoRenderSourceCallback*) override {}

  std::mutex mutex;
  std::vector<VideoRegistration> registrations;

 private:
  std::shared_ptr<PreviewEventLog> _log;
};

// Sets the engine's H.264 decode framework for one test and puts it back.
class DecodeFrameworkScope {
 public:
  explicit DecodeFrameworkScope(int32_t value) {
    // The setting lives in a process-wide singleton, so the old value is read before it is
    // overwritten. The destructor writes it back even when an ASSERT leaves the test early, and
    // later tests are not affected.
    KZME::EngineConfig::getInstance().getDecoderFramework(264, _old);
    KZME::EngineConfig::getInstance().setDecoderFramework(264, value);
  }
  ~DecodeFrameworkScope() { KZME::EngineConfig::getInstance().setDecoderFramework(264, _old); }

 private:
  int32_t _old = 0;
};

// Builds the parameters shared by the video tests. The stage order test spells these values out in
// its expected request text, for example 3 layers as "3layer" and 4000000 as "4000000bps", so both
// places must change together.
KZME::ExStreamVideoPreviewParam previewParam(KZME::VideoRenderSource* source,
                                             std::shared_ptr<KZME::IExStreamVideoHost> host) {
  KZME::ExStreamVideoPreviewParam p;
  p.width = 1920;
  p.height = 1080;
  p.layers = 3;
  p.bitrate = 4000000;
  p.framerate = 30.0f;
  p.arbitraryResolution = true;
  p.renderSource = source;
  // A null host leaves the list empty, and the preview then starts without requesting a stream.
  if (host) p.host.push_back(std::move(host));
  return p;
}

// Builds a small video sample in which only the ssrc varies. It is handed to previews with
// recording stages, which drop it, so its bytes are never decoded.
KZME::SamplePtr previewFrame(uint32_t ssrc) {
  static const uint8_t kSlice[] = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
  KZME::SamplePtr s = KZME::createVideoSample(sizeof(kSlice));
  s->writeData(0, kSlice, sizeof(kSlice));
  // The used size is set apart from the write, so that the sample reports exactly the bytes copied
  // in.
  s->setUsedSize(sizeof(kSlice));
  s->getParam<KZME::VideoSampleParam>()->ssrc = ssrc;
  return s;
}

// One decode framework value with the stage order and the event strings it must produce.
struct WiringCase {
  int32_t framework;
  const char* firstStage;  // "jit" or "dec"
  const char* startEvents;
  const char* stopEvents;  // {name} stands for the preview's render source name
};

TEST(RelayVideoPreviewTest, StageOrderFollowsDecodeFramework) {
  // The request must be the last event of start: frames are asked for only once both stages are
  // running.
  const std::string request =
      "request{1920x1080,3layer,4000000bps,30fps,1arbitraryResolution: 1}";
  // Stages start from the back and stop from the front. For framework 1 the chain is jitter,
  // decoder, output, so start gives "dec-start jit-start" and stop gives "jit-stop dec-stop";
  // framework 0 swaps the two. In each case the release comes before the stages stop, and the
  // render source entry goes last.
  const WiringCase cases[] = {
      {1, "jit", "dec-start jit-start ", "release jit-stop dec-stop unreg:{name}"},
      {2, "jit", "dec-start jit-start ", "release jit-stop dec-stop unreg:{name}"},
      {0, "dec", "jit-start dec-start ", "release dec-stop jit-stop unreg:{name}"},
  };
  for (const WiringCase& c : cases) {
    SCOPED_TRACE(c.framework);
    // Set before the preview is built, and restored after the preview is destroyed, because locals
    // are destroyed in reverse order.
    DecodeFrameworkScope framework(c.framework);
    auto log = std::make_shared<PreviewEventLog>();
    RecordingPreviewRenderSource source(log);
    auto host = std::make_shared<RecordingPreviewVideoHost>(log);
    RecordingStagesVideoPreview preview(7, log);
    EXPECT_EQ(c.framework, preview.decoderFrameworkForTest());

    preview.onPutData("x", previewFrame(3000));  // not started: nowhere to go
    EXPECT_EQ("", log->joined());

    preview.start(previewParam(&source, host));
    EXPECT_EQ(std::string(c.startEvents) + request, log->joined());
    ASSERT_NE(nullptr, preview.decoder);
    EXPECT_EQ("exvs_dec", preview.decoder->record().name);
    EXPECT_EQ(105, preview.decoder->record().payloadType);
    EXPECT_EQ(1920, preview.decoder->record().width);
    EXPECT_EQ(1080, preview.decoder->record().height);

    KZME::Processor* first = preview.firstStageForTest();
    ASSERT_NE(nullptr, first);
    KZME::Processor* output = preview.outputForTest();
    if (std::string(c.firstStage) == "jit") {
      EXPECT_NE(nullptr, dynamic_cast<KZVF::VideoJitterProc*>(first));
      // Comparing the whole list also proves that there is exactly one downstream, so no frame can
      // take a second path.
      EXPECT_EQ(std::vector<KZME::Processor*>{preview.decoder}, first->getDownstreams());
      EXPECT_EQ(std::vector<KZME::Processor*>{output}, preview.decoder->getDownstreams());
    } else {
      EXPECT_EQ(preview.decoder, first);
      ASSERT_EQ(1u, first->getDownstreams().size());
      KZME::Processor* jitter = first->getDownstreams()[0];
      EXPECT_NE(nullptr, dynamic_cast<KZVF::VideoJitterProc*>(jitter));
      EXPECT_EQ(std::vector<KZME::Processor*>{output}, jitter->getDownstreams());
    }

    log->clear();
    preview.onPutData("x", previewFrame(3000));
    // The frame was put in under the name "x" but reaches the stage under "exvstream": the preview
    // passes on its own fixed sender name. Only the first stage logs it, since the recording
    // stages forward nothing.
    EXPECT_EQ(std::string(c.firstStage) + "-put:exvstream", log->joined());

    log->clear();
    preview.stop();
    std::string stopEvents = c.stopEvents;
    // Replaces the 6 characters of "{name}" with the real name, which is known only at run time.
    // For a name N the string ends in "unreg:N".
    stopEvents.replace(stopEvents.find("{name}"), 6, preview.getName());
    EXPECT_EQ(stopEvents, log->joined());
    // After stop the preview must no longer hand out pointers to its stages.
    EXPECT_EQ(nullptr, preview.firstStageForTest());
    EXPECT_EQ(nullptr, preview.outputForTest());

    log->clear();
    preview.onPutData("x", previewFrame(3000));
    preview.onRequestIDR(3000);
    preview.stop();  // repeated: nothing left to release
    EXPECT_EQ("", log->joined());
  }
}

// A clock that has no time to give. The test only follows how it is bound and unbound, so an empty
// value is enough.
class SilentClock : public KZME::IPtsSource {
 public:
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t, bool) override { return {}; }
};

TEST(RelayVideoPreviewTest, NamePtsSourceKeyFrameRequestAndSecondStart) {
  DecodeFrameworkScope framework(1);
  auto log = std::make_shared<PreviewEventLog>();
  RecordingPreviewRenderSource source(log);
  auto host = std::make_shared<RecordingPreviewVideoHost>(log);
  RecordingStagesVideoPreview preview(12, log);
  // A position of 0 means the name begins with this text. Only the start is compared because the
  // part after "0x" is not fixed.
  EXPECT_EQ(0u, preview.getName().find("exvstream_12_0x"));

  SilentClock clock;
  preview.setPtsSource(&clock);  // not started: nothing
  EXPECT_EQ("", log->joined());

  preview.start(previewParam(&source, host));
  KZME::Processor* first = preview.firstStageForTest();
  // Drops the start events, so the string below holds just the three calls that follow.
  log->clear();
  preview.setPtsSource(&clock);
  preview.onRequestIDR(3000);
  preview.setPtsSource(nullptr);
  // A clock and a null clock reach the jitter as bind and unbind, while the key-frame request goes
  // past the stages straight to the host, with the same receiver that made the stream request.
  EXPECT_EQ("jit-bind idr jit-unbind", log->joined());

  // A second start without stop keeps the running stages and asks nothing.
  KZPLAT::LogCapture capture;
  log->clear();
  preview.start(previewParam(&source, host));
  EXPECT_EQ("", log->joined());
  // The same pointer shows that the refused start did not build a new chain.
  EXPECT_EQ(first, preview.firstStageForTest());
  EXPECT_TRUE(capture.contains("start refused"));
  preview.stop();
}

// Checks which changes in the stream description cause a new registration. No host is given, so
// this also covers a start without one.
TEST(RelayVideoPreviewTest, StreamInfoRegistersOncePerChange) {
  auto log = std::make_shared<PreviewEventLog>();
  RecordingPreviewRenderSource source(log);
  RecordingStagesVideoPreview preview(5, log);
  preview.start(previewParam(&source, nullptr));

  KZME::VideoStreamInfo info;
  info.ssrc = 3000;
  info.csrc = 64;
  info.width = 1280;
  info.height = 720;
  info.origWidth = 1920;
  info.origHeight = 1080;
  // A change to the description and the total number of registrations expected after it.
  struct Step {
    void (*change)(KZME::VideoStreamInfo&);
    size_t registrations;
  };
  // The changes add up, as info is kept between steps. The running totals are 1, 1, 1, 2, 3 and 4:
  // the first report registers, a repeat and a new origWidth do not, and a new size, csrc or ssrc
  // each adds one.
  const Step steps[] = {
      {[](KZME::VideoStreamInfo&) {}, 1},
      {[](KZME::VideoStreamInfo&) {}, 1},                                    // same again
      {[](KZME::VideoStreamInfo& i) { i.origWidth = 960; }, 1},             // not part of the description
      {[](KZME::VideoStreamInfo& i) { i.width = 640, i.height = 360; }, 2},  // new size
      {[](KZME::VideoStreamInfo& i) { i.csrc = 128; }, 3},
      {[](KZME::VideoStreamInfo& i) { i.ssrc = 3001; }, 4},
  };
  for (const Step& s : steps) {
    s.change(info);
    preview.onVideoStreamInfoUpdated(info);
    ASSERT_EQ(s.registrations, source.registrations.size());
  }
  const VideoRegistration& last = source.registrations.back();
  EXPECT_EQ(preview.getName(), last.id);
  // For video the output stage is registered as the handler, not the preview itself.
  EXPECT_EQ(static_cast<KZME::IVideoGetHandler*>(preview.outputForTest()), last.handler);
  // The preview's id, then the current size, then the original size. The 960 was set in the third
  // step, which registered nothing, yet it is delivered with the next registration. Values that do
  // not trigger a registration are therefore still passed on up to date.
  const int32_t expected[6] = {5, 640, 360, 960, 1080, 0};
  EXPECT_TRUE(std::equal(expected, expected + 6, last.v));

  // Stop forgets the description: the next start registers again.
  preview.stop();
  preview.start(previewParam(&source, nullptr));
  preview.onVideoStreamInfoUpdated(info);
  // The description is the same as before the stop, so without the reset the count would have
  // stayed at 4.
  EXPECT_EQ(5u, source.registrations.size());
  preview.stop();
}

// Keeps sink requests as "+id" and releases as "-id" in one list, so that their order can be
// checked along with their number.
class SinkRecorder : public KZME::IVideoRenderSourceCallback {
 public:
  void onVideoSinkRequested(const std::string& id, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                            int32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("+" + id);
  }
  void onVideoSinkReleased(const std::string& id, int32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("-" + id);
  }
  void onVideoFrameReady(const std::string&, int32_t, const std::shared_ptr<KZPLAT::Sample>&, uint32_t, uint32_t,
                         uint64_t, int32_t) override {}
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST(RelayVideoPreviewTest, NullRenderSourceMeansDefaultForStartAndStop) {
  KZME::VideoRenderSource* fallback = KZME::getVideoRenderSource(0, 0);
  ASSERT_NE(nullptr, fallback);
  SinkRecorder sinks;
  // The default source outlives this test while sinks is a local, so the callback has to be taken
  // off again at the end.
  fallback->setCallback(&sinks);
  {
    // Real stages here, in the engine's default order.
    KZRL::ExStreamVideoPreview preview(3);
    preview.start(previewParam(nullptr, nullptr));
    KZME::VideoStreamInfo info;
    info.ssrc = 3000;
    info.width = 320;
    info.height = 240;
    preview.onVideoStreamInfoUpdated(info);
    std::shared_ptr<KZPLAT::Sample> pulled;
    // No frame has been fed, so true shows only that the lookup by name reached a handler; it says
    // nothing about a picture being there.
    EXPECT_TRUE(fallback->getData(preview.getName(), pulled));  // the output stage answers
    preview.stop();
    // Both entries in the default source show that start and stop turn a null source into the same
    // one. Were stop to skip the null case, the "-" entry would be missing.
    EXPECT_EQ((std::vector<std::string>{"+" + preview.getName(), "-" + preview.getName()}), sinks.events);
  }
  fallback->setCallback(nullptr);
}

// Uses a real host that is never started: requesting and releasing a stream change its dispatch
// map even so.
TEST(RelayVideoPreviewTest, HostStopsRoutingToAStoppedPreview) {
  auto host = std::make_shared<KZRL::ExStreamVideoHost>("exshost_preview");
  KZRL::ExStreamVideoPreview preview(9);
  auto log = std::make_shared<PreviewEventLog>();
  RecordingPreviewRenderSource source(log);
  preview.start(previewParam(&source, host));
  const auto started = host->getDispatchMap();
  ASSERT_EQ(1u, started.size());
  // The map is keyed by the receiver, so the preview is cast to the interface through which the
  // host knows it.
  EXPECT_EQ(static_cast<KZME::IVideoPutHandler*>(&preview), started.begin()->first);
  EXPECT_EQ(KZRL::kRelayFirstSsrc, started.begin()->second);
  // The source was declared after the preview and is destroyed before it, so the preview has to
  // let go of it here.
  preview.stop();
  EXPECT_TRUE(host->getDispatchMap().empty());
}

// --- audio -----------------------------------------------------------------

class RecordingPreviewAudioHost : public KZME::IExStreamAudioHost {
 public:
  explicit RecordingPreviewAudioHost(std::shared_ptr<PreviewEventLog> log) : _log(std::move(log)) {}
  void setCallback(KZME::IExStreamAudioHostCallback*) override {}
  void start(const KZME::BasicParam&) override {}
  void update(const KZME::BasicParam&) override {}
  void stop() override {}
  void updatePreview(KZME::IAudioPutHandler* preview) override {
    _log->add(preview ? "preview" : "preview-null");
    last = preview;
  }
  void updateSender(KZME::IAudioPutHandler*) override {}
  KZME::IAudioPutHandler* last = nullptr;

 private:
  std::shared_ptr<PreviewEventLog> _log;
};

// The audio render source as a recorder. Unlike the video one it logs registrations too, because
// the audio test checks that start alone does not register.
class RecordingAudioSource : public KZME::AudioRenderSource {
 public:
  explicit RecordingAudioSource(std::shared_ptr<PreviewEventLog> log) : _log(std::move(log)) {}
  bool getData(const std::string&, float*, uint32_t, const PCMFormat&) override { return false; }
  bool getPeakMeters(const std::string&, KZME::PeakMeterList&) override { return false; }
  bool registerHandler(const std::string& id, KZME::IAudioGetHandler* handler) override {
    _log->add("reg:" + id);
    registered = handler;
    return true;
  }
  bool unregisterHandler(const std::string& id) override {
    _log->add("unreg:" + id);
    return true;
  }
  void setCallback(KZME::IAudioRenderSourceCallback*) override {}
  int32_t getSourceKey() override { return 2; }
  // Stays set after unregistering, so it tells who registered last, not who is registered now.
  KZME::IAudioGetHandler* registered = nullptr;

 private:
  std::shared_ptr<PreviewEventLog> _log;
};

TEST(RelayAudioPreviewTest, LifecycleRegistrationAndClock) {
  auto log = std::make_shared<PreviewEventLog>();
  RecordingAudioSource source(log);
  auto host = std::make_shared<RecordingPreviewAudioHost>(log);
  KZPLAT::LogCapture capture;
  KZRL::ExStreamAudioPreview preview(4);
  const std::string name = preview.getName();
  EXPECT_EQ(0u, name.find("duvoderev_4_0x"));

  // The preview is its own clock source. While it is not started it answers with an empty time
  // instead of failing.
  EXPECT_EQ(static_cast<KZME::IPtsSource*>(&preview), preview.getPtsSource());
  EXPECT_TRUE(preview.getPtsSource()->getTimeStamp(64, false).isEmpty());
  preview.onPutData("x", KZME::createAudioSample(16));  // no stages: dropped
  preview.stop();
  // The log texts are matched letter for letter, spelling included, so a change in the preview's
  // messages must be repeated here.
  EXPECT_TRUE(capture.contains("): alreay stoped"));

  KZME::ExStreamAudioPreviewParam param;
  param.renderSource = &source;
  param.host = host;
  preview.start(param);
  // The handler is cast back to the preview type before comparing, so that both sides are pointers
  // to the same type.
  EXPECT_EQ(&preview, static_cast<KZRL::ExStreamAudioPreview*>(host->last));
  ASSERT_NE(nullptr, preview.adaptorForTest());
  EXPECT_EQ(std::vector<KZME::Processor*>{preview.outputForTest().get()},
            preview.adaptorForTest()->getDownstreams());
  preview.start(param);
  EXPECT_TRUE(capture.contains("): alreay start"));
  // Two starts leave one entry: the second did not attach again. There is also no "reg:" entry
  // yet, because registration waits for the stream to arrive.
  EXPECT_EQ("preview", log->joined());

  preview.onStreamReceived();
  // For audio the preview itself is the handler, so every pull passes through its onGetData, where
  // short buffers are filled up.
  EXPECT_EQ(static_cast<KZME::IAudioGetHandler*>(&preview), source.registered);
  preview.onPutLoopbackData("x", nullptr);
  EXPECT_TRUE(capture.contains("): onPutLoopbackData - not implemented yet"));

  log->clear();
  preview.stop();
  // The host is detached first and the render source entry removed after it, so new audio is cut
  // off before playback loses its handler.
  EXPECT_EQ("preview-null unreg:" + name, log->joined());
  EXPECT_FALSE(preview.isStartedForTest());
  EXPECT_EQ(nullptr, preview.adaptorForTest());
  EXPECT_TRUE(preview.getTimeStamp(64, false).isEmpty());
}

// The audio form of the sink recorder, again with "+" for requested and "-" for released.
class AudioSinkRecorder : public KZME::IAudioRenderSourceCallback {
 public:
  void onAudioSinkRequested(const std::string& id, int32_t) override { add("+" + id); }
  void onAudioSinkReleased(const std::string& id, int32_t) override { add("-" + id); }
  void add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(e);
  }
  std::mutex mutex;
  std::vector<std::string> events;
};

TEST(RelayAudioPreviewTest, NullRenderSourceRegistersWithTheDefault) {
  KZME::AudioRenderSource* fallback = KZME::getAudioRenderSource(0, 0);
  ASSERT_NE(nullptr, fallback);
  AudioSinkRecorder sinks;
  fallback->setCallback(&sinks);
  {
    KZPLAT::LogCapture capture;
    KZRL::ExStreamAudioPreview preview(6);
    // Default parameters hold neither a render source nor a host, and start must cope with both
    // being absent.
    preview.start(KZME::ExStreamAudioPreviewParam());
    preview.onStreamReceived();
    EXPECT_TRUE(capture.contains("no render source specified, use the default"));
    preview.stop();
    EXPECT_EQ((std::vector<std::string>{"+" + preview.getName(), "-" + preview.getName()}), sinks.events);
  }
  // Taken off before the local recorder goes out of scope, as the default source keeps existing.
  fallback->setCallback(nullptr);
}

// An output stage that hands out a buffer of a chosen size.
class SizedOutput : public KZAF::AudioOutputProcessor {
 public:
  explicit SizedOutput(int32_t size) : AudioOutputProcessor(1, nullptr, "exas_out"), _size(size) {}
  KZME::SamplePtr getData(uint32_t) override {
    // A negative size stands for an output stage that has nothing to give.
    if (_size < 0) return nullptr;
    KZME::SamplePtr s = KZME::createAudioSample(uint32_t(_size));
    std::vector<uint8_t> bytes(size_t(_size), 0x5A);
    s->writeData(0, bytes.data(), uint32_t(_size));
    s->setUsedSize(uint32_t(_size));
    return s;
  }

 private:
  const int32_t _size;
};

// Feeds onGetData with a buffer size of the test's choosing by replacing only the output stage.
class SizedOutputPreview : public KZRL::ExStreamAudioPreview {
 public:
  SizedOutputPreview(int32_t size) : ExStreamAudioPreview(1), _size(size) {}
  // Stops while this class is still whole, before the base destructor takes over.
  ~SizedOutputPreview() override { stop(); }

 protected:
  std::shared_ptr<KZAF::AudioOutputProcessor> createOutput() override { return std::make_shared<SizedOutput>(_size); }

 private:
  const int32_t _size;
};

// Checks that onGetData fills exactly the bytes asked for, whatever the output stage returns. A
// handed buffer of 4000 is cut to 960, one of 100 is followed by 860 zero bytes, and a missing one
// gives 960 zeros. The result is true each time, so playback gets silence and not an error.
TEST(RelayAudioPreviewTest, GetDataWritesExactlyTheAskedBytes) {
  constexpr uint32_t kAsked = 960;
  constexpr uint32_t kGuard = 64;
  const struct {
    const char* name;
    int32_t handed;  // -1: no buffer
    uint32_t audible;
  } cases[] = {
      {"longer", 4000, kAsked},
      {"exact", int32_t(kAsked), kAsked},
      {"shorter", 100, 100},
      {"absent", -1, 0},
  };
  const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SizedOutputPreview preview(c.handed);
    preview.start(KZME::ExStreamAudioPreviewParam());
    // Heap storage sized to the asked bytes plus guards on both sides.
    std::vector<uint8_t> storage(kGuard + kAsked + kGuard, 0xEE);
    // The asked bytes sit at 64 to 1023 of 1088, with a guard before and after. The filler 0xEE
    // differs from both 0x5A and 0, so a byte written too far and a byte left unwritten are both
    // visible.
    uint8_t* dst = storage.data() + kGuard;
    EXPECT_TRUE(preview.onGetData("x", reinterpret_cast<float*>(dst), kAsked, format));
    for (uint32_t i = 0; i < kGuard; ++i) {
      ASSERT_EQ(0xEE, storage[i]) << "front guard " << i;
      ASSERT_EQ(0xEE, storage[kGuard + kAsked + i]) << "back guard " << i;
    }
    for (uint32_t i = 0; i < kAsked; ++i) ASSERT_EQ(i < c.audible ? 0x5A : 0, dst[i]) << i;
    preview.stop();
  }
  // Not started: silence, all of it.
  KZRL::ExStreamAudioPreview idle(2);
  std::vector<uint8_t> pcm(kAsked, 0xEE);
  EXPECT_TRUE(idle.onGetData("x", reinterpret_cast<float*>(pcm.data()), kAsked, format));
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace

namespace {

// Stop and start while the playback thread pulls, the receive thread hands
// in buffers and the video jitter thread reads the clock: every reader
// works on the stages it copied, never on ones being released.
TEST(RelayPreviewThreadsTest, AudioStopWhilePulledFedAndClocked) {
  KZRL::ExStreamAudioPreview preview(8);
  auto log = std::make_shared<PreviewEventLog>();
  RecordingAudioSource source(log);
  KZME::ExStreamAudioPreviewParam param;
  param.renderSource = &source;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> pulls{0};
  std::atomic<uint64_t> puts{0};
  const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
  std::thread playback([&] {
    std::vector<uint8_t> pcm(960);
    while (!done.load()) {
      // Pulls straight from the preview, so this thread keeps calling during the gaps in which the
      // preview is stopped.
      preview.onGetData("x", reinterpret_cast<float*>(pcm.data()), uint32_t(pcm.size()), format);
      ++pulls;
    }
  });
  std::thread receive([&] {
    // One buffer is reused for all puts; the test is about the life of the stages, not about the
    // content.
    const KZME::SamplePtr buffer = KZME::createAudioSample(64);
    buffer->setUsedSize(64);
    while (!done.load()) {
      preview.onPutData("x", buffer);
      preview.getTimeStamp(64, false);
      ++puts;
    }
  });
  for (int round = 0; round < 20; ++round) {
    preview.start(param);
    const uint64_t p = pulls.load(), q = puts.load();
    // Waits until both threads have finished a call after start. Without this a round could pass
    // with start and stop back to back and no reader in between.
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return pulls.load() > p && puts.load() > q; }));
    preview.stop();
  }
  // Set only after the last stop, so the threads have also met the preview in its stopped state.
  done = true;
  playback.join();
  receive.join();
}

// Key-frame requests from decoder threads meet a stop that clears the host.
TEST(RelayPreviewThreadsTest, VideoStopWhileDecoderAsksForKeyFrames) {
  auto log = std::make_shared<PreviewEventLog>();
  RecordingPreviewRenderSource source(log);
  auto host = std::make_shared<RecordingPreviewVideoHost>(log);
  KZRL::ExStreamVideoPreview preview(10);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> asks{0};
  // Asks without pause, whether the preview is started or not, so requests fall before, during and
  // after each stop.
  std::thread decoderSide([&] {
    while (!done.load()) {
      preview.onRequestIDR(3000);
      ++asks;
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 10; ++round) {
    preview.start(previewParam(&source, host));
    const uint64_t a = asks.load();
    // Makes certain that at least one request completes after start before stop takes the host
    // away.
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return asks.load() > a; }));
    preview.stop();
  }
  done = true;
  decoderSide.join();
}

}  // namespace

namespace {

// Keeps the latest stream list the host reported, so that the test can play the part of the
// session and confirm it.
class ReportedListRecorder : public KZME::IExStreamVideoHostCallback {
 public:
  void onStreamListChanged(const KZME::ExStreamVideoHostParam& param) override {
    std::lock_guard<std::mutex> lock(mutex);
    last = param;
  }
  // Returns a copy made under the lock and leaves the stored list in place.
  KZME::ExStreamVideoHostParam take() {
    std::lock_guard<std::mutex> lock(mutex);
    return last;
  }
  std::mutex mutex;
  KZME::ExStreamVideoHostParam last;
};

// Records each sink request as "id:WxH" to check the size with which the preview registers.
class SinkSizeRecorder : public KZME::IVideoRenderSourceCallback {
 public:
  void onVideoSinkRequested(const std::string& id, int32_t, int32_t, int32_t width, int32_t height, int32_t, int32_t,
                            int32_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    sizes.push_back(id + ":" + std::to_string(width) + "x" + std::to_string(height));
  }
  void onVideoSinkReleased(const std::string&, int32_t) override {}
  void onVideoFrameReady(const std::string&, int32_t, const std::shared_ptr<KZPLAT::Sample>&, uint32_t, uint32_t,
                         uint64_t, int32_t) override {}
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return sizes;
  }
  std::mutex mutex;
  std::vector<std::string> sizes;
};

// An ffmpeg-made H.264 clip sent as plain RTP on loopback to a started video
// host: the preview's render source entry hands out ffmpeg's own pictures.
TEST(RelayPreviewLoopbackTest, VideoClipThroughStartedHostDecodesAsFfmpeg) {
  if (!rtppeer::peerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  constexpr uint32_t kWidth = 320, kHeight = 240;
  constexpr size_t kFrames = 20;
  KZPLAT::test::TempDir dir("exvspreview");
  const std::string clip = dir.file("clip.h264");
  const std::string raw = dir.file("clip.yuv");
  // Every picture of the test source must be reproducible and in order: no B-frames means decoding
  // order equals display order. A key frame at least every 10 frames puts a second one inside the
  // 20.
  ASSERT_EQ(0, rtppeer::runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2=size=320x240:rate=30 "
                                   "-frames:v " + std::to_string(kFrames) +
                                   " -c:v libx264 -preset ultrafast -tune zerolatency -bf 0 -g 10 -threads 1 -f h264 -y " +
                                   clip + " >/dev/null 2>&1"));
  // The reference is the same clip decoded by ffmpeg, not the source pictures, because the
  // encoding has already changed those.
  ASSERT_EQ(0, rtppeer::runCommand("ffmpeg -nostdin -loglevel error -threads 1 -f h264 -i " + clip +
                                   " -pix_fmt yuv420p -f rawvideo -y " + raw + " >/dev/null 2>&1"));
  const std::string rawBytes = KZPLAT::test::readFile(raw);
  const size_t pictureSize = KZVF::packedI420Size(kWidth, kHeight);
  std::vector<rtptest::Bytes> pictures;
  // Cuts the raw file into whole pictures of 320 x 240 x 3 / 2 = 115200 bytes. An incomplete rest
  // at the end is left out, and the count below would then expose it.
  for (size_t at = 0; at + pictureSize <= rawBytes.size(); at += pictureSize) {
    pictures.emplace_back(rawBytes.begin() + at, rawBytes.begin() + at + pictureSize);
  }
  ASSERT_EQ(kFrames, pictures.size());
  // As the client sends it: payload type 106 with the video header extension.
  const auto frames =
      vrecvtest::extensionFrames(rtppeer::peerReceive("-f h264 -i " + clip + " -c copy -f rtp -payload_type 106"),
                                 KZRL::kRelayFirstSsrc, 106, [](uint32_t ts) { return ts / 90; });
  // One entry per frame is needed, since the sending loop waits once for each entry. The capture
  // times passed in above are RTP ticks divided by 90, thus milliseconds: 3000 ticks are about 33
  // ms.
  ASSERT_EQ(kFrames, frames.size());

  auto host = std::make_shared<KZRL::ExStreamVideoHost>("exshost_v_preview");
  ReportedListRecorder reported;
  host->setCallback(&reported);
  KZME::ExStreamVideoHostParam hostParam;
  KZME::BasicParam& b = hostParam.basic;
  b = relaytest::loopbackBasic("exvs", 106);
  // Must follow the assignment above, which replaces the whole basic block through the reference
  // b.
  b.rtpSampleRate = 90000;
  host->start(hostParam);
  ASSERT_TRUE(host->isStarted());

  KZME::VideoRenderSourceImp render(5);
  SinkSizeRecorder sinks;
  render.setCallback(&sinks);
  {
    KZRL::ExStreamVideoPreview preview(21);
    KZME::ExStreamVideoPreviewParam param = previewParam(&render, host);
    param.width = kWidth;
    param.height = kHeight;
    preview.start(param);
    // The session confirms the list the client must produce.
    host->update(reported.take());
    // One preview made one request, so the confirmed list holds one stream.
    ASSERT_EQ(1u, host->getParam().streams.size());

    vrecvtest::LoopbackSender sender(uint16_t(b.localPort));
    std::vector<rtptest::Bytes> pulled;
    std::shared_ptr<KZPLAT::Sample> previous;
    for (size_t i = 0; i < frames.size(); ++i) {
      // One frame at a time: the one-frame jitter stage would otherwise
      // replace frames still waiting, which is its job but not this test's.
      const uint64_t before = preview.outputForTest()->inCount();
      // The counter was read before sending. Read afterwards, it might already include this frame,
      // and the wait would then never see it rise.
      sender.sendAll(frames[i]);
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return preview.outputForTest()->inCount() > before; }))
          << "frame " << i;
      // The output stage counts a frame before the render source holds it.
      std::shared_ptr<KZPLAT::Sample> picture;
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return render.getData(preview.getName(), picture); }))
          << "frame " << i;
      ASSERT_NE(nullptr, picture);
      // From the second frame on, getData may hand out the picture it gave before. The same sample
      // is not collected twice.
      if (picture != previous) pulled.emplace_back(picture->getData(), picture->getData() + picture->getUsedSize());
      // Holding the old sample also keeps its memory in use, so a new picture cannot turn up at
      // the same address and pass for the old one.
      previous = picture;
    }
    ASSERT_FALSE(pulled.empty());
    // Looks for each pulled picture at or after the position following the last match, comparing
    // all bytes. If pictures 0 and 2 were pulled, next would run 0, 1, 2, 3 and the order would be
    // accepted; the count after the loop then catches the lost picture 1.
    size_t next = 0;
    for (size_t i = 0; i < pulled.size(); ++i) {
      while (next < pictures.size() && pictures[next] != pulled[i]) ++next;
      ASSERT_LT(next, pictures.size()) << "pulled picture " << i << " is none of ffmpeg's, or out of order";
      ++next;
    }
    EXPECT_EQ(kFrames, pulled.size());
    const std::vector<std::string> sizes = sinks.taken();
    ASSERT_FALSE(sizes.empty());
    EXPECT_EQ(preview.getName() + ":320x240", sizes.front());
    preview.stop();
  }
  // The recorder was declared after the render source and is destroyed first, so the source must
  // not keep a pointer to it.
  render.setCallback(nullptr);
  host->stop();
}

}  // namespace

namespace {

// Power of `hz` in the samples (Goertzel).
double tonePower(const std::vector<int16_t>& pcm, double hz, double rate) {
  // The filter needs just this one coefficient per frequency, for example about 1.983 for 1000 Hz
  // at 48000. The power grows with the number of samples, so results may only be compared when
  // they come from the same vector.
  const double k = 2 * std::cos(2 * aetest::kPi * hz / rate);
  double s1 = 0, s2 = 0;
  for (int16_t x : pcm) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Opus frames of a 1 kHz tone from the engine's own encoder, sent as RTP to a
// started audio host: the PCM the playback pulls from the preview is 1 kHz.
TEST(RelayPreviewLoopbackTest, AudioToneThroughStartedHostPlaysAsTone) {
  // Each frame is 960 samples, or 20 ms at 48 kHz.
  constexpr int kFrames = 100;  // 2 s
  auto host = std::make_shared<KZRL::ExStreamAudioHost>("exshost_a_preview");
  const KZME::BasicParam b = relaytest::loopbackBasic("exas", 99);
  host->start(b);
  ASSERT_TRUE(host->isStarted());

  KZME::AudioRenderSourceImp render(7);
  KZRL::ExStreamAudioPreview preview(22);
  KZME::ExStreamAudioPreviewParam param;
  param.renderSource = &render;
  param.host = host;
  preview.start(param);

  KZAF::AudioEncoderOpus encoder("exas_test_enc");
  encoder.setBitrate(48000);  // one primary frame per packet
  vrecvtest::LoopbackSender sender(uint16_t(b.localPort));
  const PCMFormat format = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
  std::vector<int16_t> played;
  std::vector<int16_t> block(960);
  // Sender and playback device in one loop, each at its real 20 ms pace.
  auto next = std::chrono::steady_clock::now();
  // The 40 extra rounds send nothing and pull for another 800 ms, so that audio still buffered in
  // the preview is played out.
  for (int f = 0; f < kFrames + 40; ++f) {
    if (f < kFrames) {
      KZME::SamplePtr encoded = KZME::createAudioSample(KZAF::AudioEncoderOpus::kOutputBytes);
      // The last argument moves on by 960 per frame, so the tone runs on from block to block
      // instead of starting afresh, which would add clicks at other frequencies.
      ASSERT_EQ(0, encoder.encode(aetest::pcmSample(aetest::tone(960, 1000, 8000, 48000, size_t(f) * 960)), encoded));
      const auto* ep = encoded->getParam<KZME::AudioSampleParam>();
      // Sequence number and timestamp follow from f: frame 2 has number 2 and timestamp 1920. Only
      // the primary part of the encoded buffer is sent, not its full capacity.
      sender.send(relaytest::audioRtp(KZRL::ExStreamAudioHost::kAudioSsrc, uint16_t(f), uint32_t(f) * 960,
                                      uint32_t(KZPLAT::currentTimeMs()),
                                      relaytest::Bytes(encoded->getData(), encoded->getData() + ep->primaryLength)));
    }
    // The deadline advances from the previous deadline and not from the current time, so late
    // wake-ups do not add up over the 140 rounds.
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    // The size is in bytes: 960 samples of 16 bits are 1920. The pull fails until the preview has
    // registered, and such rounds add nothing, so played holds no made-up silence at its start.
    if (render.getData(preview.getName(), reinterpret_cast<float*>(block.data()), 1920, format)) {
      played.insert(played.end(), block.begin(), block.end());
    }
  }
  preview.stop();
  host->stop();

  // One second is the minimum, out of at most 140 x 960 = 134400 samples, which leaves room for
  // the time before registration.
  ASSERT_GE(played.size(), size_t(48000));  // registered once audio arrived, then pulled
  const double at1k = tonePower(played, 1000, 48000);
  for (double other : {500.0, 700.0, 1400.0, 2000.0}) {
    // The comparison is relative, so it holds at any volume but would also accept a very faint
    // tone.
    EXPECT_GT(at1k, 20 * tonePower(played, other, 48000)) << other << " Hz";
  }
  size_t loud = 0;
  // Counts samples clearly above silence, which covers the level that the power ratio leaves open.
  // At least half a second of them must be loud, so a short burst followed by silence fails.
  for (int16_t x : played) loud += std::abs(int(x)) > 2000;
  EXPECT_GT(loud, size_t(48000) / 2);
}

}  // namespace
