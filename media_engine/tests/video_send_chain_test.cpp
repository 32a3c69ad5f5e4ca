// Video send chain and its per-stream sub-chains: stage lists per flags, the
// capture registration, key-frame / retransmission / probe routing, keep or
// rebuild on update, reports, the source switch, and teardown while frames
// flow.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/CryptoUtil.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "kzudp/src/KZUDPInterfaces.h"
#include "media_engine/include/ChainFactory.h"
#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSinkImp.h"
#include "media_engine/src/Network/BitrateControl.h"
#include "media_engine/src/Network/FECSendProcessor.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Network/PacketSendProcessor.h"
#include "media_engine/src/Network/SendSocketProcessor.h"
#include "media_engine/src/Transport/KZNetworkProcessor.h"
#include "media_engine/src/Video/MfxSession.h"
#include "media_engine/src/Video/VideoResampleProcessor.h"
#include "media_engine/src/Video/VideoSendProcChain.h"
#include "media_engine/src/Video/VideoSendSubProcChain.h"

namespace {

using KZVF::VideoSendProcChain;
using KZVF::VideoSendSubProcChain;

// Every call the fakes below see, one line each, across threads.
class SendChainJournal {
 public:
  // Called from the test thread, the shared thread and stage threads alike. Order across threads
  // is the order in which they got the lock.
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(_lock);
    _lines.push_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(_lock);
    std::vector<std::string> out;
    // Swapping under the lock empties the journal in one step, so a line added meanwhile lands
    // either in this result or in the next one, never in both.
    out.swap(_lines);
    return out;
  }
  // Leaves the lines in place, unlike take(), so it can be polled inside waitUntil.
  size_t count(const std::string& line) {
    std::lock_guard<std::mutex> lock(_lock);
    size_t n = 0;
    for (const auto& l : _lines) n += l == line;
    return n;
  }

 private:
  std::mutex _lock;
  std::vector<std::string> _lines;
};

// Stands for the service that starts and stops cameras.
class SendChainCameraService : public KZME::IVideoCaptureSourceCallback {
 public:
  explicit SendChainCameraService(SendChainJournal* journal) : _journal(journal) {}
  void onVideoSourceRequested(const std::string& id, int32_t key, uint32_t w, uint32_t h, float fps) override {
    std::ostringstream line;
    // The float rate prints without decimals when it is whole, giving lines such as "camera on 40
    // 640x360@15". The id is left out because the tests tell sinks apart by their key.
    line << "camera on " << key << " " << w << "x" << h << "@" << fps;
    _journal->add(line.str());
  }
  void onVideoSourceReleased(const std::string& id, int32_t key) override {
    _journal->add("camera off " + std::to_string(key));
  }
  void onVideoInputException(int32_t, bool) override {}

 private:
  SendChainJournal* _journal;
};

// An encoder stage that encodes nothing: it counts frames, records requests
// and reconfigurations, and reports the statistics a test scripts.
class SendChainScriptedEncoder : public KZVF::EncoderProcessor {
 public:
  SendChainScriptedEncoder(const KZME::VideoEncoderProcessorParam& param, const std::string& name,
                           SendChainJournal* journal, std::shared_ptr<KZME::VideoEncoderStatistics> script)
      : EncoderProcessor(param, name), _journal(journal), _script(std::move(script)) {
    // Written on construction, so a line such as "encoder 8 type 5 pt 98" tells a test that a
    // stream was built or rebuilt, and with which settings.
    _journal->add("encoder " + std::to_string(param.ssrc) + " type " +
                  std::to_string(param.encoderParam.encoderType) + " pt " +
                  std::to_string(param.encoderParam.algorithmType));
  }
  // Stops here and not in the base destructor: by then this class's overrides and members are
  // gone, and a frame still being processed would reach them.
  ~SendChainScriptedEncoder() override { stop(); }

  void requestKeyFrame(bool fromSend, bool delayable) override {
    _journal->add("idr " + std::to_string(param()->ssrc) + " fromSend " + std::to_string(fromSend) + " delayable " +
                  std::to_string(delayable));
  }
  // Returns the script as it stands at the time of the call, so a test can change figures after
  // the encoder was built.
  KZME::VideoEncoderStatistics getStatistics() override { return _script ? *_script : KZME::VideoEncoderStatistics(); }

  // One counter for all encoders of a test, raised on their own threads. It outlives the fixture,
  // hence the reset in SetUp; tests with several streams see the sum.
  static std::atomic<int> frames;

 protected:
  bool encodeFrame(const KZME::SamplePtr&, const std::string&) override {
    ++frames;
    return true;
  }
  void handleReconfigEncoder(const KZVF::VideoEncoderParameter& p) override {
    // Records the bit rate of the first layer only.
    _journal->add("reconfig " + std::to_string(param()->ssrc) + " bitrate " + std::to_string(p.bitRate[0]) + " " +
                  std::to_string(p.width) + "x" + std::to_string(p.height));
  }

 private:
  SendChainJournal* _journal;
  std::shared_ptr<KZME::VideoEncoderStatistics> _script;
};
std::atomic<int> SendChainScriptedEncoder::frames{0};

// A sender that records its commands and answers a scripted send status.
class SendChainScriptedSender : public KZNW::IPacketSendProcessor {
 public:
  SendChainScriptedSender(const std::string& name, std::unique_ptr<KZME::RtpSendProcessorParam> param,
                          SendChainJournal* journal, std::shared_ptr<KZNW::PacketSendStatus> script)
      : IPacketSendProcessor(name, std::move(param), 1), _journal(journal), _script(std::move(script)) {}
  // Stops before this class's overrides go away, for the same reason as the scripted encoder.
  ~SendChainScriptedSender() override { stop(); }

