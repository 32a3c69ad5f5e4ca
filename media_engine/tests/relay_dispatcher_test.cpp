/*
 * Feeds hand-built samples into the relay's audio and video dispatchers and checks which handler
 * gets what, in which order, and what is logged. An audio sample goes to a preview handler as it
 * is and to a sender handler as a copy, while a video frame goes to the receivers mapped to its
 * SSRC. The recording handlers keep what they are given, and the video ones share one list so that
 * the order across receivers shows. Handlers are passed as raw pointers, so each has to stay alive
 * until the dispatcher has been told to drop it or gets no more data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/tests/AllocationCounter.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Relay/StreamDispatcher.h"

namespace {

using KZME::SamplePtr;

// Holding the SamplePtr keeps the sample alive, so its address cannot be taken by a later one and
// comparing pointers tells a copy from the original.
struct RelayReceived {
  std::string tag;
  SamplePtr sample;
};

class RecordingAudioConsumer : public KZME::IAudioPutHandler {
 public:
  void onPutData(const std::string& sourceId, const SamplePtr& sample) override { got.push_back({sourceId, sample}); }
  void onPutLoopbackData(const std::string&, const SamplePtr&) override {}
  int32_t getInputLevel() override { return 0; }
  std::vector<RelayReceived> got;
};

// Each receiver writes itself and the frame into a vector owned by the test, which must outlive
// it. One vector for several receivers is what makes the calling order testable.
class RecordingVideoReceiver : public KZME::IVideoPutHandler {
 public:
  explicit RecordingVideoReceiver(std::vector<std::pair<KZME::IVideoPutHandler*, SamplePtr>>* order)
      : _order(order) {}
  void onPutData(const std::string& sourceId, const SamplePtr& sample) override {
    EXPECT_EQ(sourceId, "exvstream");
    _order->push_back({this, sample});
  }

 private:
  std::vector<std::pair<KZME::IVideoPutHandler*, SamplePtr>>* _order;
};

// Builds a filled audio sample. Byte i is (i * 7 + 3) mod 256, so byte 0 is 3 and byte 37 is 6;
// the pattern repeats only after 256 bytes, which lets a comparison notice shifted or missing
// data.
SamplePtr relayAudioBuffer(uint32_t length, bool redundant = false) {
  SamplePtr s = KZME::createAudioSample(length);
  for (uint32_t i = 0; i < length; ++i) s->getData()[i] = uint8_t(i * 7 + 3);
  s->setUsedSize(length);
  auto* p = s->getParam<KZME::AudioSampleParam>();
  p->isRdt = redundant ? 1 : 0;
  p->oriSeq = 4711;
  // Lengths and offset deliberately disagree with the real size, so a test can tell whether the
  // dispatcher rewrote them or merely copied them.
  p->primaryLength = 9;
  p->secondaryLength = 9;
  p->secondaryOffset = 77;
  return s;
}

// Builds a tiny H.264 frame: a start code, then the NAL header. The low five bits of the header
// give the type, 5 (IDR) for 0x65 and 1 (ordinary slice) for 0x41, so key decides whether the
// frame counts as a key frame.
SamplePtr relayVideoFrame(uint32_t ssrc, bool key) {
  const uint8_t bytes[] = {0, 0, 0, 1, uint8_t(key ? 0x65 : 0x41), 0x88, 0x84, 0x21};
  SamplePtr s = KZME::createVideoSample(sizeof(bytes));
  s->writeData(0, bytes, sizeof(bytes));
  s->getParam<KZME::VideoSampleParam>()->ssrc = ssrc;
  return s;
}

TEST(RelayAudioDispatcherTest, CountsEveryBufferAndLogsFirstNineAndEveryHundredth) {
  KZPLAT::LogCapture logs;
  KZRL::AudioStreamDispatcher dispatcher("host");
  for (int i = 0; i < 200; ++i) dispatcher.putData(relayAudioBuffer(20), "rtp");
  EXPECT_EQ(dispatcher.getCounter(), 200u);

  std::vector<std::string> received;
  // Matching lines are gathered whole and in order, so a missing, doubled or misplaced one fails
  // the comparison below.
  for (const auto& line : logs.lines()) {
    if (line.text.find("AudioStreamDispatcher: received buffer ") == 0) received.push_back(line.text);
  }
  std::vector<std::string> expected;
  for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 200}) {
    expected.push_back("AudioStreamDispatcher: received buffer " + std::to_string(n));
  }
  EXPECT_EQ(received, expected);  // so 10 and 150 are absent
  EXPECT_FALSE(logs.contains("dispatch buffer"));  // no consumer, nothing handed on
}

TEST(RelayAudioDispatcherTest, SenderGetsOwnCopyOfPrimaryBlocksPreviewGetsTheBuffer) {
  RecordingAudioConsumer sender, preview;
  KZRL::AudioStreamDispatcher dispatcher("host");
  dispatcher.updateSender(&sender);
  dispatcher.updatePreview(&preview);

  SamplePtr primary = relayAudioBuffer(40);
  SamplePtr redundant = relayAudioBuffer(40, true);
  dispatcher.putData(primary, "rtp");
  dispatcher.putData(redundant, "rtp");

  ASSERT_EQ(preview.got.size(), 2u);
  EXPECT_EQ(preview.got[0].sample, primary);
  EXPECT_EQ(preview.got[1].sample, redundant);
  EXPECT_EQ(preview.got[0].tag, "duvoderev");
  ASSERT_EQ(sender.got.size(), 1u);  // the redundant block repeats an earlier frame
  EXPECT_EQ(sender.got[0].tag, "duvoderev");
  EXPECT_NE(sender.got[0].sample, primary);
  // The original sequence number has to survive the copying, unlike the lengths and the offset.
  EXPECT_EQ(sender.got[0].sample->getParam<KZME::AudioSampleParam>()->oriSeq, 4711);

  // Removal takes effect at once, for the sender alone.
  dispatcher.updateSender(nullptr);
  dispatcher.putData(relayAudioBuffer(40), "rtp");
  EXPECT_EQ(sender.got.size(), 1u);
  EXPECT_EQ(preview.got.size(), 3u);
  dispatcher.updatePreview(nullptr);
  dispatcher.putData(relayAudioBuffer(40), "rtp");
  EXPECT_EQ(preview.got.size(), 3u);
  // The counter covers buffers whoever receives them: two with both handlers, one with the preview
  // alone and one with none, redundant block included.
  EXPECT_EQ(dispatcher.getCounter(), 4u);
}

TEST(RelayAudioDispatcherTest, SenderCopyCarriesTheWholeFrameWithItsLengths) {
  // Opus frames reach 1275 bytes; the copy must never be cut short.
  for (uint32_t length : {1u, 60u, 255u, 256u, 300u, 1275u}) {
    // Consumer and dispatcher are new for each length, so exactly one recorded sample is expected
    // every time. 255 and 256 lie on both sides of what a single byte can hold.
    SCOPED_TRACE(length);
    RecordingAudioConsumer sender;
    KZRL::AudioStreamDispatcher dispatcher("host");
    dispatcher.updateSender(&sender);
    SamplePtr buffer = relayAudioBuffer(length);
    dispatcher.putData(buffer, "rtp");
    ASSERT_EQ(sender.got.size(), 1u);
    const SamplePtr& copy = sender.got[0].sample;
    ASSERT_EQ(copy->getUsedSize(), length);
    EXPECT_EQ(std::memcmp(copy->getData(), buffer->getData(), length), 0);
    const auto* param = copy->getParam<KZME::AudioSampleParam>();
    // The source said 9, 9 and 77; the copy must describe its own content instead, for example
    // 300, 300 and 0 for a 300 byte frame.
    EXPECT_EQ(param->primaryLength, length);
    EXPECT_EQ(param->secondaryLength, length);
    EXPECT_EQ(param->secondaryOffset, 0u);
    // The received buffer itself is left as it was (the preview shares it).
    EXPECT_EQ(buffer->getParam<KZME::AudioSampleParam>()->secondaryOffset, 77u);
  }
}

// The sender copy comes from the sample pool: once warm, a buffer costs no
// heap allocation.
class NullAudioConsumer : public KZME::IAudioPutHandler {
 public:
  // Notes only the size. Keeping the sample would hold it back from the pool, and a growing list
  // would itself allocate, which would spoil the count.
  void onPutData(const std::string&, const SamplePtr& sample) override { last = sample->getUsedSize(); }
  void onPutLoopbackData(const std::string&, const SamplePtr&) override {}
  int32_t getInputLevel() override { return 0; }
  uint32_t last = 0;
};

TEST(RelayAudioDispatcherTest, SteadyStateAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "allocations are counted under a sanitizer only";
  // Switches the pool on for this test and off again at scope exit. Being declared first it is
  // destroyed last, after the buffer and the dispatcher are gone.
  struct PoolOn {
    PoolOn() { KZPLAT::setSamplePoolEnabled(true); }
    ~PoolOn() { KZPLAT::setSamplePoolEnabled(false); }
  } poolOn;
  NullAudioConsumer sender, preview;
  KZRL::AudioStreamDispatcher dispatcher("host");
  dispatcher.updateSender(&sender);
  dispatcher.updatePreview(&preview);
  SamplePtr buffer = relayAudioBuffer(300);
  for (int i = 0; i < 20; ++i) dispatcher.putData(buffer, "rtp");  // warm the pool, pass the logged buffers
  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
    // These are buffers 21 to 70, so neither the first nine nor a hundredth is among them and no
    // receive line is logged while allocations are counted.
    for (int i = 0; i < 50; ++i) dispatcher.putData(buffer, "rtp");
  });
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(sender.last, 300u);
}

class CountingAudioConsumer : public KZME::IAudioPutHandler {
 public:
  void onPutData(const std::string&, const SamplePtr&) override { count.fetch_add(1); }
  void onPutLoopbackData(const std::string&, const SamplePtr&) override {}
  int32_t getInputLevel() override { return 0; }
  std::atomic<int> count{0};
};

// Polls the condition, yielding in between, and gives up with false after ten seconds. The
// condition is tested before the clock, so one that already holds returns true at once.
bool relayWaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// The receiver's thread keeps feeding while the sender goes: once
// updateSender has returned, the removed sender is never called again.
TEST(RelayAudioDispatcherTest, RemovedSenderIsNotCalledAfterUpdateReturns) {
  // On the heap, so that it can be destroyed in the middle of the traffic while the preview lives
  // on.
  auto sender = std::make_unique<CountingAudioConsumer>();
  CountingAudioConsumer preview;
  KZRL::AudioStreamDispatcher dispatcher("host");
  dispatcher.updateSender(sender.get());
  dispatcher.updatePreview(&preview);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    const SamplePtr buffer = relayAudioBuffer(100);
    while (!stop.load()) dispatcher.putData(buffer, "rtp");
  });
  // Waits until the sender is really being called from the other thread; otherwise the removal
  // would not compete with a delivery.
  ASSERT_TRUE(relayWaitUntil([&] { return sender->count.load() >= 50; }));
  dispatcher.updateSender(nullptr);
  const int sent = sender->count.load();
  sender.reset();  // a call after removal would now touch freed memory
  const int previewed = preview.count.load();
  // Fifty more preview calls show that the thread went on dispatching after the sender was freed,
  // so a late call to it had every chance to happen.
  EXPECT_TRUE(relayWaitUntil([&] { return preview.count.load() >= previewed + 50; }));
  stop.store(true);
  receiver.join();
  EXPECT_GE(sent, 50);
}

TEST(RelayVideoDispatcherTest, FansOutBySsrcInReceiverKeyOrder) {
  std::vector<std::pair<KZME::IVideoPutHandler*, SamplePtr>> order;
  // Elements of one array have rising addresses, so a, b, c is also their order as map keys,
  // whatever order a case lists them in.
  RecordingVideoReceiver receivers[3] = {RecordingVideoReceiver(&order), RecordingVideoReceiver(&order),
                                         RecordingVideoReceiver(&order)};
  KZME::IVideoPutHandler* a = &receivers[0];
  KZME::IVideoPutHandler* b = &receivers[1];
  KZME::IVideoPutHandler* c = &receivers[2];
  using Map = KZRL::VideoStreamDispatcher::DispatchMap;

  struct Case {
    const char* name;
    Map map;
    uint32_t ssrc;
    bool key;
    std::vector<KZME::IVideoPutHandler*> expected;  // in key order
    // Depends on the frame alone: a key frame is logged with its SSRC even when no receiver is
    // mapped to it.
    bool idrLogged;
  };
  const Case cases[] = {
      {"shared ssrc", {{c, 3000}, {a, 3000}, {b, 3001}}, 3000, false, {a, c}, false},
      {"other ssrc", {{c, 3000}, {a, 3000}, {b, 3001}}, 3001, true, {b}, true},
      {"unknown ssrc", {{a, 3000}, {b, 3001}}, 4242, false, {}, false},
      {"key frame without receivers", {{a, 3000}}, 3005, true, {}, true},
      {"empty map", {}, 3000, true, {}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KZPLAT::LogCapture logs;
    // The list is shared by all cases, so it is emptied here, while the dispatcher and the log
    // capture are new in each round.
    order.clear();
    KZRL::VideoStreamDispatcher dispatcher("host");
    dispatcher.updateDispatchMap(tc.map);
    SamplePtr frame = relayVideoFrame(tc.ssrc, tc.key);
    dispatcher.putData(frame, "rtp");
    std::vector<KZME::IVideoPutHandler*> got;
    for (const auto& entry : order) {
      got.push_back(entry.first);
      EXPECT_EQ(entry.second, frame);  // the same frame, never a copy
    }
    EXPECT_EQ(got, tc.expected);
    EXPECT_EQ(logs.contains("received IDR for ssrc:" + std::to_string(tc.ssrc)), tc.idrLogged);
  }
}

TEST(RelayVideoDispatcherTest, ReplacedMapTakesEffectAtOnce) {
  std::vector<std::pair<KZME::IVideoPutHandler*, SamplePtr>> order;
  RecordingVideoReceiver a(&order), b(&order);
  KZRL::VideoStreamDispatcher dispatcher("host");
  dispatcher.updateDispatchMap({{&a, 3000}, {&b, 3001}});
  dispatcher.putData(relayVideoFrame(3000, false), "rtp");
  // Replaces the whole map rather than merging: 3000 moves from a to b, and 3001 is no longer
  // mapped to anyone.
  dispatcher.updateDispatchMap({{&b, 3000}});
  dispatcher.putData(relayVideoFrame(3000, false), "rtp");
  dispatcher.putData(relayVideoFrame(3001, false), "rtp");
  dispatcher.updateDispatchMap({});
  dispatcher.putData(relayVideoFrame(3000, false), "rtp");
  // Of the four frames only the first two arrive, one at each receiver. The 3001 frame and the one
  // sent after the map was emptied go nowhere.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].first, &a);
  EXPECT_EQ(order[1].first, &b);
}

}  // namespace
