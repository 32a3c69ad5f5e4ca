// ffmpeg as the sending peer of a receive stage on loopback, through the
// socket factory: plain H.264 comes out frame for frame, the same packets
// enciphered by the test (with a good and a broken tag), re-wrapped with the
// video extension with a packet withheld (asked for again and repaired) or
// the key frame missing (key frames asked for), and G.711.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/PacketReceiveProcessor.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/tests/FfmpegPeer.h"
#include "media_engine/tests/ReceiveStageTestSupport.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

using namespace KZNW;
using namespace rtppeer;
using rtptest::Bytes;

// A started receive stage on a free loopback port.
struct PeerStage {
  // Takes the payload type the stage should expect and whether it may ask for lost packets.
  // Callback and sink are attached before start(), so what the first datagram sets off is already
  // recorded.
  PeerStage(int expectedPt, bool retrans = false) {
    // The probe socket only finds a free port number; it is closed again so that the stage can
    // bind that same number below.
    const int probe = KZPLAT::test::bindLoopback(SOCK_DGRAM, &port);
    close(probe);
    auto param = std::make_unique<KZME::RtpReceiveProcessorParam>();
    param->remotePayloadType = expectedPt;
    param->localPayloadType = -1;
    param->cidEnable = false;
    param->retransEnable = retrans ? 1 : 0;
    stage = std::make_unique<PacketReceiveProcessor>("peer_Rtp", std::move(param), 1, false);
    stage->setCallback(&callback);
    stage->addDownstream(&sink);
    stage->bindAddress("127.0.0.1", port, 0, true);
    stage->start();
  }
  // Stops the stage before the sink is detached, so no frame is on its way to the sink while it is
  // removed.
  ~PeerStage() {
    stage->stop();
    stage->removeDownstream(&sink);
  }
  // Replays datagrams to the stage at a pace loopback never drops.
  void send(const std::vector<Bytes>& datagrams) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const Bytes& d : datagrams) {
      sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(std::chrono::microseconds(300));  // pacing, not synchronisation
    }
    close(fd);
  }
  // Writes all the sink has collected to a file and hashes it with the function that hashed the
  // source clip, so the two strings compare directly. The stream is a temporary: it is flushed and
  // closed at the end of its statement, before the hashing reads the file.
  std::string hashes(const KZPLAT::test::TempDir& dir) {
    const std::string path = dir.file("rebuilt.h264");
    const Bytes stream = sink.joined();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), stream.size());
    return peerFrameHashes(path);
  }

  uint16_t port = 0;
  rxtest::RecordingChainCallback callback;
  rxtest::SampleCollector sink;
  // Declared last, so destroyed first: the stage holds plain pointers to callback and sink, which
  // have to outlive it.
  std::unique_ptr<PacketReceiveProcessor> stage;
};

// Makes the clip, its frame hashes and the captured RTP datagrams once for the whole suite; the
// tests only read them. The capture uses "-c copy", so the datagrams carry the clip's own
// bitstream and a lossless receive path has to reproduce its hashes.
class ReceivePeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An early return leaves the statics empty; SetUp then reports it in every test.
    if (!peerHasFfmpeg()) return;
    dir = new KZPLAT::test::TempDir("rxpeer");
    clip = dir->file("clip.h264");
    if (!peerMakeClip(clip)) return;
    expected = peerFrameHashes(clip);
    datagrams = peerReceive("-re -i " + clip + " -c copy -f rtp -payload_type 109");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  void SetUp() override {
    if (!peerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
    // Frames are numbered from 0, so an entry for 49 means the clip has the fifty frames the tests
    // wait for.
    ASSERT_NE(std::string::npos, expected.find("0,         49,"));
    ASSERT_GT(datagrams.size(), 50u);
  }

  static KZPLAT::test::TempDir* dir;
  static std::string clip;
  static std::string expected;
  static std::vector<Bytes> datagrams;
};
KZPLAT::test::TempDir* ReceivePeerTest::dir = nullptr;
std::string ReceivePeerTest::clip;
std::string ReceivePeerTest::expected;
std::vector<Bytes> ReceivePeerTest::datagrams;