  KZNW::PacketSendStatus getSendStatus() override { return _script ? *_script : KZNW::PacketSendStatus(); }
  // list() puts a space before each number, so stream 2 with packets 5 and 6 gives "nack 2 5 6".
  void retransmit(const std::vector<uint16_t>& s) override { _journal->add("nack " + ssrc() + list(s)); }
  void rtpRetransmit(const std::vector<uint16_t>& s) override { _journal->add("retrans " + ssrc() + list(s)); }
  void setRelayMode(bool) override {}
  void setSRTPMode(KZME::EncryptionMode, const std::vector<uint8_t>&, const std::vector<uint8_t>&) override {}
  void enableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode, uint64_t start) override {
    // The order is stream, enable, bitrate, duration, mode, start: "probe 1 1 600000 5 1 9". Flags
    // print as 0 or 1.
    _journal->add("probe " + ssrc() + " " + std::to_string(enable) + " " + std::to_string(bitrate) + " " +
                  std::to_string(duration) + " " + std::to_string(mode) + " " + std::to_string(start));
  }
  void update(const KZME::RtpSendProcessorParam* p, const KZME::BasicParam*) override {
    _journal->add("sender update " + ssrc() + " pt " + std::to_string(p->localPayloadType) + "/" +
                  std::to_string(p->sendPayloadType));
  }
  void setBitrate(uint32_t bitrate, bool) override { _journal->add("pace " + ssrc() + " " + std::to_string(bitrate)); }

 protected:
  bool onProcessData(const KZME::SamplePtr&, const std::string&) override { return true; }

 private:
  // The cast holds because the constructor accepts nothing but an RtpSendProcessorParam.
  std::string ssrc() { return std::to_string(static_cast<KZME::RtpSendProcessorParam*>(getParameter())->ssrc); }
  static std::string list(const std::vector<uint16_t>& s) {
    std::string out;
    for (uint16_t v : s) out += " " + std::to_string(v);
    return out;
  }
  SendChainJournal* _journal;
  std::shared_ptr<KZNW::PacketSendStatus> _script;
};

class SendChainCallbacks : public KZME::IVideoSendProcChainCallbacks {
 public:
  void onContentSceneChanged(uint32_t, uint32_t) override {}
  void onRequestKeyFrame(uint32_t, bool) override {}
};

// A packed I420 frame of the given size, every byte `value`.
struct SendChainFrame {
  // Owns the pixels that the record's plane pointers refer to. A copy of the struct would still
  // point into the original's buffer, so keep the original alive for as long as the record is
  // used.
  std::vector<uint8_t> bytes;
  KZME::VideoCaptureFrame record;
  SendChainFrame(uint16_t w, uint16_t h, uint64_t ts) {
    // Luma is followed by U and V without gaps: at 320x180 the buffer is 86400 bytes, with U at
    // 57600 and V at 72000. Sizes should be even, since the chroma planes use halved dimensions.
    bytes.assign(size_t(w) * h * 3 / 2, 0x40);
    record.plane0 = bytes.data();
    record.stride0 = w;
    record.plane1 = bytes.data() + size_t(w) * h;
    record.stride1 = w / 2;
    record.plane2 = bytes.data() + size_t(w) * h + size_t(w / 2) * (h / 2);
    record.stride2 = w / 2;
    record.width = w;
    record.height = h;
    record.captureTime = ts;
    record.format = KZME::kPixelFormatI420;
  }
};

// A 320x180 H.264 stream with one 15 fps layer. The ssrc doubles as the stream id, and tests
// change single fields of the result to describe their case.
KZME::VideoSendStreamParam sendChainStream(int ssrc, unsigned bitrate, const std::string& source = "cam") {
  KZME::VideoSendStreamParam s;
  s.streamId = ssrc;
  s.width = 320;
  s.height = 180;
  s.codec = 264;
  s.sourceId = source;
  s.layers.push_back({15.0f, bitrate});
  return s;
}

// The flags select the stages, as StagesFollowTheFlags shows: 0x01 the resampler, 0x02 the
// encoder, 0x04 the RTP sender, 0x10 the FEC stage and 0x20 the socket. The session id 3 and the
// name "m" end up in the stage names.
KZME::VideoSendParam sendChainParam(int flags, std::vector<KZME::VideoSendStreamParam> streams) {
  KZME::VideoSendParam p;
  p.basic.sessionID = 3;
  p.basic.name = "m";
  p.basic.localPayloadType = 96;
  p.basic.remotePayloadType = 97;
  p.flags = flags;
  for (auto& s : streams) p.streams.push_back(s);
  return p;
}

class VideoSendChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The crypto library keeps state of the thread that first initialises
    // it until that thread ends; "MESharedThread" outlives the leak check,
    // so the test thread goes first.
    { KZPLAT::IncrementalSha1 initialiseCryptoHere; }
    // The chains run on "MESharedThread"; another test may have stopped it.
    KZME::MESharedThreads::getInstance().start();
    // Has to be in place before a chain is made, because sub-chains get their encoder and sender
    // through these factories. The lambdas capture the fixture, so TearDown takes them out again
    // before it is destroyed.
    VideoSendSubProcChain::setEncoderFactoryForTest(
        [this](KZME::VideoEncoderProcessorParam* p, const std::string& name) -> KZVF::EncoderProcessor* {
          return new SendChainScriptedEncoder(*p, name, &journal, encoderScript);
        });
    VideoSendSubProcChain::setSenderFactoryForTest(
        [this](bool, const std::string& name, std::unique_ptr<KZME::RtpSendProcessorParam> p)
            -> std::unique_ptr<KZNW::IPacketSendProcessor> {
          // Read when a sender is built, so a test sets realSenders before makeChain.
          if (realSenders) return std::make_unique<KZNW::PacketSendProcessor>(name, std::move(p), 1);
          return std::make_unique<SendChainScriptedSender>(name, std::move(p), &journal, senderScript);
        });
    sink.setCallback(&service);
    SendChainScriptedEncoder::frames = 0;
  }
  void TearDown() override {
    VideoSendSubProcChain::setEncoderFactoryForTest(nullptr);
    VideoSendSubProcChain::setSenderFactoryForTest(nullptr);
    KZVF::setHardwareMfxSessionAvailableForTest(-1);
  }

  std::unique_ptr<VideoSendProcChain> makeChain(KZME::VideoSendParam p, KZNW::IRTCPSession* rtcp = nullptr) {
    // Fills in the fixture's sink only when the test named none. The chain receives plain pointers
    // to the sink and the callbacks, which are fixture members and so outlive a chain held in a
    // test body.
    if (p.captureSink == nullptr) p.captureSink = &sink;
    return std::make_unique<VideoSendProcChain>(p, &callbacks, rtcp);
  }
  // Waits until everything posted to "MESharedThread" so far has run.
  static void settle() {
    struct Noop {
      void run() {}
    } noop;
    // The call returns only after the no-op has run, which is why it may live on this stack frame.
    // Work that goes on in a stage's own thread is not covered; tests wait for that with
    // waitUntil.
    KZPLAT_POST_AND_WAIT(KZME::MESharedThreads::getInstance().getSharedQueue(), false, &noop, &Noop::run);
  }
  // Lines of the journal that start with prefix, the rest dropped.
  std::vector<std::string> takeLines(const std::string& prefix) {
    // Empties the whole journal, not just the matching lines: looking for "camera" first and
    // "encoder" afterwards would lose the encoder lines. An empty prefix matches each line and so
    // serves to clear.
    std::vector<std::string> out;
    for (const auto& l : journal.take()) {
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    }
    return out;
  }

  // Declared first and therefore destroyed last among these members, since the service below holds
  // a pointer to it.
  SendChainJournal journal;
  SendChainCameraService service{&journal};
  SendChainCallbacks callbacks;
  // The 40 is the key that shows up in the "camera on 40" and "camera off 40" lines.
  KZME::VideoCaptureSinkImp sink{0, 40};
  // Both scripts are shared with the fake stages, so a change made here reaches encoders and
  // senders that already exist.
  std::shared_ptr<KZME::VideoEncoderStatistics> encoderScript = std::make_shared<KZME::VideoEncoderStatistics>();
  std::shared_ptr<KZNW::PacketSendStatus> senderScript = std::make_shared<KZNW::PacketSendStatus>();
  bool realSenders = false;
};

