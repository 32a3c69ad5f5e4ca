/*
 * Tests that a proxy turns media callbacks into events on a message processor, and that each event
 * carries the right record. A test calls the proxy on its own thread, the processor hands the
 * events to a log on the service thread, and the test then flushes the queue and reads a copy of
 * that log. Where order or lifetime matters, a gate event first parks the service thread inside a
 * handler so that events pile up, and the gate must be released before the log is read. The log
 * and the gate are shared between threads, so each has its own mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Event.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZMessageProcessor.h"
#include "service/src/common/MediaEventRecords.h"
#include "service/src/conference/AVSessionProxy.h"

namespace KZSERVICE {
namespace {

using KZPLAT::Event;
using KZPLAT::EvtArgument;

// The fixture registers no handler for this name, so a flush never shows up in the log and doesn't
// disturb the event counts.
const char proxyTestFlush[] = "kMsgProxyTestFlush";
const char proxyTestGate[] = "kMsgProxyTestGate";

// Every event name the proxy publishes.
const char* const proxyEventNames[] = {
    kMsgContentSceneChanged, kMsgRequestKeyFrame, kMsgVideoRecvError, kMsgAiFaceRecv, kMsgVideoStreamInfo,
    kMsgHowlingDetected, kMsgMicClippingDetected, kMsgSetMicVolumeRequest, kMsgBestMicChangeRequest,
    kMsgAudioInputException, kMsgMicOutEnergyReport, kMsgActiveAudioDeviceSrcChanged, kMsgBandwidthChange,
    kMsgActiveSpeakerChanged, kMsgSendARR, kMsgAudioPaylaodChanged, kMsgDTMFDetected, kMsgFeccRequestReceived,
    kMsgUdpRosterReceived, kMsgUdpBulkRosterReceived, kMsgUdpMcuStreamRequestReceived, kMsgUdpConfParamReceived,
    kMsgBroadcastRecv, kMsgUdpSetSessionResourceReceived, kMsgUnicastRecv, kMsgRtcpReportReceived,
    kMsgTMMBRReceived, kMsgTMMBNReceived, kMsgSFRReceived, kMsgDBRReceived};

// What the service thread delivered, in delivery order.
struct ProxyEventLog {
  std::mutex m;
  std::vector<Event> events;
  // Runs parallel to events: entry i is the thread that delivered events[i]. Both are appended
  // under the same lock, so their lengths stay equal.
  std::vector<std::thread::id> threads;

  // Runs on the delivering thread and copies the event, because the log is read after the handler
  // has returned.
  void onEvent(const Event& event, EvtArgument*) {
    std::lock_guard<std::mutex> lock(m);
    events.push_back(event);
    threads.push_back(std::this_thread::get_id());
  }
  // Returns a copy made under the lock, so a test can walk the result while the service thread may
  // still be appending.
  std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> lock(m);
    return events;
  }
};

// Holds the service thread inside a handler until released (bounded).
struct ProxyGate {
  // Guards both flags. The one condition variable serves two waiters, the handler waiting for open
  // and the test waiting for entered, which is why both sides use notify_all.
  std::mutex m;
  std::condition_variable cv;
  // Neither flag is ever set back, so a gate works once per fixture: after release() a second gate
  // event would pass straight through.
  bool open = false;
  bool entered = false;

  void onGate(const Event&, EvtArgument*) {
    std::unique_lock<std::mutex> lock(m);
    entered = true;
    cv.notify_all();
    // Waiting gives up the mutex, which lets waitEntered() and release() take it. After 10 s the
    // handler returns even if nobody released it, so a test that stops early can't block the
    // service thread for good.
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return open; });
  }
  // Returns false if the service thread has not reached the gate within 10 s. If it got there
  // before this call, the predicate already holds and there is no wait.
  bool waitEntered() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [this] { return entered; });
  }
  void release() {
    {
      // The flag changes under the mutex so that the change can't fall between the handler's check
      // of open and its going to sleep, which would lose the wakeup.
      std::lock_guard<std::mutex> lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

// Reads the record stored in the event under its own name, or under key when the two differ, as
// with the bulk roster. A missing record is a non-fatal failure: the caller still gets a T back
// and goes on, so further checks on it may fail as well.
template <class T>
T recordOf(const Event& event, const char* key = nullptr) {
  T record;
  EXPECT_TRUE(event.args.getParam(key ? key : event.getName(), &record)) << event.getName();
  return record;
}

// Each test gets a fresh processor, log, gate and proxy, so counts start from zero.
class AVSessionProxyTest : public ::testing::Test {
 protected:
  // One log method takes every published name, so the log shows the delivery order across event
  // types. An event name absent from proxyEventNames would go unnoticed by all tests here, so a
  // new one has to be added to that list.
  AVSessionProxyTest() {
    for (const char* name : proxyEventNames) _processor->registerHandler(&_log, name, &ProxyEventLog::onEvent);
    _processor->registerHandler(&_gate, proxyTestGate, &ProxyGate::onGate);
  }
  // Members are destroyed in reverse order, so the log and the gate go before the processor.
  // Unregistering them here, while all are still alive, keeps the processor from holding handlers
  // on dead objects.
  ~AVSessionProxyTest() override {
    _processor->unregisterHandlers(&_log);
    _processor->unregisterHandlers(&_gate);
  }

  // Returns once everything queued before it has been handled.
  void drain() { _processor->postSync(Event(proxyTestFlush), nullptr); }
  // Gives the whole history since the test began, not just what is new, so a test that calls it
  // repeatedly has to compare sizes. With the gate still closed the flush would sit behind the
  // parked handler until its 10 s ran out.
  std::vector<Event> delivered() {
    drain();
    return _log.snapshot();
  }
  // When this returns without a failure the service thread is inside the gate handler, and
  // whatever is posted next stays queued until release(). The ASSERT leaves only this helper, not
  // the calling test.
  void holdServiceThread() {
    _processor->post(Event(proxyTestGate), nullptr);
    ASSERT_TRUE(_gate.waitEntered());
  }

  // Has to be declared before _proxy, whose initializer takes the raw pointer. This order also
  // makes the processor outlive the proxy.
  std::unique_ptr<KZMessageProcessor> _processor = std::make_unique<KZMessageProcessor>();
  ProxyEventLog _log;
  ProxyGate _gate;
  // The ids come back in the records as confId 11, sessionId 22 and sType 33. They all differ so
  // that a mix-up between them shows, and 33 keeps clear of type 1, which renumbers video sources.
  AVSessionProxy _proxy{_processor.get(), 11, 22, 33};
};

// Derives the text fields from pid so that each can be told apart in the result: pid 5 gives
// "sip:5", "name5", "da5" and "extra5". flag4 to flag7 are not set here; tests that check the mute
// state set them themselves.
KZME::RosterInfo rosterEndpoint(uint32_t pid, const std::string& dt, const std::string& alias) {
  KZME::RosterInfo e;
  e.deviceType = dt;
  e.pid = pid;
  e.epid = "sip:" + std::to_string(pid);
  e.disName = "name" + std::to_string(pid);
  e.assoId = "da" + std::to_string(pid);
  e.hidRea = "hi";
  e.alias = alias;
  e.flag0 = 1;
  e.flag1 = 0;
  e.flag2 = 1;
  e.flag3 = 0;
  e.flag8 = 1;
  e.flag9 = 0;
  // Three distinct numbers, so that a swap shows: the endpoint map test expects them back as vmr
  // 4, ori 90 and, in the log line, mr:6.
  e.level4 = 4;
  e.code = 90;
  e.value = 6;
  e.multiGroupInfo = "extra" + std::to_string(pid);
  return e;
}

// Table-driven: each row pairs an event name with the callback that should publish it and a check
// of the record. Adding a callback means adding a row, and its name must also be in
// proxyEventNames or the row sees no event.
TEST_F(AVSessionProxyTest, EveryCallbackPublishesItsRecord) {
  // There is no object at this address. The tests only compare the pointer, so this works as long
  // as the proxy passes it on without dereferencing it.
  auto* session = reinterpret_cast<KZNW::IRTCPSession*>(0x1234);
  struct Row {
    const char* event;
    std::function<void(AVSessionProxy&)> call;
    std::function<void(const Event&)> check;
  };
  const std::vector<Row> rows = {
      {kMsgContentSceneChanged, [](AVSessionProxy& p) { p.onContentSceneChanged(5, 2); },
       [](const Event& e) {
         auto r = recordOf<ContentSceneChangedParam>(e);
         // The record's fields are checked against the argument order: the callback got 5 first,
         // which is the ssrc, and 2 second, which is the scene.
         EXPECT_EQ(r.scene, 2u);
         EXPECT_EQ(r.ssrc, 5u);
       }},
      {kMsgRequestKeyFrame, [](AVSessionProxy& p) { p.onRequestKeyFrame(7, true); },
       [](const Event& e) {
         auto r = recordOf<RequestKeyFrameParam>(e);
         EXPECT_EQ(r.confId, 11);
         EXPECT_EQ(r.sType, 33);
         EXPECT_EQ(r.value, 7u);
         EXPECT_TRUE(r.flag);
       }},
      {kMsgVideoRecvError, [](AVSessionProxy& p) { p.onVideoRecvError(1, 2); },
       [](const Event& e) {
         auto r = recordOf<VideoRecvErrorParam>(e);
         // Widening everything to int64_t lets fields of different width and signedness be
         // compared in one step, and a failure prints the whole record.
         EXPECT_EQ(std::vector<int64_t>({r.confId, r.sessionId, r.sType, r.first, r.second}),
                   std::vector<int64_t>({11, 22, 33, 1, 2}));
       }},
      {kMsgAiFaceRecv,
       [](AVSessionProxy& p) {
         KZME::AIParam face;
         face.tag = "t";
         face.tagIndex = 4;
         face.type = 1;
         face.seq = 250;
         face.faces.resize(2);
         // Only the second face is filled in, so the check proves that the list arrives whole and
         // in order, not just its first element.
         face.faces[1].id = 9;
         p.onAiFaceRecv(face);
       },
       [](const Event& e) {
         auto r = recordOf<AiFaceRecvParam>(e);
         EXPECT_EQ(std::vector<int>({r.confId, r.sessionId, r.sType}), std::vector<int>({11, 22, 33}));
         EXPECT_EQ(r.result.tag, "t");
         EXPECT_EQ(r.result.tagIndex, 4);
         EXPECT_EQ(r.result.type, 1);
         EXPECT_EQ(r.result.seq, 250);
         ASSERT_EQ(r.result.faces.size(), 2u);
         EXPECT_EQ(r.result.faces[1].id, 9);
       }},
      {kMsgVideoStreamInfo,
       [](AVSessionProxy& p) {
         KZME::VideoStreamInfo info;
         info.ssrc = 0x100;
         info.csrc = 0x1C5;
         info.sourceId = 7;
         info.width = 640;
         info.height = 360;
         info.origWidth = 1280;
         info.origHeight = 720;
         p.onVideoStreamInfo(info);
         EXPECT_EQ(info.sourceId, 7u) << "only sessions of type 1 renumber";
       },
       [](const Event& e) {
         auto r = recordOf<KZME::VideoStreamInfo>(e);
         EXPECT_EQ(r.ssrc, 0x100u);
         EXPECT_EQ(r.csrc, 0x1C5u);
         EXPECT_EQ(r.sourceId, 7u);
         EXPECT_EQ(r.width, 640);
         EXPECT_EQ(r.height, 360);
         EXPECT_EQ(r.origWidth, 1280);
         EXPECT_EQ(r.origHeight, 720);
       }},
      {kMsgHowlingDetected, [](AVSessionProxy& p) { p.onHowlingDetected(true); },
       [](const Event& e) {
         auto r = recordOf<HowlingDetectedParam>(e);
         EXPECT_EQ(r.sessionId, 22);
         EXPECT_EQ(r.sType, 33);
         EXPECT_TRUE(r.detected);
       }},
      {kMsgMicClippingDetected, [](AVSessionProxy& p) { p.onMicClippingDetected(); },
       [](const Event& e) { EXPECT_EQ(recordOf<MicClippingDetectedParam>(e).sessionId, 22); }},
      {kMsgSetMicVolumeRequest, [](AVSessionProxy& p) { p.onSetMicVolumeRequest(-3.7f); },
       [](const Event& e) {
         auto r = recordOf<MicVolumeRequestParam>(e);
         EXPECT_EQ(r.sessionId, 22);
         EXPECT_EQ(r.sType, 33);
         EXPECT_EQ(r.volumeDB, -3);
       }},
      {kMsgBestMicChangeRequest, [](AVSessionProxy& p) { p.onBestMicChangeRequest(3); },
       [](const Event& e) {
         auto r = recordOf<BestMicChangeRequestParam>(e);
         EXPECT_EQ(r.sType, 33);
         EXPECT_EQ(r.bestMic, 3);
       }},
      {kMsgAudioInputException, [](AVSessionProxy& p) { p.onAudioInputException(200); },
       [](const Event& e) {
         auto r = recordOf<AudioInputExceptionParam>(e);
         // The callback passes only the exception code, so key is expected to be 0.
         EXPECT_EQ(std::vector<int>({r.sessionId, r.sType, r.key, r.exception}), std::vector<int>({22, 33, 0, 200}));
       }},
      {kMsgMicOutEnergyReport, [](AVSessionProxy& p) { p.onMicOutEnergyReport(1234); },
       [](const Event& e) {
         auto r = recordOf<MicOutEnergyReport>(e);
         EXPECT_EQ(r.sessionId, 22);
         EXPECT_EQ(r.energy, 1234);
       }},
      {kMsgActiveAudioDeviceSrcChanged,
       [](AVSessionProxy& p) {
         KZME::AudioDeviceSource source;
         source.di = "mic-2";
         source.weight = 5;
         p.onActiveAudioDeviceSrcChanged(source, 8);
       },
       [](const Event& e) {
         auto r = recordOf<ActiveAudioDeviceSrcChanged>(e);
         EXPECT_EQ(r.sessionId, 22);
         EXPECT_EQ(r.source.di, "mic-2");
         EXPECT_EQ(r.source.weight, 5);
         EXPECT_EQ(r.value, 8u);
       }},
      {kMsgBandwidthChange, [](AVSessionProxy& p) { p.onUpLinkBandwidthChange(512000); },
       [](const Event& e) {
         auto r = recordOf<BandwidthChangeParam>(e);
         // Both bandwidth callbacks publish the same event name with the same record type. Only
         // direction separates them: 0 for the uplink here, 1 for the downlink in the next row.
         EXPECT_EQ(std::vector<int64_t>({r.confId, r.sessionId, r.direction, r.bandwidth}),
                   std::vector<int64_t>({11, 22, 0, 512000}));
       }},
      {kMsgBandwidthChange, [](AVSessionProxy& p) { p.onDownLinkBandwidthChange(512000); },
       [](const Event& e) {
         auto r = recordOf<BandwidthChangeParam>(e);
         EXPECT_EQ(std::vector<int64_t>({r.confId, r.sessionId, r.direction, r.bandwidth}),
                   std::vector<int64_t>({11, 22, 1, 512000}));
       }},
      {kMsgActiveSpeakerChanged, [](AVSessionProxy& p) { p.onActiveSpeakerChanged(0xABCD78); },
       [](const Event& e) {
         auto r = recordOf<ActiveSpeakerChangedParam>(e);
         EXPECT_EQ(std::vector<int>({r.confId, r.sessionId, r.sType}), std::vector<int>({11, 22, 33}));
         // The low six bits are cleared: 0x78 is 0111 1000 in binary, which leaves 0x40. The next
         // row passes 0xABCD40, whose low bits are already zero, and expects it unchanged.
         EXPECT_EQ(r.ssrc, 0xABCD40u);
       }},
      {kMsgActiveSpeakerChanged, [](AVSessionProxy& p) { p.onActiveSpeakerChanged(0xABCD40); },
       [](const Event& e) { EXPECT_EQ(recordOf<ActiveSpeakerChangedParam>(e).ssrc, 0xABCD40u); }},
      {kMsgSendARR, [](AVSessionProxy& p) { p.onSendARR(3, 2); },
       [](const Event& e) {
         auto r = recordOf<SendARRParam>(e);
         EXPECT_EQ(std::vector<int64_t>({r.confId, r.sessionId, r.sType, r.num, r.repeat}),
                   std::vector<int64_t>({11, 22, 33, 3, 2}));
       }},
      {kMsgAudioPaylaodChanged, [](AVSessionProxy& p) { p.onAudioPayloadChanged(99); },
       [](const Event& e) {
         auto r = recordOf<AudioPayloadChangedParam>(e);
         EXPECT_EQ(r.sType, 33);
         EXPECT_EQ(r.payloadType, 99u);
       }},
      {kMsgDTMFDetected, [](AVSessionProxy& p) { p.onDTMFDetected('#'); },
       [](const Event& e) { EXPECT_EQ(recordOf<DTMFDetectedParam>(e).digit, '#'); }},
      {kMsgFeccRequestReceived, [](AVSessionProxy& p) { p.onFeccRequestReceived(2010, 1, 2, 3, true); },
       [](const Event& e) {
         auto r = recordOf<FeccRequestReceivedParam>(e);
         EXPECT_EQ(std::vector<int64_t>({r.confId, r.sessionId, r.sType, r.ssrc, r.action, r.value, r.timeout}),
                   std::vector<int64_t>({11, 22, 33, 2010, 1, 2, 3}));
         EXPECT_TRUE(r.flag);
       }},
      {kMsgUdpMcuStreamRequestReceived,
       [](AVSessionProxy& p) {
         MCUStreamReq request;
         request.ssrc = 5;
         request.mask = 2;
         request.bandwidths.push_back({1200, 2});
         request.resolutions.push_back({3, 5, 106});
         p.onMcuStreamRequestReceived({request, MCUStreamReq()});
       },
       [](const Event& e) {
         auto r = recordOf<UdpMcuStreamRequestReceivedParam>(e);
         EXPECT_EQ(r.sType, 33);
         ASSERT_EQ(r.requests.size(), 2u);
         // The text lists resolutions before bandwidths although they were added the other way
         // round, leaves out the ssrc, and ends in a space that is part of the expected string.
         EXPECT_EQ(r.requests[0].toString(), "mask:2[res:3,fr:5,pt:106] [bw:1200,wt:2] ");
       }},
      {kMsgUdpConfParamReceived, [](AVSessionProxy& p) { p.onConfParamReceived(4, 1, 65535); },
       [](const Event& e) {
         auto r = recordOf<UdpConfParamReceivedParam>(e);
         EXPECT_EQ(std::vector<int>({r.confId, r.sessionId, r.sType, r.type, r.value1, r.value2}),
                   std::vector<int>({11, 22, 33, 4, 1, 65535}));
       }},
      {kMsgBroadcastRecv, [](AVSessionProxy& p) { p.onBroadcastRecv(1, "hello"); },
       [](const Event& e) {
         auto r = recordOf<BroadcastRecvParam>(e);
         EXPECT_EQ(r.sType, 33);
         EXPECT_EQ(r.type, 1u);
         EXPECT_EQ(r.msg, "hello");
       }},
      {kMsgUdpSetSessionResourceReceived,
       [](AVSessionProxy& p) {
         KZME::SessionResource resource;
         resource.sessionId = 2;
         resource.audioSsrc = 9;
         resource.streamSsrcs = {1, 2, 3};
         resource.lastValue = 4;
         p.onSetSessionResourceReceived(resource);
       },
       [](const Event& e) {
         auto r = recordOf<UdpSetSessionResourceReceivedParam>(e);
         EXPECT_EQ(r.confId, 11);
         EXPECT_EQ(r.resource.sessionId, 2u);
         EXPECT_EQ(r.resource.audioSsrc, 9u);
         EXPECT_EQ(r.resource.streamSsrcs, (std::vector<uint32_t>{1, 2, 3}));
         EXPECT_EQ(r.resource.lastValue, 4u);
       }},
      {kMsgUnicastRecv, [](AVSessionProxy& p) { p.onUnicastRecv("short", "{\"a\":1}"); },
       [](const Event& e) {
         auto r = recordOf<UnicastRecvParam>(e);
         EXPECT_EQ(r.confId, 11);
         EXPECT_EQ(r.shortString, "short");
         EXPECT_EQ(r.longString, "{\"a\":1}");
       }},
      {kMsgRtcpReportReceived,
       [session](AVSessionProxy& p) {
         KZNW::RtpStatisticsMap sent;
         // One sent entry against two received ones, so swapping the two maps would fail on their
         // sizes alone.
         sent[1].s_packets = 10;
         KZNW::RtpStatisticsMap received;
         received[2].r_packets = 20;
         received[3].r_packets = 30;
         p.onRtcpReportReceived(session, sent, received);
       },
       [session](const Event& e) {
         auto r = recordOf<RtcpReportReceivedParam>(e);
         EXPECT_EQ(std::vector<int>({r.confId, r.sessionId, r.sType}), std::vector<int>({11, 22, 33}));
         EXPECT_EQ(r.rtcpSession, session);
         ASSERT_EQ(r.sendStatistics.size(), 1u);
         EXPECT_EQ(r.sendStatistics.at(1).s_packets, 10u);
         ASSERT_EQ(r.recvStatistics.size(), 2u);
         EXPECT_EQ(r.recvStatistics.at(3).r_packets, 30u);
       }},
      {kMsgTMMBRReceived, [session](AVSessionProxy& p) { p.onTMMBRReceived(session, 5, 600000, 25); },
       [session](const Event& e) {
         auto r = recordOf<TMMBRReceivedParam>(e);
         EXPECT_EQ(r.rtcpSession, session);
         EXPECT_EQ(std::vector<int64_t>({r.confId, r.sessionId, r.sType, r.ssrc, r.bitrate, r.overhead}),
                   std::vector<int64_t>({11, 22, 33, 5, 600000, 25}));
       }},
      {kMsgTMMBNReceived, [session](AVSessionProxy& p) { p.onTMMBNReceived(session, 6, 300000, 1); },
       [](const Event& e) {
         // This event reuses the record type of the TMMBR event, so a handler can tell the two
         // apart only by event name.
         auto r = recordOf<TMMBRReceivedParam>(e);
         EXPECT_EQ(r.ssrc, 6u);
         EXPECT_EQ(r.bitrate, 300000u);
         EXPECT_EQ(r.overhead, 1);
       }},
      {kMsgSFRReceived, [session](AVSessionProxy& p) { p.onARRReqReceived(session, 77, 1, 2, 3, 4, 5); },
       [session](const Event& e) {
         auto r = recordOf<SFRReceivedParam>(e);
         EXPECT_EQ(r.rtcpSession, session);
         EXPECT_EQ(r.ssrc, 77u);
         // The arguments after the ssrc run from 1 to 5, so the value itself tells which one was
         // taken: the third of them.
         EXPECT_EQ(r.number, 3) << "the count byte";
       }},
      {kMsgDBRReceived, [session](AVSessionProxy& p) { p.onDBRReceived(session, 4, 65535, 1074, 3000, 1); },
       [session](const Event& e) {
         auto r = recordOf<DBRReceivedParam>(e);
         EXPECT_EQ(r.rtcpSession, session);
         EXPECT_EQ(std::vector<int64_t>({r.confId, r.sessionId, r.sType, r.subtype, r.seq, r.bitrate, r.duration,
                                         r.flag}),
                   std::vector<int64_t>({11, 22, 33, 4, 65535, 1074, 3000, 1}));
       }},
  };
  // One callback at a time: urgent events would overtake normal ones still
  // queued, and the order is not what this test is about.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    // Reading the log flushes the queue, so the count covers all earlier rows and the next event
    // can only come from this row's callback.
    const size_t before = delivered().size();
    row.call(_proxy);
    const std::vector<Event> events = delivered();
    // Exactly one new event per callback. It has to be an ASSERT because the lines below rely on
    // back() being this row's event.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_STREQ(events.back().getName(), row.event);
    row.check(events.back());
  }
}

// Howling and mic clipping are posted first but expected last, while the five later events move
// ahead of them. Within each of the two groups the posting order is kept.
TEST_F(AVSessionProxyTest, UrgentEventsOvertakeQueuedNormalOnes) {
  // Without the gate the service thread could deliver the first two events before the urgent ones
  // were even posted, and there would be nothing to overtake.
  holdServiceThread();
  _proxy.onHowlingDetected(true);
  _proxy.onMicClippingDetected();
  _proxy.onRequestKeyFrame(1, false);
  _proxy.onActiveSpeakerChanged(64);
  _proxy.onSendARR(1, 1);
  _proxy.onAudioPayloadChanged(99);
  _proxy.onDTMFDetected('1');
  _gate.release();
  std::vector<std::string> names;
  for (const Event& e : delivered()) names.push_back(e.getName());
  EXPECT_EQ(names, (std::vector<std::string>{kMsgRequestKeyFrame, kMsgActiveSpeakerChanged, kMsgSendARR,
                                             kMsgAudioPaylaodChanged, kMsgDTMFDetected, kMsgHowlingDetected,
                                             kMsgMicClippingDetected}));
}

// The fraction is dropped towards zero, so -3.7 becomes -3 and not -4. Values beyond the int32_t
// range stop at its limits and NaN becomes 0, cases in which a plain float to int cast is
// undefined in C++.
TEST_F(AVSessionProxyTest, MicVolumeIsTruncatedToWholeDecibels) {
  const float volumes[] = {-3.7f, 5.9f, 1e20f, -1e20f, std::nanf("")};
  const int32_t expected[] = {-3, 5, INT32_MAX, INT32_MIN, 0};
  for (float volume : volumes) _proxy.onSetMicVolumeRequest(volume);
  const std::vector<Event> events = delivered();
  // Stops the test before events[i] could be read out of range.
  ASSERT_EQ(events.size(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(recordOf<MicVolumeRequestParam>(events[i]).volumeDB, expected[i]) << i;
}

// For a session of type 1 the source id goes up by one, here from 7 to 8, both in the caller's
// record and in the published one, while csrc stays as it was.
TEST_F(AVSessionProxyTest, SessionTypeOneNumbersStreamsFromOne) {
  // Shares the fixture's processor, so its events land in the same log. The last argument is the
  // session type that switches the renumbering on.
  AVSessionProxy contentProxy(_processor.get(), 1, 2, 1);
  KZME::VideoStreamInfo info;
  info.csrc = 0x1C5;
  info.sourceId = 7;
  contentProxy.onVideoStreamInfo(info);
  EXPECT_EQ(info.sourceId, 8u) << "the caller's record is changed";
  EXPECT_EQ(info.csrc, 0x1C5u);
  const std::vector<Event> events = delivered();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(recordOf<KZME::VideoStreamInfo>(events[0]).sourceId, 8u);
}

// The three endpoints cover two known device types and an unknown one: "tel" maps to 3, "hard" to
// 1, and "fridge" to -1 with a log message, yet its entry is still published. Their aliases have
// 10, 2 and 5 characters to exercise the masking in the log.
TEST_F(AVSessionProxyTest, EndpointMapBecomesRosterEntries) {
  KZME::RosterInfo tel = rosterEndpoint(5, "tel", "0123456789");
  // Of the four mute flags only flag5 is 0. The expected audioMute of 3 has both bits set, and the
  // expected videoMute of 2 has only the high one.
  tel.flag4 = 1;
  tel.flag6 = 1;
  tel.flag5 = 0;
  tel.flag7 = 1;
  KZME::RosterInfo unknown = rosterEndpoint(6, "fridge", "ab");
  KZME::RosterInfo hard = rosterEndpoint(7, "hard", "12345");

  // Has to exist before the callback runs, since the log text is checked as well as the event.
  KZPLAT::LogCapture capture;
  _proxy.onEPMapReceived({tel, unknown, hard}, 40);
  const std::vector<Event> events = delivered();
  ASSERT_EQ(events.size(), 1u);
  const auto roster = recordOf<UdpRosterParam>(events[0]);
  EXPECT_EQ(std::vector<int>({roster.confId, roster.sessionId, roster.sType}), std::vector<int>({11, 22, 33}));
  // The total is the number handed to the callback, not the number of entries: 40 is reported
  // although the list holds three.
  EXPECT_EQ(roster.total, 40u);
  EXPECT_EQ(roster.subSeq, 0u);
  ASSERT_EQ(roster.entries.size(), 3u);

  const ParticipantInfo& first = roster.entries[0];
  EXPECT_EQ(first.deviceType, 3);
  EXPECT_TRUE(first.isTel);
  EXPECT_EQ(first.displayName, "name5");
  EXPECT_EQ(first.alias, "0123456789");
  EXPECT_EQ(first.deviceId, "sip:5");
  EXPECT_EQ(first.da, "da5");
  EXPECT_EQ(first.hi, "hi");
  EXPECT_EQ(first.pid, 5u);
  // The index is the position in the list, counted from 0, and has nothing to do with the pid.
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.ori, 90);
  EXPECT_EQ(first.audioMute, 3);
  EXPECT_EQ(first.videoMute, 2);
  EXPECT_EQ(first.vmr, 4);
  EXPECT_EQ(std::vector<bool>({first.ob, first.ff, first.la, first.hd, first.po, first.ae}),
            std::vector<bool>({true, false, true, true, false, false}));
  EXPECT_EQ(first.extra, "extra5");
  EXPECT_EQ(roster.entries[1].deviceType, -1);
  EXPECT_FALSE(roster.entries[1].isTel);
  EXPECT_EQ(roster.entries[1].index, 1u);
  EXPECT_EQ(roster.entries[2].deviceType, 1);
  EXPECT_FALSE(roster.entries[2].isTel);

  EXPECT_TRUE(capture.contains("EPMap: cid:11, sid:22, total:40, subSeq:0, curnum:3"));
  EXPECT_TRUE(capture.contains("\t{dt:tel,di:sip:5,dn:name5,da:da5,pi:5,ob:1,ff:0,la:1,hd:1,po:0,ori:90,am:3,vm:2,"
                               "vmr=4,hi:hi,al:***56789,ae:0,mr:6}"));
  // The log shows three asterisks and at most the last five characters of the alias: "0123456789"
  // ends as 56789, while "ab" and "12345" are short enough to appear in full. The published record
  // keeps the whole alias.
  EXPECT_TRUE(capture.contains(",al:***ab,"));
  EXPECT_TRUE(capture.contains(",al:***12345,"));
  EXPECT_TRUE(capture.contains("invalid device type fridge"));
}

TEST_F(AVSessionProxyTest, EmptyEndpointMapStillPublishes) {
  KZPLAT::LogCapture capture;
  _proxy.onEPMapReceived({}, 9);
  const std::vector<Event> events = delivered();
  ASSERT_EQ(events.size(), 1u);
  const auto roster = recordOf<UdpRosterParam>(events[0]);
  EXPECT_TRUE(roster.entries.empty());
  EXPECT_EQ(roster.total, 9u);
  EXPECT_TRUE(capture.contains("EPMap: cid:11, sid:22, total:9, subSeq:0, curnum:0"));
}

// The bulk event has its own name, but its record sits under the endpoint map's name. A handler
// that looks it up by the event name finds nothing, so both halves of this contract are pinned.
TEST_F(AVSessionProxyTest, BulkRosterIsStoredUnderTheEndpointMapKey) {
  KZME::RosterInfo added = rosterEndpoint(5, "tel", "x");
  added.flag4 = 1;
  added.flag6 = 1;
  added.flag5 = 0;
  added.flag7 = 1;
  KZME::RosterInfo changed = rosterEndpoint(6, "nope", "y");

  KZPLAT::LogCapture capture;
  _proxy.onBulkRosterReceived(true, {added}, {changed}, {9, 3}, 12);
  _proxy.onBulkRosterReceived(false, {}, {}, {4, 2, 8}, 10);
  const std::vector<Event> events = delivered();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_STREQ(events[0].getName(), kMsgUdpBulkRosterReceived);
  UdpBulkRosterParam unused;
  EXPECT_FALSE(events[0].args.getParam(kMsgUdpBulkRosterReceived, &unused));
  const auto full = recordOf<UdpBulkRosterParam>(events[0], kMsgUdpRosterReceived);
  EXPECT_EQ(full.confId, 11);
  EXPECT_EQ(full.sessionId, 22);
  EXPECT_TRUE(full.isFull);
  EXPECT_EQ(full.total, 12u);
  ASSERT_EQ(full.added.size(), 1u);
  EXPECT_EQ(full.added[0].pid, 5u);
  EXPECT_EQ(full.added[0].deviceType, 3);
  EXPECT_EQ(full.added[0].deviceId, "sip:5");
  EXPECT_EQ(full.added[0].displayName, "name5");
  EXPECT_EQ(full.added[0].alias, "x");
  // Unlike the endpoint map, which yields 3 and 2 for the same flags, the mute state here is a
  // plain yes or no taken from the low flag.
  EXPECT_TRUE(full.added[0].audioMute);
  EXPECT_FALSE(full.added[0].videoMute) << "the high flag is not read here";
  ASSERT_EQ(full.changed.size(), 1u);
  EXPECT_EQ(full.changed[0].deviceType, -1);
  // The deleted ids keep the order they were passed in; they are not sorted.
  EXPECT_EQ(full.deleted, (std::vector<uint32_t>{9, 3}));

  const auto deletions = recordOf<UdpBulkRosterParam>(events[1], kMsgUdpRosterReceived);
  EXPECT_FALSE(deletions.isFull);
  EXPECT_TRUE(deletions.added.empty());
  EXPECT_TRUE(deletions.changed.empty());
  EXPECT_EQ(deletions.deleted, (std::vector<uint32_t>{4, 2, 8}));
  EXPECT_TRUE(capture.contains("BulkRoster: cid:11, sid:22, isFull:1, addSize:1, chgSize:1, delSize:2, total:12"));
  EXPECT_TRUE(capture.contains("BulkRoster: cid:11, sid:22, isFull:0, addSize:0, chgSize:0, delSize:3, total:10"));
  // A tab and a brace open each entry line in the endpoint map's log, so a count of zero means
  // that only the summary lines were written.
  EXPECT_EQ(capture.count("\t{"), 0u) << "bulk entries are not logged one by one";
}

TEST_F(AVSessionProxyTest, SilentRtcpSlotsLeaveNoTrace) {
  // The calls go through the interface type, which also pins that the proxy can be used as an
  // observer of an RTCP session.
  KZNW::IRTCPSessionObserver& observer = _proxy;
  auto* session = reinterpret_cast<KZNW::IRTCPSession*>(0x1234);
  observer.onNACKReceived(session, 1, {1, 2});
  observer.onRtpRetransReceived(session, 1, {3});
  observer.onReservedEvent(session);
  observer.onFIRReceived(session, 1);
  observer.onARRAckReceived(session, 1, 2);
  observer.onTimeSyncReceived(session, 1, 2, 3, 4);
  observer.onAudioSyncMapReceived(session, 1, 2, 3, {{1, 2}});
  observer.onMediaSyncReceived(session, 1, 2, 3);
  // The log listens only for the names in proxyEventNames, so this shows that none of those events
  // was published.
  EXPECT_TRUE(delivered().empty());
}

// A queued event must carry its own data, ids and message text included, because the proxy that
// posted it is gone by the time it is handled.
TEST_F(AVSessionProxyTest, QueuedEventsOutliveTheProxy) {
  // Keeps both events in the queue until the inner scope has destroyed the proxy; otherwise they
  // might be delivered while it still exists.
  holdServiceThread();
  {
    AVSessionProxy shortLived(_processor.get(), 4, 5, 6);
    shortLived.onBroadcastRecv(2, "bye");
    shortLived.onSendARR(1, 2);
  }
  _gate.release();
  const std::vector<Event> events = delivered();
  ASSERT_EQ(events.size(), 2u);
  // The ARR event was posted second but is urgent, so it comes first.
  const auto arr = recordOf<SendARRParam>(events[0]);
  EXPECT_EQ(std::vector<int>({arr.confId, arr.sessionId, arr.sType}), std::vector<int>({4, 5, 6}));
  const auto broadcast = recordOf<BroadcastRecvParam>(events[1]);
  EXPECT_EQ(broadcast.msg, "bye");
  EXPECT_EQ(broadcast.confId, 4);
}

TEST_F(AVSessionProxyTest, CallbacksFromFourThreadsAllArriveOnTheServiceThread) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Packs thread and round into one number: thread 2 in round 7 reports 2007, and dividing
        // by 1000 gives the thread back. This needs kRounds to stay at or below 1000.
        _proxy.onMicOutEnergyReport(static_cast<uint32_t>(t * 1000 + i));
        _proxy.onActiveSpeakerChanged(static_cast<uint32_t>(i) << 6);
        _proxy.onEPMapReceived({rosterEndpoint(static_cast<uint32_t>(i), "soft", "alias")}, 1);
        _proxy.onTMMBRReceived(nullptr, static_cast<uint32_t>(t), 1000, 0);
      }
    });
  }
  // All posts must be complete before the flush inside delivered(), or late events would be
  // missing from the count.
  for (std::thread& thread : threads) thread.join();
  const std::vector<Event> events = delivered();
  // 4 threads times 50 rounds times 4 callbacks makes 800 events, with none lost or doubled.
  ASSERT_EQ(events.size(), static_cast<size_t>(kThreads * kRounds * 4));
  std::map<std::string, int> counts;
  std::map<int, int> lastEnergyByThread;
  for (const Event& e : events) {
    ++counts[e.getName()];
    if (std::string(e.getName()) == kMsgMicOutEnergyReport) {
      const int energy = recordOf<MicOutEnergyReport>(e).energy;
      auto it = lastEnergyByThread.find(energy / 1000);
      if (it != lastEnergyByThread.end()) {
        // Order is promised only within one thread and among events of the same kind; how the
        // threads interleave is left open.
        EXPECT_GT(energy, it->second) << "a thread's events keep their order";
      }
      lastEnergyByThread[energy / 1000] = energy;
    }
  }
  for (const char* name : {kMsgMicOutEnergyReport, kMsgActiveSpeakerChanged, kMsgUdpRosterReceived, kMsgTMMBRReceived}) {
    EXPECT_EQ(counts[name], kThreads * kRounds) << name;
  }
  // The thread ids are read straight from the log rather than through snapshot(), so the lock has
  // to be taken here.
  std::lock_guard<std::mutex> lock(_log.m);
  for (const std::thread::id& id : _log.threads) EXPECT_EQ(id, _log.threads.front());
}

}  // namespace
}  // namespace KZSERVICE