TEST_F(ReceivePeerTest, FfmpegH264ThroughTheStageFrameForFrame) {
  PeerStage peer(109);
  ASSERT_EQ(0, peerSend("-re -i " + clip + " -c copy -f rtp -payload_type 109", peer.port));
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return peer.sink.count() >= 50; }));
  // The wait ends at fifty or more; this also catches a surplus frame.
  EXPECT_EQ(50u, peer.sink.count());
  EXPECT_EQ(expected, peer.hashes(*dir));
  // The stream starts with a key frame: one key frame asked for at once.
  EXPECT_EQ(1u, peer.callback.idrCount());
}

TEST_F(ReceivePeerTest, EncipheredPacketsWithGoodAndBrokenTags) {
  const Bytes key(16, 0x3C), auth(20, 0x5D);
  EncryptionUtil sender;
  sender.setKeys(key, auth);
  std::vector<Bytes> good, broken;
  for (const Bytes& d : datagrams) {
    // The sample gets getReserve() bytes beyond the datagram as room for what encryptPacket adds
    // in place.
    auto sample = std::make_shared<KZPLAT::Sample>(static_cast<uint32_t>(d.size() + EncryptionUtil::getReserve()), 0, 0);
    sample->writeData(0, d.data(), static_cast<uint32_t>(d.size()));
    ASSERT_TRUE(sender.encryptPacket(sample, kPayloadSimpleVideo, false));
    good.push_back(rtptest::sampleBytes(sample));
    // The same enciphered packet without its last AUTH_TAG_LEN bytes, which hold the tag.
    broken.push_back(Bytes(good.back().begin(), good.back().end() - EncryptionUtil::AUTH_TAG_LEN));
  }
  {
    PeerStage peer(109);
    peer.stage->setSRTPMode(1, key, auth);
    // The broken copies go first and share their sequence numbers with the good ones. If the stage
    // took them in, the good packets would come as repeats and the hashes would no longer match.
    peer.send(broken);
    peer.send(good);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return peer.sink.count() >= 50; }));
    EXPECT_EQ(expected, peer.hashes(*dir));
  }
  {
    PeerStage peer(109);
    peer.stage->setSRTPMode(1, key, Bytes(20, 0x5E));  // another authentication key
    peer.send(good);
    std::vector<PacketReceiveSessionStatus> status;
    peer.stage->getStatus(&status);
    EXPECT_EQ(0u, peer.sink.count());
    // Packets that fail authentication must not even open a session, so there is no status entry.
    EXPECT_TRUE(status.empty());
  }
}

// ffmpeg's payloads as kind-1 packets: every packet a base-layer packet,
// oriSeq and pr0OriSeq counting from 0, key frames flagged as IDR.
std::vector<Bytes> rewrapWithExtension(const std::vector<Bytes>& datagrams, uint32_t redundantMs) {
  // The marker bit, the top bit of byte 1, closes a frame. After a final marker an empty frame
  // stays at the end, and the loops below add nothing for it.
  std::vector<std::vector<Bytes>> frames(1);
  for (const Bytes& d : datagrams) {
    frames.back().push_back(d);
    if (d[1] & 0x80) frames.emplace_back();
  }
  std::vector<Bytes> out;
  uint16_t ori = 0;
  for (const auto& frame : frames) {
    // Settled over the whole frame before any packet is written, because each of its packets
    // carries the IDR flag. NAL type 5 is an IDR slice, 7 an SPS; the 12 bytes skipped are the
    // fixed RTP header.
    bool key = false;
    for (const Bytes& d : frame) {
      for (int type : KZVF::parseRtpH264NalTypes(d.data() + 12, static_cast<uint32_t>(d.size() - 12))) {
        key = key || type == 5 || type == 7;
      }
    }
    for (size_t i = 0; i < frame.size(); ++i) {
      const Bytes& d = frame[i];
      rtptest::RtpFields fields;
      fields.pt = 98;
      // Sequence, timestamp and SSRC stay as ffmpeg sent them; only ori is counted afresh.
      fields.seq = readU16BE(d.data(), 2);
      fields.ts = readU32BE(d.data(), 4);
      fields.ssrc = readU32BE(d.data(), 8);
      fields.marker = (d[1] & 0x80) != 0;
      fields.extensionWords = 3;
      fields.payload.assign(d.begin() + 12, d.end());
      auto p = rtptest::makeRtp(fields);
      VideoPktParser::setOriSeq(p, ori);
      VideoPktParser::setPr0OriSeq(p, ori);
      ++ori;
      VideoPktParser::setFirst(p, i == 0);
      VideoPktParser::setIdr(p, key);
      // Video RTP runs at 90 kHz, so dividing by 90 gives milliseconds: a step of 3600 becomes 40
      // ms.
      VideoPktParser::setVideoSendTime(p, fields.ts / 90);
      VideoPktParser::setRedundantDuration(p, redundantMs);
      out.push_back(rtptest::sampleBytes(p));
    }
  }
  return out;
}