TEST_F(VideoSendChainTest, StagesFollowTheFlags) {
  realSenders = true;
  struct Case {
    int flags;
    std::vector<std::string> stages;  // suffixes, first stage first
    bool fec;
    bool socket;
  };
  // The second case adds only 0x10 to the first and gains the FEC stage. The last two lack 0x20
  // and so have no socket; 0x06 also lacks the resampler and 0x03 the sender.
  const Case cases[] = {
      {0x27, {"_rsp", "_vEnc", "_rtp"}, false, true},
      {0x37, {"_rsp", "_vEnc", "_rtp"}, true, true},
      {0x06, {"_vEnc", "_rtp"}, false, false},
      {0x03, {"_rsp", "_vEnc"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    auto chain = makeChain(sendChainParam(c.flags, {sendChainStream(7, 300000)}));
    EXPECT_EQ(c.fec, chain->getFecProcessor() != nullptr);
    EXPECT_EQ(c.socket, chain->getSocketProcessor() != nullptr);
    chain->withSubChain(7, [&](VideoSendSubProcChain* sub) {
      // An ASSERT inside the lambda leaves only the lambda, so the checks after withSubChain still
      // run.
      ASSERT_NE(nullptr, sub);
      std::vector<std::string> expected;
      // The name, the suffix, the ssrc, "vt" and the session id joined together: "m_rsp7vt3".
      for (const auto& suffix : c.stages) expected.push_back("m" + suffix + "7vt3");
      EXPECT_EQ(expected, sub->getStageNames());
      if (sub->getSender()) {
        // The sender sends into the FEC stage when there is one, else the socket.
        KZME::Processor* next = chain->getFecProcessor() ? static_cast<KZME::Processor*>(chain->getFecProcessor())
                                                         : chain->getSocketProcessor();
        std::vector<KZME::Processor*> expected;
        // With flags 0x06 neither stage exists and the sender must have no downstream at all.
        if (next) expected.push_back(next);
        EXPECT_EQ(expected, sub->getSender()->getDownstreams());
      }
      if (sub->getResampler() && sub->getEncoder()) {
        EXPECT_EQ(std::vector<KZME::Processor*>{sub->getEncoder()}, sub->getResampler()->getDownstreams());
      }
    });
    if (c.fec) {
      EXPECT_EQ(std::vector<KZME::Processor*>{chain->getSocketProcessor()},
                chain->getFecProcessor()->getDownstreams());
    }
  }
}

TEST_F(VideoSendChainTest, StageRecordsCarryTheStreamValues) {
  realSenders = true;
  // An H.265 stream with two layers. Codec 265 has to turn the payload type into 98 on both sides,
  // although the basic record says 96 and 97.
  KZME::VideoSendStreamParam h265 = sendChainStream(8, 200000);
  h265.codec = 265;
  h265.layers.push_back({30.0f, 100000});
  h265.intraPeriod = 2;
  h265.contentStream = true;
  KZME::VideoSendParam p = sendChainParam(0x07, {h265});
  p.basic.enableFullRetrans = true;
  auto chain = makeChain(p);
  EXPECT_EQ(std::vector<std::string>{"encoder 8 type 5 pt 98"}, takeLines("encoder"));
  chain->withSubChain(8, [&](VideoSendSubProcChain* sub) {
    ASSERT_NE(nullptr, sub);
    auto* rtp = static_cast<KZME::RtpSendProcessorParam*>(sub->getSender()->getParameter());
    EXPECT_EQ(8u, rtp->ssrc);
    EXPECT_EQ(98, rtp->localPayloadType);
    EXPECT_EQ(98, rtp->sendPayloadType);
    EXPECT_EQ(1, rtp->retransmitEnabled);
    EXPECT_EQ(20u, rtp->keepAliveInterval);
    auto* enc = static_cast<KZME::VideoEncoderProcessorParam*>(sub->getEncoder()->getParameter());
    // Each layer's bit rate goes to its own slot, in the order given, and a slot without a layer
    // stays 0.
    EXPECT_EQ(200000, enc->encoderParam.bitRate[0]);
    EXPECT_EQ(100000, enc->encoderParam.bitRate[1]);
    EXPECT_EQ(0, enc->encoderParam.bitRate[2]);
    EXPECT_FLOAT_EQ(30.0f, enc->encoderParam.frameRate);
    // The period is given as 2 and counted in frames here: 2 x 30 = 60. The rate used is the
    // second layer's 30 fps and not the first layer's 15, which would give 30.
    EXPECT_EQ(60, enc->encoderParam.intraPeriod);
    EXPECT_TRUE(enc->encoderParam.rateControl);
    auto* rsp = static_cast<KZME::VideoResampleProcessorParam*>(sub->getResampler()->getParameter());
    // A content stream must not lose its edges, so cropping is off; the resampler pads such
    // pictures instead.
    EXPECT_FALSE(rsp->crop);
    EXPECT_EQ(320, rsp->width);
  });
}

// Type 2 asks for the hardware encoder; where no hardware session can start
// the stream must still get a real resampler and a software encoder.
TEST_F(VideoSendChainTest, HardwareEncoderTypeFallsBackWithoutAHardwareSession) {
  struct Case {
    int probe;
    int sinkMode;
    bool skip;
    int encoderType;
  };
  // With no hardware session, mode 1 falls back to software type 5 and the resampler works. With a
  // session, type 2 stays and the resampler is told to skip. A sink in mode 3 keeps the skip even
  // though the encoder falls back, so the two decisions are not the same one.
  const Case cases[] = {{0, 1, false, 5}, {1, 1, true, 2}, {0, 3, true, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.probe) + " mode " + std::to_string(c.sinkMode));
    // The probe answer has to be set before the chain is built, as the encoder type is settled
    // during construction.
    KZVF::setHardwareMfxSessionAvailableForTest(c.probe);
    // Declared before the chain, so it is still there when the chain is destroyed at the end of
    // each round.
    KZME::VideoCaptureSinkImp modeSink(0, 41);
    modeSink.setMode(c.sinkMode);
    KZME::VideoSendStreamParam s = sendChainStream(9, 300000);
    s.encoderType = 2;
    KZME::VideoSendParam p = sendChainParam(0x03, {s});
    p.captureSink = &modeSink;
    journal.take();
    auto chain = makeChain(p);
    EXPECT_EQ(std::vector<std::string>{"encoder 9 type " + std::to_string(c.encoderType) + " pt 96"},
              takeLines("encoder"));
    chain->withSubChain(9, [&](VideoSendSubProcChain* sub) {
      auto* rsp = static_cast<KZME::VideoResampleProcessorParam*>(sub->getResampler()->getParameter());
      EXPECT_EQ(c.skip, rsp->skip);
    });
  }
}

// A started sub-chain registers with its capture sink, which asks the
// service for the camera; stop releases it and frames stop reaching the
// encoder.
TEST_F(VideoSendChainTest, StartAsksForTheCameraAndStopReleasesIt) {
  auto chain = makeChain(sendChainParam(0x03, {sendChainStream(5, 300000)}));
  settle();
  EXPECT_TRUE(takeLines("camera").empty());
  // Put before the start, so it must not reach the encoder. If it did, the exact frame counts
  // awaited below would be one too high.
  SendChainFrame early(320, 180, 1);
  sink.putFrame("video_capture_pool", early.record);

  chain->start();
  settle();
  EXPECT_EQ(std::vector<std::string>{"camera on 40 640x360@15"}, takeLines("camera"));
  for (int i = 0; i < 3; ++i) {
    // Timestamps step by 100 ms, while 15 fps allows one picture about each 67 ms, so no frame is
    // lost to pacing.
    SendChainFrame f(320, 180, 1000 + 100 * i);  // spaced beyond the sink's 15 fps pacing
    EXPECT_TRUE(sink.putFrame("video_capture_pool", f.record));
    // A camera's pace: the stream keeps only the newest pictures waiting.
    EXPECT_TRUE(KZPLAT::test::waitUntil([i] { return SendChainScriptedEncoder::frames.load() == i + 1; }));
  }

  chain->stop();
  settle();
  EXPECT_EQ(std::vector<std::string>{"camera off 40"}, takeLines("camera"));
  // stop() takes the sub-chains away altogether instead of just halting them.
  EXPECT_TRUE(chain->getSubChainSsrcs().empty());
  // A start alone does not bring the streams back; an update does.
  chain->start();
  settle();
  EXPECT_TRUE(chain->getSubChainSsrcs().empty());
  // The chain is started at this point, so the stream this update builds is started too and asks
  // for the camera again.
  chain->update(sendChainParam(0x03, {sendChainStream(5, 300000)}));
  settle();
  EXPECT_EQ(std::vector<uint32_t>{5}, chain->getSubChainSsrcs());
  EXPECT_EQ(std::vector<std::string>{"camera on 40 640x360@15"}, takeLines("camera"));
}

// A send chain starved of processor time takes the camera's pictures as they
// come: the first stage keeps the newest two waiting and counts the rest as
// its drops, instead of holding every picture since it last ran.
TEST_F(VideoSendChainTest, StarvedFirstStageKeepsOnlyTheNewestPictures) {
  auto chain = makeChain(sendChainParam(0x03, {sendChainStream(5, 300000)}));
  chain->start();
  settle();
  KZME::ThreadedProcessor* first = nullptr;
  // The pointer is used outside the callback, which is fine only as long as the chain neither
  // stops nor replaces this stream. Hence stop() comes last in the test.
  chain->withSubChain(5, [&](VideoSendSubProcChain* sub) { first = sub->getResampler(); });
  ASSERT_NE(first, nullptr);

  // Holds the first stage's thread, as a busy machine does.
  struct Gate {
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    void hold() {
      // Announces that the stage's thread is now held, then sleeps until the test opens the gate.
      // The predicate covers a wake-up without cause and a gate that was opened early.
      std::unique_lock<std::mutex> l(lock);
      entered = true;
      cv.notify_all();
      cv.wait(l, [this] { return open; });
    }
  } gate;
  KZPLAT_POST(*first->getWorkQueue(), false, &gate, &Gate::hold);
  {
    std::unique_lock<std::mutex> l(gate.lock);
    // Waits until hold() is really running. Otherwise the gate would itself still sit in the
    // queue, and neither the pending count nor the drops would say anything about pictures.
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(10), [&] { return gate.entered; }));
  }
  constexpr int kPictures = 12;
  for (int i = 0; i < kPictures; ++i) {
    SendChainFrame f(320, 180, 1000 + 100 * i);  // spaced beyond the sink's 15 fps pacing
    // Returns true for pictures that are later dropped too: the sink delivered them, and the
    // dropping happens in the stage's own waiting list.
    ASSERT_TRUE(sink.putFrame("video_capture_pool", f.record));
  }
  // Twelve pictures must not leave twelve queued tasks; one pending task is enough to handle
  // whatever waits.
  EXPECT_LE(first->getWorkQueue()->getPendingCount(), 1);
  {
    std::lock_guard<std::mutex> l(gate.lock);
    // Set under the lock, so hold() cannot check the flag and then miss the notification.
    gate.open = true;
    gate.cv.notify_all();
  }
  EXPECT_TRUE(KZPLAT::test::waitUntil([] {
    return SendChainScriptedEncoder::frames.load() == static_cast<int>(VideoSendSubProcChain::kMaxWaitingPictures);
  }));
  const auto statistics = chain->getStatistics();
  ASSERT_EQ(1u, statistics.count(5));
  // Of the 12 pictures the newest two survive, so 10 are counted as dropped.
  EXPECT_EQ(kPictures - VideoSendSubProcChain::kMaxWaitingPictures, statistics.at(5).resample.dropCount);
  chain->stop();
  settle();
}

