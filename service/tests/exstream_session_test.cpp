// An external stream session over a socket pair, with recording relay
// hosts, previews, render source and server.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"
#include "service/tests/ExstreamTestFakes.h"

namespace KZSERVICE {
namespace {

using exstreamtest::SessionHarness;

// A complete sender description with audio; tests take keys out or change
// them by replacing the text.
const std::string exsFullRequest =
    R"({"type":0,"senderIP":"127.0.0.1","senderPayload":96,"senderRtpPort":5004,"senderRtpChannel":21,)"
    R"("senderRtcpPort":5005,"senderRtcpChannel":22,"srtpEnable":false,)"
    R"("senderAudioPayload":98,"senderAudioRtpChannel":23,"senderAudioRtcpChannel":24})";

// Replaces the first match only and returns the text unchanged when there is none, so a pattern
// with a typing error yields the valid request again.
std::string exsReplaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Cuts at the comma before the first audio key and closes the object again. This works only while
// the audio keys come last in the request; without them the result would have one brace too many.
std::string exsWithoutAudio(const std::string& request) {
  return request.substr(0, request.find(",\"senderAudioPayload\"")) + "}";
}

// The settings are one object for the whole process. Clearing them before a test removes
// leftovers, and clearing them afterwards keeps a changed setting from reaching tests outside this
// fixture.
class ExstreamSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { SDKSettingsManager::getInstance().settings().clear(); }
  void TearDown() override { SDKSettingsManager::getInstance().settings().clear(); }
};

TEST_F(ExstreamSessionTest, HandshakeVersionDecidesWhatIsHandled) {
  // Measured against dockVersion 1.0.0: another patch number gives 0, another minor number gives
  // 1793 but is still accepted, and another major number or text that is no number is refused with
  // 1794. A bare "1" passes as equal.
  struct Case {
    const char* version;
    int64_t code;
    bool handshaken;
  } cases[] = {{"1.0.7", 0, true}, {"1.2.0", 1793, true}, {"2.0.0", 1794, false}, {"1", 0, true}, {"x.0", 1794, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    SessionHarness h;
    KZPLAT::LogCapture log;
    bool first = false;
    // Uses up the count a new session starts with, so the next sweep sees only what the client
    // sends below: the handshake and, if its version was accepted, the heartbeat.
    h.onQueue([&] { first = h.session->checkHeartbeat(); });
    EXPECT_TRUE(first);  // a new session survives its first sweep
    h.send(10, std::string(R"({"type":10,"clientVersion":")") + c.version + "\"}");
    const KZPLAT::GenericMap answer = h.next();
    ASSERT_EQ(answer.getInteger("type"), 11);
    EXPECT_EQ(answer.getInteger("errorCode"), c.code);
    EXPECT_EQ(answer.getString("dockVersion"), "1.0.0");

    h.send(8, R"({"type":8})");
    bool alive = false;
    h.onQueue([&] { alive = h.session->checkHeartbeat(); });
    EXPECT_TRUE(alive);
    // The handshake counts; a heartbeat before a valid one does not.
    EXPECT_TRUE(log.contains(c.handshaken ? "ExstreamSession(7): heartbeat 2" : "ExstreamSession(7): heartbeat 1"));
    if (c.handshaken) {
      EXPECT_EQ(h.nextType(), 9);
    } else {
      // Only this heartbeat arrives after the last sweep, and it does not count without a valid
      // handshake. The sweep therefore finds nothing and reports the timeout.
      h.send(8, R"({"type":8})");
      h.onQueue([&] { alive = h.session->checkHeartbeat(); });
      EXPECT_FALSE(alive);
      EXPECT_TRUE(log.contains("ExstreamSession(7): heartbeat timeout"));
      // Nothing was answered: the next answer is the later handshake's.
      h.send(10, R"({"type":10,"clientVersion":"1.0.0"})");
      // Had a heartbeat been answered, a 9 would come first. The 11 also shows that a refused
      // version does not bar a later valid one.
      EXPECT_EQ(h.nextType(), 11);
    }
  }
}

TEST_F(ExstreamSessionTest, StreamRequestBeforeHandshakeGetsNoAnswer) {
  SessionHarness h;
  h.send(0, exsFullRequest);
  h.handshake();  // the first answer read is the handshake's
  // Messages are handled in order, so once the handshake is answered the earlier request has been
  // dealt with, and the missing events mean something.
  EXPECT_FALSE(h.events.has("vhost.start"));
  EXPECT_FALSE(h.events.has("mgr.started"));
}

TEST_F(ExstreamSessionTest, InvalidSenderDescriptionsAreAnsweredWithTheirCode) {
  const std::string srtp = exsReplaced(exsFullRequest, R"("srtpEnable":false)",
                                    R"("srtpEnable":true,"srtpKey":"k","authKeyRx":"r","authKeyTx":"t")");
  // Codes go by kind: -3 for ports, -4 for channels, -5 for keys. The large values would look
  // valid if cut to 16 bits, 65558 as channel 22 and 70005 as port 4469, so the check has to see
  // the whole number.
  struct Case {
    const char* what;
    std::string request;
    int64_t code;
  } cases[] = {
      {"rtp port 0", exsReplaced(exsFullRequest, "5004", "0"), -3},
      {"rtcp port above 16 bits", exsReplaced(exsFullRequest, "5005", "70005"), -3},
      {"negative rtp port", exsReplaced(exsFullRequest, "5004", "-5004"), -3},
      {"rtp channel 0", exsReplaced(exsFullRequest, R"("senderRtpChannel":21)", R"("senderRtpChannel":0)"), -4},
      {"rtcp channel 65558", exsReplaced(exsFullRequest, R"("senderRtcpChannel":22)", R"("senderRtcpChannel":65558)"),
       -4},
      {"audio rtcp channel 0",
       exsReplaced(exsFullRequest, R"("senderAudioRtcpChannel":24)", R"("senderAudioRtcpChannel":0)"), -4},
      {"empty authKeyTx", exsReplaced(srtp, R"("authKeyTx":"t")", R"("authKeyTx":"")"), -5},
      {"empty srtpKey", exsReplaced(srtp, R"("srtpKey":"k")", R"("srtpKey":"")"), -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionHarness h;
    h.handshake();
    h.send(0, c.request);
    const KZPLAT::GenericMap answer = h.next();
    EXPECT_EQ(answer.getInteger("type"), 1);
    EXPECT_EQ(answer.getInteger("errorCode"), c.code);
    // A refused request gets the code alone, without receiver details, and neither host is
    // touched.
    EXPECT_FALSE(answer.hasKey("receiverIP"));
    EXPECT_FALSE(h.events.has("vhost.start"));
    EXPECT_FALSE(h.events.has("ahost.start"));
  }
}

TEST_F(ExstreamSessionTest, ForwardedStreamWithoutAudioStartsEverythingAfterStoppingThePrevious) {
  SessionHarness h;
  h.handshake();
  h.send(0, exsReplaced(exsWithoutAudio(exsFullRequest), R"("senderIP":"127.0.0.1")", R"("senderIP":"")"));
  const KZPLAT::GenericMap answer = h.next();
  ASSERT_EQ(answer.getInteger("type"), 1);
  EXPECT_EQ(answer.getInteger("errorCode"), 0);
  EXPECT_EQ(answer.getString("receiverIP"), "127.0.0.1");
  // RTP and RTCP share port 9000 and differ only in their channel ids, 10000 and 10001.
  EXPECT_EQ(answer.getInteger("receiverRtpPort"), 9000);
  EXPECT_EQ(answer.getInteger("receiverRtcpPort"), 9000);
  EXPECT_EQ(answer.getInteger("receiverPayload"), 106);
  EXPECT_EQ(answer.getInteger("receiverRtpChannel"), 10000);
  EXPECT_EQ(answer.getInteger("receiverRtcpChannel"), 10001);
  // Without an audio description the audio keys are left out of the answer, not sent as zeros.
  EXPECT_FALSE(answer.hasKey("receiverAudioPayload"));
  EXPECT_FALSE(answer.hasKey("receiverAudioRtpChannel"));

  // The previous active stream goes before this one's hosts take the port.
  ASSERT_TRUE(h.events.has("mgr.started:7"));
  EXPECT_LT(h.events.find("mgr.started:7"), h.events.find("vhost.start"));
  EXPECT_TRUE(h.events.has("rs.register:exvstream_7_"));
  EXPECT_TRUE(h.events.has("ahost.start"));  // without an audio description too
  EXPECT_TRUE(h.events.has("apreview.start"));
  // No views are set, so the stream is registered with the render source and the video preview
  // stays unused.
  EXPECT_FALSE(h.events.has("vpreview.start"));
  const std::vector<std::string> events = h.events.list();
  // Kept for the end of the test, where the removal must name the same source.
  const std::string registration = events[h.events.find("rs.register:")];
  // After the source name come the session id 7 and then the size 1920 by 1080, twice.
  EXPECT_NE(registration.find(":7,1920,1080,1920,1080,0"), std::string::npos) << registration;

  const KZME::BasicParam video = h.videoHost->startedParam().basic;
  EXPECT_EQ(video.remoteIp, "127.0.0.1");  // the client's own address
  EXPECT_EQ(video.name, "videoexsream");
  EXPECT_EQ(video.sessionID, 7);
  EXPECT_EQ(video.remotePayloadType, 96);
  EXPECT_EQ(video.remotePort, 5004);
  EXPECT_EQ(video.remoteRtpChannelId, 21);
  EXPECT_EQ(video.remoteRtcpPort, 5005);
  EXPECT_EQ(video.remoteRtcpChannelId, 22);
  EXPECT_EQ(video.localPort, 9000);
  EXPECT_EQ(video.localRtcpPort, 9000);
  EXPECT_TRUE(video.socketOption);
  EXPECT_EQ(video.localRtpChannelId, 10000);
  EXPECT_EQ(video.localRtcpChannelId, 10001);
  EXPECT_EQ(video.localPayloadType, 106);
  EXPECT_EQ(video.encryptionMode, 0);
  EXPECT_TRUE(video.ptCheck && video.cidEnable && video.enableNat && video.enableFullRetrans);
  EXPECT_FALSE(video.ice);
  EXPECT_EQ(video.maxPacketSendingQueueLen, 3000);

  // Ended by the client: the same registration goes.
  h.events.clear();
  h.send(2, R"({"type":2})");
  const KZPLAT::GenericMap stopped = h.next();
  EXPECT_EQ(stopped.getInteger("type"), 3);
  EXPECT_EQ(stopped.getInteger("errorCode"), 0);
  EXPECT_TRUE(h.events.has("mgr.stopped:7"));
  // The registration reads "rs.register:", the source name, then ":7,1920," and so on. The name is
  // what lies between the prefix and the last colon, and the removal has to carry exactly that.
  EXPECT_EQ(h.events.list()[h.events.find("rs.unregister:")],
            "rs.unregister:" + registration.substr(std::string("rs.register:").size(),
                                                   registration.rfind(':') - std::string("rs.register:").size()));
  EXPECT_TRUE(h.events.has("vhost.stop"));
  EXPECT_TRUE(h.events.has("ahost.stop"));
  EXPECT_TRUE(h.events.has("apreview.stop"));
}

TEST_F(ExstreamSessionTest, PreviewedStreamWithAudioAndKeys) {
  // Has to be set before the stream starts; it shows up below as arbitraryResolution in the
  // preview parameters.
  SDKSettingsManager::getInstance().settings().set(SettingsKey::enableArbitraryResolutionNew, true);
  SessionHarness h;
  exstreamtest::FakeView view(h.events);
  // Having a view selects the preview mode, so no source is registered with the render source.
  h.manager.setViews({&view});
  h.handshake();
  // Starts capturing just before the request, whose keys must be masked. Each key has its own
  // value, so a swap of the two directions would show in the checks below.
  KZPLAT::LogCapture log;
  h.send(0, exsReplaced(exsFullRequest, R"("srtpEnable":false)",
                     R"("srtpEnable":true,"srtpKey":"key1","authKeyRx":"rx2","authKeyTx":"tx3")"));
  const KZPLAT::GenericMap answer = h.next();
  ASSERT_EQ(answer.getInteger("errorCode"), 0);
  // The keys stay out of the log.
  EXPECT_TRUE(log.contains(R"("srtpKey":"***")"));
  EXPECT_TRUE(log.contains(R"("authKeyTx":"***")"));
  for (const char* secret : {"key1", "rx2", "tx3"}) EXPECT_FALSE(log.contains(secret)) << secret;
  EXPECT_EQ(answer.getInteger("receiverAudioPayload"), 99);
  EXPECT_EQ(answer.getInteger("receiverAudioRtpChannel"), 10002);
  EXPECT_EQ(answer.getInteger("receiverAudioRtcpChannel"), 10003);

  const KZME::BasicParam video = h.videoHost->startedParam().basic;
  EXPECT_EQ(video.encryptionMode, 1);
  EXPECT_EQ(std::string(video.encryptionKey.begin(), video.encryptionKey.end()), "key1");
  EXPECT_EQ(std::string(video.txAuthKey.begin(), video.txAuthKey.end()), "tx3");
  EXPECT_EQ(std::string(video.rxAuthKey.begin(), video.rxAuthKey.end()), "rx2");
  const KZME::BasicParam& audio = h.audioHost->started;
  EXPECT_EQ(audio.name, "audioexsreama");
  EXPECT_EQ(audio.remoteIp, "127.0.0.1");
  EXPECT_EQ(audio.remotePayloadType, 98);
  // The request gives audio its own channels, 23 and 24, but no ports, so audio goes to the RTP
  // port of the video.
  EXPECT_EQ(audio.remotePort, 5004);
  EXPECT_EQ(audio.remoteRtpChannelId, 23);
  EXPECT_EQ(audio.remoteRtcpChannelId, 24);
  EXPECT_EQ(audio.localRtpChannelId, 10002);
  EXPECT_EQ(audio.localRtcpChannelId, 10003);
  EXPECT_EQ(audio.localPayloadType, 99);
  EXPECT_EQ(std::string(audio.txAuthKey.begin(), audio.txAuthKey.end()), "tx3");
  EXPECT_EQ(h.audioPreview->started.host, h.audioHost);

  EXPECT_FALSE(h.events.has("rs.register"));
  ASSERT_TRUE(h.events.has("vpreview.start"));
  // The view is cleared before the preview starts to draw on it.
  EXPECT_LT(h.events.find("view.clear:000"), h.events.find("vpreview.start"));
  const KZME::ExStreamVideoPreviewParam& preview = h.videoPreview->started;
  EXPECT_EQ(preview.width, 1920u);
  EXPECT_EQ(preview.height, 1080u);
  EXPECT_EQ(preview.layers, 3u);
  EXPECT_EQ(preview.bitrate, 4000000u);
  EXPECT_FLOAT_EQ(preview.framerate, 30.0f);
  EXPECT_TRUE(preview.arbitraryResolution);
  EXPECT_EQ(preview.surface, &view);
  EXPECT_EQ(preview.renderSource, &h.renderSource);
  ASSERT_EQ(preview.host.size(), 1u);
  EXPECT_EQ(preview.host[0], h.videoHost);
}

// endStream undoes the mode the stream started in, whatever the views are
// by then.
TEST_F(ExstreamSessionTest, EndingUndoesTheModeChosenAtStart) {
  struct Case {
    bool viewsAtStart;
    bool viewsAtEnd;
  } cases[] = {{true, false}, {false, true}, {true, true}, {false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.viewsAtStart) + std::to_string(c.viewsAtEnd));
    SessionHarness h;
    exstreamtest::FakeView view(h.events);
    h.manager.setViews(c.viewsAtStart ? std::vector<void*>{&view} : std::vector<void*>{});
    h.handshake();
    h.send(0, exsFullRequest);
    ASSERT_EQ(h.next().getInteger("errorCode"), 0);
    // Changes the views while the stream runs. Going by the current views when it ends would stop
    // the wrong side and leave the other one running.
    h.manager.setViews(c.viewsAtEnd ? std::vector<void*>{&view} : std::vector<void*>{});
    h.events.clear();
    // Ended from the server's side, so the client is sent a 2 of its own rather than the answer 3.
    h.onQueue([&] { h.session->stopStream(); });
    EXPECT_EQ(h.nextType(), 2);
    // Only viewsAtStart appears in the expectations; viewsAtEnd must make no difference.
    EXPECT_EQ(h.events.has("vpreview.stop"), c.viewsAtStart);
    EXPECT_EQ(h.events.has("rs.unregister"), !c.viewsAtStart);
    EXPECT_TRUE(h.events.has("vhost.stop"));
  }
}

TEST_F(ExstreamSessionTest, StreamCountNameAndStopWithoutStream) {
  SessionHarness h;
  h.handshake();
  h.send(12, R"({"type":12,"clientMaxStreamCount":5})");
  KZPLAT::GenericMap answer = h.next();
  EXPECT_EQ(answer.getInteger("type"), 13);
  EXPECT_EQ(answer.getInteger("errorCode"), 0);
  // A count of 5 is answered without error and passed on to the video host as 5, yet the session
  // itself stays at 2. The 3 sent next is taken as it is.
  EXPECT_EQ(h.session->getClientMaxStreamCount(), 2);
  EXPECT_TRUE(h.events.has("vhost.count:5"));
  h.send(12, R"({"type":12,"clientMaxStreamCount":3})");
  EXPECT_EQ(h.nextType(), 13);
  EXPECT_EQ(h.session->getClientMaxStreamCount(), 3);

  h.send(6, R"({"type":6,"displayName":"Room camera"})");
  answer = h.next();
  EXPECT_EQ(answer.getInteger("type"), 7);
  EXPECT_EQ(answer.getInteger("errorCode"), 0);
  EXPECT_TRUE(h.events.has("mgr.changed:7"));
  std::string name;
  // Reads the name on the queue, where the session handles its messages, and not from the test
  // thread.
  h.onQueue([&] { name = h.session->getDisplayName(); });
  EXPECT_EQ(name, "Room camera");

  // No stream runs: the hosts are stopped and the server told all the same.
  h.send(2, R"({"type":2})");
  EXPECT_EQ(h.nextType(), 3);
  EXPECT_TRUE(h.events.has("mgr.stopped:7"));
  EXPECT_TRUE(h.events.has("vhost.stop"));
  EXPECT_TRUE(h.events.has("ahost.stop"));

  // Types without handling get no answer but count.
  h.send(3, R"({"type":3,"errorCode":0})");
  // The heartbeat after these two proves the point: the next frame read is its 9, so neither type
  // was answered and neither closed the session.
  h.send(77, R"({"type":77})");
  h.send(8, R"({"type":8})");
  EXPECT_EQ(h.nextType(), 9);
}

// A list counts as arbitrary only if each stream in it does. The default of true therefore lets a
// single stream with false decide the flag of its list.
KZME::ExStreamVideoStream exsStream(uint32_t ssrc, uint32_t w, uint32_t h, float fps, uint32_t bitrate,
                                    bool arbitrary = true) {
  KZME::ExStreamVideoStream s;
  s.ssrc = ssrc;
  s.request.width = w;
  s.request.height = h;
  s.request.framerate = fps;
  s.request.bitrate = bitrate;
  s.request.arbitraryResolution = arbitrary;
  return s;
}

TEST_F(ExstreamSessionTest, StreamListIsSortedSentAndAppliedOnlyWhenAccepted) {
  SessionHarness h;
  h.handshake();
  KZME::ExStreamVideoHostParam param;
  param.streams = {exsStream(1, 640, 360, 30, 800000), exsStream(2, 1920, 1080, 15, 2000000, false),
                   exsStream(3, 1920, 1080, 30, 1000000), exsStream(4, 1920, 1080, 30, 3000000)};
  h.videoHost->emit(param);
  const KZPLAT::GenericMap list = h.next();
  ASSERT_EQ(list.getInteger("type"), 4);
  EXPECT_FALSE(list.getBoolean("arbitraryResolution"));
  const std::vector<KZPLAT::GenericMap>& streams = list.getObjectArray("streams");
  std::vector<int64_t> order;
  for (const KZPLAT::GenericMap& s : streams) order.push_back(s.getInteger("ssrc"));
  // Sorted downwards by size, then frame rate, then bitrate. Streams 4 and 3 tie up to the
  // bitrate, where 4 has more; 2 comes after 3 despite its higher bitrate because it runs at 15
  // frames, and 1 is the smallest.
  EXPECT_EQ(order, (std::vector<int64_t>{4, 3, 2, 1}));
  EXPECT_EQ(streams[0].getInteger("width"), 1920);
  EXPECT_EQ(streams[0].getInteger("height"), 1080);
  EXPECT_EQ(streams[0].getInteger("bitrate"), 3000000);
  EXPECT_DOUBLE_EQ(streams[0].getDecimal("framerate"), 30.0);

  // A client that answers the list with an error code leaves the host as it is. Only the 0 that
  // follows applies the list, hence one update in all.
  h.send(5, R"({"type":5,"errorCode":1})");
  h.send(5, R"({"type":5,"errorCode":0})");
  // When this heartbeat is answered both type 5 messages have been handled, so the updates can be
  // counted without waiting.
  h.send(8, R"({"type":8})");
  EXPECT_EQ(h.nextType(), 9);  // no answer to 5
  int updates = 0;
  for (const std::string& e : h.events.list()) updates += e == "vhost.update";
  EXPECT_EQ(updates, 1);
  std::vector<uint32_t> applied;
  for (const KZME::ExStreamVideoStream& s : h.videoHost->updatedParam().streams) applied.push_back(s.ssrc);
  // The host is given the list in the order in which the client saw it, not the order it reported.
  EXPECT_EQ(applied, (std::vector<uint32_t>{4, 3, 2, 1}));

  // An empty list counts as arbitrary, since no stream in it says otherwise.
  struct Case {
    std::vector<KZME::ExStreamVideoStream> streams;
    bool arbitrary;
  } cases[] = {{{}, true}, {{exsStream(9, 640, 360, 30, 1, true)}, true}, {{exsStream(9, 640, 360, 30, 1, false)}, false}};
  for (const Case& c : cases) {
    param.streams = c.streams;
    h.videoHost->emit(param);
    const KZPLAT::GenericMap m = h.next();
    ASSERT_EQ(m.getInteger("type"), 4);
    EXPECT_EQ(m.getBoolean("arbitraryResolution"), c.arbitrary);
    EXPECT_EQ(m.getObjectArray("streams").size(), c.streams.size());
  }
}

TEST_F(ExstreamSessionTest, LongestThreeStreamListFitsTheSendBuffer) {
  SessionHarness h;
  h.handshake();
  KZME::ExStreamVideoHostParam param;
  // The largest 32-bit ssrc takes ten digits, and 29.97 has no exact float value and so may print
  // with many decimals. Both make the text of a stream long.
  for (int i = 0; i < 3; ++i) param.streams.push_back(exsStream(4294967295u, 1920, 1080, 29.97f, 4000000));
  KZPLAT::LogCapture log;
  h.videoHost->emit(param);
  const KZPLAT::GenericMap list = h.next();
  ASSERT_EQ(list.getInteger("type"), 4);
  const std::vector<KZPLAT::GenericMap>& streams = list.getObjectArray("streams");
  ASSERT_EQ(streams.size(), 3u);
  // Compared as a 64-bit number: read as a signed 32-bit one, this ssrc would turn into -1.
  EXPECT_EQ(streams[2].getInteger("ssrc"), 4294967295LL);
  EXPECT_NEAR(streams[2].getDecimal("framerate"), 29.97, 1e-5);
  EXPECT_LE(h.lastFrameBytes, ExstreamSession::kSendBufferSize);
  EXPECT_FALSE(log.contains("encode message failed"));
}

// Every malformed message closes the session through the error path (no
// assertion is reached, nothing is answered, the rest of the read is not
// handled).
TEST_F(ExstreamSessionTest, MalformedMessagesCloseTheSession) {
  // The handshake flag is false in the two cases that break the handshake message itself; the
  // others need a valid one first to be looked at. The count 4294967298 is 2 to the power of 32
  // plus 2, so cut to 32 bits it would pass as 2.
  struct Case {
    const char* what;
    bool handshake;
    uint8_t type;
    std::string json;
  } cases[] = {
      {"no clientVersion", false, 10, R"({"type":10})"},
      {"clientVersion as number", false, 10, R"({"type":10,"clientVersion":107})"},
      {"port as text", true, 0, exsReplaced(exsFullRequest, "5004", "\"5004\"")},
      {"no senderIP", true, 0, exsReplaced(exsFullRequest, R"("senderIP":"127.0.0.1",)", "")},
      {"srtpEnable as number", true, 0, exsReplaced(exsFullRequest, "false", "1")},
      {"keys missing with srtp", true, 0, exsReplaced(exsFullRequest, "false", "true")},
      {"audio channel as text", true, 0, exsReplaced(exsFullRequest, R"("senderAudioRtpChannel":23)",
                                                   R"("senderAudioRtpChannel":"23")")},
      {"payload beyond 32 bits", true, 0, exsReplaced(exsFullRequest, "96", "9999999999")},
      {"errorCode as text", true, 5, R"({"type":5,"errorCode":"0"})"},
      {"displayName as number", true, 6, R"({"type":6,"displayName":5})"},
      {"count as text", true, 12, R"({"type":12,"clientMaxStreamCount":"2"})"},
      {"count beyond 32 bits", true, 12, R"({"type":12,"clientMaxStreamCount":4294967298})"},
      {"invalid JSON", true, 6, R"({"type":6,"displayName")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionHarness h;
    if (c.handshake) h.handshake();
    std::vector<uint8_t> bytes = exstreamtest::clientFrame(c.type, c.json);
    // A valid handshake in the same read. If the session went on after the malformed frame, this
    // would be answered with 11 and the last check would not get its -1.
    const std::vector<uint8_t> after = exstreamtest::clientFrame(10, R"({"type":10,"clientVersion":"1.0.0"})");
    bytes.insert(bytes.end(), after.begin(), after.end());
    h.deliver(bytes);
    EXPECT_TRUE(h.events.has("mgr.error:7:-1"));
    EXPECT_FALSE(h.events.has("vhost.start"));
    EXPECT_FALSE(h.events.has("mgr.changed"));
    EXPECT_EQ(h.nextType(200), -1);
  }
}

TEST_F(ExstreamSessionTest, FramingErrorsCloseTheSession) {
  SessionHarness h;
  h.deliver({8, 0, 0, 0});  // length 0
  EXPECT_TRUE(h.events.has("mgr.error:7:-1"));
  // Needs a harness of its own, as the first session has already failed.
  SessionHarness big;
  std::vector<uint8_t> header = {8, 0, 0x0F, 0xFF};
  big.deliver(header);
  // The header announces 0x0FFF, 4095 bytes, so the frame is still incomplete at this point.
  // Header and body come in separate reads and have to be added up: 4 + 2045.
  big.deliver(std::vector<uint8_t>(2045, 'A'));  // 2049 held
  EXPECT_TRUE(big.events.has("mgr.error:7:-1"));
}

// Buffers of a few kilobytes between session and client, so that unread
// answers back up into the session soon.
void exsShrinkBuffers(SessionHarness& h) {
  // The kernel adjusts such requests, so the real sizes differ from 1024. The tests therefore wait
  // until something is queued instead of counting on a number of bytes.
  int small = 1024;
  ::setsockopt(h.socket->getHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(h.client, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

// Delivers heartbeats in reads the assembler can hold until `until` holds.
template <class Until>
int exsHeartbeatsUntil(SessionHarness& h, int most, Until until) {
  // The condition is tested between bursts, so some heartbeats may be delivered after it has come
  // true. The result counts them all, and most caps it, so that a condition that is never met
  // still ends the loop.
  const std::vector<uint8_t> frame = exstreamtest::clientFrame(8, R"({"type":8})");
  int sent = 0;
  while (sent < most && !until()) {
    std::vector<uint8_t> burst;
    // {"type":8} is 10 bytes, 16 in base64 and 20 with the header, so a burst of 50 is 1000 bytes
    // and stays below what the assembler holds.
    for (int i = 0; i < 50 && sent < most; ++i, ++sent) burst.insert(burst.end(), frame.begin(), frame.end());
    h.deliver(burst);
  }
  return sent;
}

// Gives the session the platform's time, so a manual clock decides when the drain time is over.
// False means that the connection is finished, which is how the server learns of it.
bool exsPump(SessionHarness& h) {
  bool alive = false;
  h.onQueue([&] { alive = h.session->pumpOutput(KZPLAT::currentTimeMs()); });
  return alive;
}

// Asks on the queue, so the number is not read while the session is changing it.
uint32_t exsQueued(SessionHarness& h) {
  uint32_t queued = 0;
  h.onQueue([&] { queued = h.session->queuedBytes(); });
  return queued;
}

// Answers the client does not read wait in the session, never in a send;
// past the bound the connection closes, and what the client got before
// that is whole answers.
TEST_F(ExstreamSessionTest, UnreadAnswersWaitUpToTheBoundThenTheConnectionCloses) {
  SessionHarness h;
  h.handshake();
  exsShrinkBuffers(h);
  // Stops as soon as the socket takes no more and the first bytes stay in the session. Up to that
  // point nothing has been read by the client.
  exsHeartbeatsUntil(h, 100000, [&] { return exsQueued(h) > 0; });
  ASSERT_GT(exsQueued(h), 0u);
  EXPECT_TRUE(exsPump(h));
  // The condition itself pumps, so the session gets a chance to send after each burst, and the
  // first pump that fails ends the loop.
  const int more = exsHeartbeatsUntil(h, 100000, [&] { return !exsPump(h); });
  EXPECT_FALSE(exsPump(h));
  // Reckons 36 bytes for an answer. The answers have to come to more than half the bound, which
  // shows that the connection was not given up long before the bound was reached.
  EXPECT_GT(more * 36, static_cast<int>(ExstreamSession::kMaxQueuedBytes) / 2);
  EXPECT_FALSE(h.events.has("mgr.error"));  // the server finds it through the pump
  int answers = 0;
  for (;;) {
    const int64_t type = h.nextType(2000);
    if (type == -1) break;
    EXPECT_EQ(type, 9);
    ++answers;
  }
  EXPECT_GT(answers, 0);
  uint8_t byte;
  // recv gives 0 when the other end has closed and -1 when the connection is open with nothing to
  // read.
  EXPECT_EQ(::recv(h.client, &byte, 1, MSG_DONTWAIT), 0);  // closed, not just quiet
}

// Waiting answers go out as the client reads; a client that reads nothing
// for the drain time loses its connection.
TEST_F(ExstreamSessionTest, WaitingAnswersDrainAsReadOrTimeOut) {
  // Made before the harness, so that the session's times come from this clock and the clock
  // outlives it.
  KZPLAT::ManualClock clock;
  SessionHarness h;
  h.handshake();
  exsShrinkBuffers(h);
  // Each heartbeat gets one answer, so this is also the number of answers to be read back below.
  const int sent = exsHeartbeatsUntil(h, 100000, [&] { return exsQueued(h) > 0; });
  clock.advanceMs(ExstreamSession::kDrainTimeoutMs - 1);
  EXPECT_TRUE(exsPump(h));
  // The client reads every answer; the pumps between its reads empty the
  // session, and no drain time runs out meanwhile.
  int answers = 0;
  // Counts the turns in a row that bring no answer. An answer sets it back to 0, and 100 empty
  // turns end the loop, so lost answers fail the test instead of hanging it.
  for (int idle = 0; answers < sent && idle < 100;) {
    const int64_t type = h.nextType(0);
    if (type == 9) {
      ++answers;
      idle = 0;
      continue;
    }
    ASSERT_EQ(type, -1);
    // The client has emptied the socket at this point, so the pump can move the next part of the
    // queue into it.
    ASSERT_TRUE(exsPump(h));
    ++idle;
  }
  EXPECT_EQ(answers, sent);
  EXPECT_EQ(exsQueued(h), 0u);
  // With nothing queued no drain time runs: a client that is merely quiet keeps its connection
  // however much time passes.
  clock.advanceMs(ExstreamSession::kDrainTimeoutMs);
  EXPECT_TRUE(exsPump(h));

  // Now it stops reading.
  exsHeartbeatsUntil(h, 100000, [&] { return exsQueued(h) > 0; });
  // One millisecond short of the limit the connection still holds; at exactly the limit it goes,
  // and the bytes that were waiting are dropped with it.
  clock.advanceMs(ExstreamSession::kDrainTimeoutMs - 1);
  EXPECT_TRUE(exsPump(h));
  clock.advanceMs(1);
  EXPECT_FALSE(exsPump(h));
  EXPECT_EQ(exsQueued(h), 0u);
}

// The video host reports stream lists on its own thread while the queue
// answers the client: every frame arrives whole and the lists in order.
TEST(ExstreamSessionThreadTest, StreamListsFromAnotherThreadInterleaveWhole) {
  SessionHarness h;
  h.handshake();
  constexpr int lists = 200;
  constexpr int heartbeats = 100;
  // The results are written by the reader thread alone and looked at only after it is joined, so
  // they need no lock.
  std::vector<int64_t> listOrder;
  int answers = 0;
  bool framingBroke = false;
  // Has to read while the other two send, or unread frames would pile up in the session until it
  // closed the connection.
  std::thread reader([&] {
    while (static_cast<int>(listOrder.size()) < lists || answers < heartbeats) {
      const KZPLAT::GenericMap m = h.next(10000);
      // A result without a type means that no whole message came, so the reader gives up rather
      // than wait for the full counts.
      if (!m.hasKey("type")) {
        framingBroke = true;
        return;
      }
      // The ssrc carries the number of the list, so the order of arrival can be compared with the
      // order of sending.
      if (m.getInteger("type") == 4) listOrder.push_back(m.getObjectArray("streams")[0].getInteger("ssrc"));
      if (m.getInteger("type") == 9) ++answers;
    }
  });
  std::thread host([&] {
    KZME::ExStreamVideoHostParam param;
    for (int i = 0; i < lists; ++i) {
      param.streams = {exsStream(static_cast<uint32_t>(i), 1280, 720, 30, 1000000)};
      h.videoHost->emit(param);
    }
  });
  for (int i = 0; i < heartbeats; ++i) h.send(8, R"({"type":8})");
  host.join();
  reader.join();
  EXPECT_FALSE(framingBroke);
  // Fatal on purpose: the loop below indexes the vector up to this count.
  ASSERT_EQ(listOrder.size(), static_cast<size_t>(lists));
  for (int i = 0; i < lists; ++i) EXPECT_EQ(listOrder[i], i);
  EXPECT_EQ(answers, heartbeats);
}

// A list posted for a session deleted before the task ran does nothing.
TEST(ExstreamSessionThreadTest, ListPostedForADeletedSessionIsDropped) {
  SessionHarness h;
  h.handshake();
  std::atomic<bool> release{false};
  exstreamtest::QueueRunner runner;
  // Keeps the queue busy until release is set, so the tasks posted meanwhile wait behind it and
  // the test decides what happens before them.
  KZPLAT_POST(h.queue, false, &runner, &exstreamtest::QueueRunner::run, std::function<void()>([&] {
                while (!release.load()) std::this_thread::yield();
              }));
  KZME::ExStreamVideoHostParam param;
  param.streams = {exsStream(1, 1280, 720, 30, 1000000)};
  h.videoHost->emit(param);  // queued behind the blocker
  std::atomic<bool> deleted{false};
  // Posted after the list but meant to run ahead of it, hence true here where the blocker has
  // false.
  KZPLAT_POST(h.queue, true, &runner, &exstreamtest::QueueRunner::run, std::function<void()>([&] {
                h.session.reset();
                deleted = true;
              }));
  release = true;
  // Returns once the queue has got this far, so the deletion and the waiting list task are both
  // over before the checks.
  h.onQueue([] {});
  EXPECT_TRUE(deleted.load());
  uint8_t byte;
  EXPECT_EQ(::recv(h.client, &byte, 1, MSG_DONTWAIT), -1);  // nothing was sent
}

}  // namespace
}  // namespace KZSERVICE