TEST_F(ReceivePeerTest, VideoExtensionStreamRepairedByRetransmission) {
  // The longest wait the field can say: the repair never races the
  // key-frame timeout.
  std::vector<Bytes> packets = rewrapWithExtension(datagrams, 6000);
  // With 61 packets, number 30 is withheld: first holds 0 to 29, rest 31 to 60. The gap shows only
  // once rest arrives.
  const size_t withheld = packets.size() / 2;
  PeerStage peer(98, true);
  std::vector<Bytes> first(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(withheld));
  std::vector<Bytes> rest(packets.begin() + static_cast<std::ptrdiff_t>(withheld) + 1, packets.end());
  peer.send(first);
  peer.send(rest);
  // Requests name the RTP sequence number from the header, not oriSeq.
  const uint16_t missing = readU16BE(packets[withheld].data(), 2);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return peer.callback.wasAsked(missing); }));
  // The sender answers with the packet, marked as sent again.
  auto again = rtptest::makeRtpBytes(packets[withheld].data(), static_cast<uint32_t>(packets[withheld].size()));
  VideoPktParser::setRetransmitted(again, true);
  peer.send({rtptest::sampleBytes(again)});
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return peer.sink.count() >= 50; }));
  EXPECT_EQ(expected, peer.hashes(*dir));
  std::vector<PacketReceiveSessionStatus> status;
  peer.stage->getStatus(&status);
  ASSERT_EQ(1u, status.size());
  // The status array starts at counter 7, hence the shifted index.
  EXPECT_EQ(1u, status[0].counters7to39[KZReceiveCounters::kRetransDelivered - 7]);
}

TEST_F(ReceivePeerTest, VideoExtensionStreamWithoutItsKeyFrameAsksForOne) {
  std::vector<Bytes> packets = rewrapWithExtension(datagrams, 0);
  // Everything up to the first key frame's end is lost.
  size_t firstP = 0;
  while (firstP < packets.size() && !(packets[firstP][1] & 0x80)) ++firstP;
  // firstP is the packet with the first marker. If the key frame fills packets 0 to 3, firstP is 3
  // and sending starts at 4.
  PeerStage peer(98);
  peer.send(std::vector<Bytes>(packets.begin() + static_cast<std::ptrdiff_t>(firstP) + 1, packets.end()));
  // Two requests show that the stage asks again while no key frame comes.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return peer.callback.idrCount() >= 2; }));
  EXPECT_EQ(0u, peer.sink.count());
}

TEST_F(ReceivePeerTest, FfmpegMulawAsPlainAudio) {
  // One second at 8000 Hz, one byte per mu-law sample: the 8000 bytes checked below.
  const std::string source = "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1";
  const std::string reference = dir->file("reference.ul");
  ASSERT_EQ(0, runCommand("ffmpeg -nostdin -loglevel error " + source + " -f mulaw " + reference));
  PeerStage peer(0);
  ASSERT_EQ(0, peerSend("-re " + source + " -c:a pcm_mulaw -payload_type 0 -f rtp", peer.port));
  const std::string expectedAudio = KZPLAT::test::readFile(reference);
  ASSERT_EQ(8000u, expectedAudio.size());
  // Waits for bytes, not samples, since ffmpeg chooses how much audio goes into a packet.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return peer.sink.joined().size() >= expectedAudio.size(); }));
  EXPECT_EQ(Bytes(expectedAudio.begin(), expectedAudio.end()), peer.sink.joined());
}

}  // namespace