TEST_F(VideoSendChainTest, KeyFrameAndRetransmissionRequestsReachTheirStream) {
  auto chain = makeChain(sendChainParam(0x26, {sendChainStream(1, 300000), sendChainStream(2, 300000)}));
  KZPLAT::LogCapture log;
  journal.take();

  // A key-frame request starts the stopped sub-chain first.
  chain->requestIDR(2, true);
  settle();
  // The camera line has to come before the key-frame line: the sub-chain is started first, and
  // then its encoder is asked.
  EXPECT_EQ((std::vector<std::string>{"camera on 40 640x360@15", "idr 2 fromSend 1 delayable 1"}), journal.take());
  chain->withSubChain(2, [](VideoSendSubProcChain* sub) { EXPECT_TRUE(sub->isStarted()); });
  chain->withSubChain(1, [](VideoSendSubProcChain* sub) { EXPECT_FALSE(sub->isStarted()); });

  // A request from the receiver arrives with fromSend 0, while the destination change on the next
  // line gives 1 and goes to both streams. The cast selects the argument-less requestIDR of the
  // socket's callback interface.
  chain->onFIRReceived(nullptr, 1);
  static_cast<KZNW::ISendSocketProcessorCallback*>(chain.get())->requestIDR();  // destination changed
  chain->onNACKReceived(nullptr, 2, {5, 6});
  chain->onRtpRetransReceived(nullptr, 1, {9});
  // Stream 77 does not exist, so this request and the next one must produce a log line and no
  // journal entry.
  chain->onNACKReceived(nullptr, 77, {1});
  chain->requestIDR(77, false);
  settle();
  std::vector<std::string> routed;
  for (const auto& line : journal.take()) {
    // Stream 1 gets started by its request, so camera lines may appear here; they are left out
    // because only the routing is compared.
    if (line.compare(0, 6, "camera") != 0) routed.push_back(line);
  }
  EXPECT_EQ((std::vector<std::string>{"idr 1 fromSend 0 delayable 1", "idr 1 fromSend 1 delayable 1",
                                      "idr 2 fromSend 1 delayable 1", "nack 2 5 6", "retrans 1 9"}),
            routed);
  EXPECT_TRUE(log.contains("invalid ssrc nack 77"));
  EXPECT_TRUE(log.contains("invalid req IDR ssrc=77, fromSend=0 fail"));
}

TEST_F(VideoSendChainTest, TransportDropOfPrivateVideoAsksItsEncoderForAKeyFrame) {
  // With 0x0A there is an encoder but no RTP sender, and lost video is reported by the transport
  // itself, by channel number.
  KZME::VideoSendParam p = sendChainParam(0x0A, {sendChainStream(1, 300000)});
  p.basic.remoteRtpChannelId = 5;
  auto chain = makeChain(p);
  KZNW::KZNetworkProcessorHolder& holder = KZNW::KZNetworkProcessorHolder::getInstance();
  KZUDP::IKZUDPCallback* transport = holder.getNetworkProc();
  ASSERT_NE(nullptr, transport);
  settle();
  // Clears the lines written during construction.
  takeLines("");

  transport->onNotify(KZUDP::kKZUDPNotifyKeyFrameNeeded, 6);  // another chain's channel
  settle();
  EXPECT_TRUE(takeLines("idr").empty());
  transport->onNotify(KZUDP::kKZUDPNotifyKeyFrameNeeded, 5);
  settle();
  EXPECT_EQ(std::vector<std::string>{"idr 1 fromSend 1 delayable 1"}, takeLines("idr"));

  // A chain that is gone is asked no more.
  chain.reset();
  transport->onNotify(KZUDP::kKZUDPNotifyKeyFrameNeeded, 5);
  settle();
  EXPECT_TRUE(takeLines("idr").empty());
  // Pairs with getNetworkProc() above and comes after the last use of transport.
  holder.releaseNetworkProc();
}

TEST_F(VideoSendChainTest, UpdateKeepsOrRebuildsAStream) {
  struct Case {
    const char* change;
    std::function<void(KZME::VideoSendStreamParam&)> apply;
    bool kept;
  };
  // Bit rate and size can be changed in a running encoder, so the stream is kept. A different
  // source or encoder type needs new stages, so the sub-chain is built anew.
  const Case cases[] = {
      {"bitrate", [](KZME::VideoSendStreamParam& s) { s.layers.front().bitrate = 500000; }, true},
      {"size", [](KZME::VideoSendStreamParam& s) { s.width = 640, s.height = 360; }, true},
      {"source id", [](KZME::VideoSendStreamParam& s) { s.sourceId = "other"; }, false},
      {"source number", [](KZME::VideoSendStreamParam& s) { s.sourceNumber = 1; }, false},
      {"encoder type", [](KZME::VideoSendStreamParam& s) { s.encoderType = 4; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    auto chain = makeChain(sendChainParam(0x06, {sendChainStream(1, 300000)}));
    chain->start();
    std::string keyBefore;
    // The handler key tells one sub-chain from another, so an unchanged key after the update means
    // that the same one was kept.
    chain->withSubChain(1, [&](VideoSendSubProcChain* sub) { keyBefore = sub->getHandlerKey(); });
    // Drops the lines from construction and start, so the counts below belong to the update alone.
    journal.take();
    KZME::VideoSendStreamParam changed = sendChainStream(1, 300000);
    c.apply(changed);
    chain->update(sendChainParam(0x06, {changed}));
    std::string keyAfter;
    bool started = false;
    chain->withSubChain(1, [&](VideoSendSubProcChain* sub) {
      keyAfter = sub->getHandlerKey();
      started = sub->isStarted();
      EXPECT_EQ(changed, sub->getStream());
    });
    EXPECT_EQ(c.kept, keyBefore == keyAfter);
    EXPECT_TRUE(started);
    if (c.kept) {
      const std::string reconfig = "reconfig 1 bitrate " + std::to_string(changed.layers.front().bitrate) + " " +
                                   std::to_string(changed.width) + "x" + std::to_string(changed.height);
      // Awaited instead of checked at once, because the encoder stage applies a reconfiguration
      // later than update() returns.
      EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return journal.count(reconfig) == 1; }));
      // Holds for the size case too: its bit rate stays 300000, and the pacer is still told once.
      EXPECT_EQ(1u, journal.count("pace 1 " + std::to_string(changed.layers.front().bitrate)));
    } else {
      EXPECT_EQ(1u, journal.count("encoder 1 type " + std::to_string(changed.encoderType) + " pt 96"));
    }
  }
}

TEST_F(VideoSendChainTest, ProbeBandwidthIsSplitByConfiguredBitrate) {
  auto chain = makeChain(sendChainParam(0x06, {sendChainStream(1, 300000), sendChainStream(2, 100000)}));
  KZPLAT::LogCapture log;
  // Not started yet, so both streams refuse with a log line and no sender sees the request.
  chain->onProbeRequestMessage(true, 800000, 5, true, 9);
  settle();
  EXPECT_TRUE(takeLines("probe").empty());
  EXPECT_EQ(2u, log.count("enableProbe not start"));

  chain->start();
  chain->onProbeRequestMessage(true, 800000, 5, true, 9);
  settle();
  // The weights are 300000 and 100000, so 800000 splits 3 to 1 into 600000 and 200000.
  EXPECT_EQ((std::vector<std::string>{"probe 1 1 600000 5 1 9", "probe 2 1 200000 5 1 9"}), takeLines("probe"));

  // No configured bit rate anywhere: equal shares.
  chain->update(sendChainParam(0x06, {sendChainStream(1, 0), sendChainStream(2, 0)}));
  chain->onProbeRequestMessage(true, 800000, 5, false, 0);
  settle();
  EXPECT_EQ((std::vector<std::string>{"probe 1 1 400000 5 0 0", "probe 2 1 400000 5 0 0"}), takeLines("probe"));

  // Stream 1 is gone now, so the whole 800000 goes to stream 2.
  chain->update(sendChainParam(0x06, {sendChainStream(2, 0)}));
  chain->onProbeRequestMessage(true, 800000, 5, false, 0);
  settle();
  // The stream that went away switched its probing off as it stopped.
  EXPECT_EQ((std::vector<std::string>{"probe 1 0 0 0 0 0", "probe 2 1 800000 5 0 0"}), takeLines("probe"));
}

TEST_F(VideoSendChainTest, ExtendedUpdateGivesThePacerItsBitrate) {
  // The control is shared by the whole process, so it is reset before and after: a rate left by
  // another test would break the check for 0, and ours would leak into the next test.
  KZNW::BitrateControl::resetForTest();
  auto chain = makeChain(sendChainParam(0x06, {sendChainStream(1, 300000)}));
  KZME::VideoSendParamEx ex;
  ex.value = 640000;
  ex.kind = 0;  // not to be applied
  chain->updateEx(ex);
  settle();
  EXPECT_EQ(0, KZNW::BitrateControl::getInstance(KZNW::BitrateControlSide_Vesk)->getBitrate());
  ex.kind = 1;
  chain->updateEx(ex);
  settle();
  EXPECT_EQ(640000, KZNW::BitrateControl::getInstance(KZNW::BitrateControlSide_Vesk)->getBitrate());
  KZNW::BitrateControl::resetForTest();
}

// The send status and the FEC total reach the statistics in the ordinary
// mode too (the service takes the session's sent bytes from them).
TEST_F(VideoSendChainTest, StatisticsCarrySenderStatusFecBytesAndPeerFigures) {
  senderScript->bytesSent = 7000;
  senderScript->packetsSent = 7;
  senderScript->encryptionOn = true;
  encoderScript->algorithmType = 96;
  encoderScript->inputCount = 12;
  {
    // Built directly, without a chain, so that the FEC total can be handed in as a chosen number,
    // 1234 here, and checked exactly.
    VideoSendSubProcChain sub("vt3", 4, sendChainParam(0x06, {sendChainStream(4, 250000)}), &sink, nullptr,
                              &callbacks, nullptr);
    KZME::VideoTxStreamStatistics record;
    sub.getStatistics(record, 1234);
    EXPECT_TRUE(record.rtp.isSender);
    EXPECT_EQ(4u, record.rtp.ssrc);
    EXPECT_EQ(7000u, record.rtp.s_bytes);
    EXPECT_EQ(1234u, record.rtp.s_fecBytes);
    EXPECT_TRUE(record.rtp.s_senderStatus);
    EXPECT_EQ(12u, record.encoder.inputCount);
    EXPECT_EQ(250000u, record.configuredBitrate);
  }
  auto chain = makeChain(sendChainParam(0x36, {sendChainStream(4, 250000)}));
  KZME::RTPStreamStatistics peer;
  peer.r_jitter = 9;
  peer.s_roundTripTime = 30;
  peer.s_bytes = 1;  // the chain's own counters stay
  // Figures for stream 4 are merged into its record, while 99 belongs to no stream and must not
  // add an entry. Only what the peer knows is taken, such as jitter and round-trip time; the bytes
  // sent remain the sender's 7000 and not the peer's 1.
  chain->updateRtpStatistics({{4u, peer}, {99u, peer}});
  const auto statistics = chain->getStatistics();
  ASSERT_EQ(1u, statistics.size());
  const KZME::RTPStreamStatistics& rtp = statistics.at(4).rtp;
  EXPECT_EQ(9u, rtp.r_jitter);
  EXPECT_EQ(30u, rtp.s_roundTripTime);
  EXPECT_EQ(7000u, rtp.s_bytes);
  // FEC works for the whole chain, so its total comes from the shared stage and not from the
  // stream's sender.
  EXPECT_EQ(chain->getFecProcessor()->getBytesSent(), rtp.s_fecBytes);
  EXPECT_TRUE(rtp.s_senderStatus);
}

TEST_F(VideoSendChainTest, ReportsRatesAgainstThePreviousSnapshot) {
  // Lives outside the clock's scope but is reset inside it, so that the chain never runs on
  // without the manual clock it was created under.
  std::unique_ptr<VideoSendProcChain> chain;
  {
    KZPLAT::ManualClock clock;
    KZME::MESharedThreads::resetForTest();  // the shared queue runs on the manual clock now
    encoderScript->inputCount = 30;
    encoderScript->outputCount = 30;
    encoderScript->totalBytes = 1000;
    encoderScript->p0Count = 20;
    encoderScript->dropCount = 5;
    senderScript->bytesSent = 2000;
    senderScript->packetsSent = 10;
    senderScript->retransmittedBytes = 100;
    senderScript->probeBytes = 50;
    senderScript->handleTimeSum = 40;
    senderScript->handleTimeCount = 4;
    chain = makeChain(sendChainParam(0x06, {sendChainStream(1, 300000)}));

    // First report: absolute counters, no drop / retransmit / probe / delay.
    clock.advanceMs(1000);
    auto first = chain->getReportStatistics();
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(1u, first[0].ssrc);
    EXPECT_EQ(30u, first[0].beforeFr);
    // 1000 encoded bytes in 1000 ms are 8000 bits per second; likewise 2000 sent bytes give 16000.
    EXPECT_EQ(8000u, first[0].actBw);
    EXPECT_EQ(20u, first[0].t0);
    EXPECT_EQ(16000u, first[0].bw);
    EXPECT_EQ(10u, first[0].totalNum);
    EXPECT_EQ(300000u, first[0].setBw);
    // The script already holds 5 drops, 100 retransmitted and 50 probe bytes, but without an
    // earlier snapshot these figures are reported as 0.
    EXPECT_EQ(0u, first[0].dropFr);
    EXPECT_EQ(0u, first[0].retransBw);
    EXPECT_EQ(0u, first[0].probeBw);
    EXPECT_EQ(0u, first[0].delay);
    // Within the same millisecond: nothing, and the snapshot stays.
    EXPECT_TRUE(chain->getReportStatistics().empty());

    // 500 ms later; two counters fell (a rebuilt stream counts from 0).
    clock.advanceMs(500);
    encoderScript->inputCount = 45;
    encoderScript->outputCount = 12;  // fell
    encoderScript->p0Count = 10;      // fell
    encoderScript->dropCount = 6;
    senderScript->bytesSent = 3000;
    senderScript->retransmittedBytes = 150;
    senderScript->handleTimeSum = 100;
    senderScript->handleTimeCount = 7;
    auto second = chain->getReportStatistics();
    ASSERT_EQ(1u, second.size());
    // Rates are the growth divided by half a second: (45 - 30) / 0.5 = 30.
    EXPECT_EQ(30u, second[0].beforeFr);
    // The counter fell from 30 to 12, so it is taken as counted from zero: 12 / 0.5 = 24. The same
    // rule turns 10 P0 frames into 20 on the next line.
    EXPECT_EQ(24u, second[0].afterFr);
    EXPECT_EQ(20u, second[0].t0);
    EXPECT_EQ(2u, second[0].dropFr);
    // (3000 - 2000) x 8 / 0.5 = 16000, and the retransmissions give (150 - 100) x 8 / 0.5 = 800.
    EXPECT_EQ(16000u, second[0].bw);
    EXPECT_EQ(800u, second[0].retransBw);
    EXPECT_EQ(0u, second[0].probeBw);
    // An average per handled packet and not per second: (100 - 40) / (7 - 4) = 20.
    EXPECT_EQ(20u, second[0].delay);
    chain.reset();
  }
  // The shared queue was created under the manual clock, which no longer exists, so the next test
  // needs a new one.
  KZME::MESharedThreads::resetForTest();
}

// Slot 15: source 1 of side 0 is the media-file capture, source 0 the camera.
TEST_F(VideoSendChainTest, ChangedDataSourceMovesEveryStreamToTheOtherSink) {
  KZME::DeviceProxyRegistry::resetForTest();
  KZME::VideoCaptureSink* camera = KZME::getVideoCaptureSink(0, 0);
  KZME::VideoCaptureSink* file = KZME::getVideoCaptureSink(0, 1);
  camera->setCallback(&service);
  file->setCallback(&service);
  {
    KZME::VideoSendParam p = sendChainParam(0x03, {sendChainStream(6, 300000)});
    // Made without makeChain, which would fill in the fixture's sink and hide the default choice.
    auto chain = std::make_unique<VideoSendProcChain>(p, &callbacks, nullptr);  // no sink named: the camera's
    EXPECT_EQ(camera, chain->getDataSource());
    chain->start();
    settle();
    EXPECT_EQ(std::vector<std::string>{"camera on 0 640x360@15"}, takeLines("camera"));

    chain->changedDataSource(1);
    settle();
    EXPECT_EQ(file, chain->getDataSource());
    chain->withSubChain(6, [&](VideoSendSubProcChain* sub) { EXPECT_EQ(file, sub->getDataSource()); });
    // The file sink has the same service as its callback, yet no "camera on" line may appear:
    // moving to it releases the camera and requests nothing.
    EXPECT_EQ(std::vector<std::string>{"camera off 0"}, takeLines("camera"));
    SendChainFrame f(320, 180, 5);
    // Must go nowhere. The count of exactly 1 awaited below belongs to the file sink's frame.
    camera->putFrame("video_capture_pool", f.record);
    EXPECT_TRUE(file->putFrame("video_capture_pool", f.record));
    EXPECT_TRUE(KZPLAT::test::waitUntil([] { return SendChainScriptedEncoder::frames.load() == 1; }));

    KZPLAT::LogCapture log;
    // Asking for the current source must change nothing, which shows in the missing log line.
    chain->changedDataSource(1);  // already there
    settle();
    EXPECT_FALSE(log.contains("VideoSendProcChain set datasource"));
    chain->changedDataSource(0);
    settle();
    EXPECT_EQ(camera, chain->getDataSource());
    EXPECT_EQ(std::vector<std::string>{"camera on 0 640x360@15"}, takeLines("camera"));
  }
  // These sinks belong to the registry and not to the fixture, so they must let go of the service
  // before it is destroyed.
  camera->setCallback(nullptr);
  file->setCallback(nullptr);
  KZME::DeviceProxyRegistry::resetForTest();
}

// Teardown while the capture thread keeps delivering: stop and destruction
// unregister under the sink's handler lock while a delivery may hold it, so
// the put handler must never wait for anything they hold.
class VideoSendChainThreadsTest : public VideoSendChainTest {};

TEST_F(VideoSendChainThreadsTest, StopAndDestructionWhileFramesFlow) {
  std::atomic<bool> feeding{true};
  std::atomic<uint64_t> fed{0};
  std::thread feeder([&] {
    SendChainFrame f(320, 180, 1);
    while (feeding.load()) {
      // Steps of 70 ms stay above the 67 ms that 15 fps asks for. The counter runs across all
      // rounds, so timestamps keep rising and a new chain is not starved by the pacing.
      f.record.captureTime = 70 * ++fed;  // spaced beyond the sink's 15 fps pacing
      f.record.presentTime = f.record.captureTime;  // the sink fills it in place
      sink.putFrame("video_capture_pool", f.record);
      // A camera's pace, far faster than real; keeps the stage queues short.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto chain = makeChain(sendChainParam(0x07, {sendChainStream(1, 300000), sendChainStream(2, 150000)}));
    chain->start();
    // The frame counter is never reset between rounds, so progress is measured from here.
    const int before = SendChainScriptedEncoder::frames.load();
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return SendChainScriptedEncoder::frames.load() > before + 4; }));
    // Even rounds stop, bring back one stream and start it by a key-frame request before the chain
    // goes; odd rounds destroy a chain that is still running.
    if (round % 2 == 0) {
      chain->stop();
      chain->update(sendChainParam(0x07, {sendChainStream(1, 300000)}));
      chain->requestIDR(1, false);
      settle();
    }
    chain.reset();
    // Nothing reaches an encoder once the chain is gone.
    const int after = SendChainScriptedEncoder::frames.load();
    // Twenty more puts give a delivery that slipped past the teardown time to show up in the frame
    // count.
    const uint64_t target = fed.load() + 20;
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return fed.load() > target; }));
    EXPECT_EQ(after, SendChainScriptedEncoder::frames.load());
  }
  // The feeder uses locals of this test and the fixture's sink by reference, so it has to be
  // joined before either goes away. A std::thread destroyed while still joinable would also end
  // the process.
  feeding = false;
  feeder.join();
}

}  // namespace
