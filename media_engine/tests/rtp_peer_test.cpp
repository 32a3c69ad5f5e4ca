// ffmpeg as the sending peer on loopback: an H.264 clip sent as RTP comes
// back frame for frame through the H.264 frame builder, and G.711 through
// the simple-audio session joins to the bytes ffmpeg writes itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/Network/FrameBuilder.h"
#include "media_engine/src/Network/PacketReceiveSessionManager.h"
#include "media_engine/tests/FfmpegPeer.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace {

using namespace KZNW;
using rtptest::Bytes;
using namespace rtppeer;
using KZPLAT::test::runCommand;

// The clip is sent with -c copy, so a difference between the decoded frames comes from how the
// packets were put back together and not from a second encode.
TEST(RtpPeerTest, FfmpegH264StreamRebuildsFrameForFrame) {
  if (!peerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  KZPLAT::test::TempDir dir("rtppeer");
  const std::string clip = dir.file("clip.h264");
  ASSERT_EQ(0, runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2 -t 2 -c:v libx264 " + clip));

  const std::vector<Bytes> datagrams = peerReceive("-re -i " + clip + " -c copy -f rtp -payload_type 109");
  // More datagrams than the 50 frames means at least one frame spans several packets, so the
  // builder has something to join.
  ASSERT_GT(datagrams.size(), 50u);

  FrameBuilderAVC builder;
  SampleList frames;
  size_t packets = 0;
  for (const Bytes& d : datagrams) {
    auto packet = rtptest::makeRtpBytes(d.data(), static_cast<uint32_t>(d.size()));
    // Screening comes before the payload type is read. A datagram skipped here leaves packets
    // below datagrams.size() and fails the check after the loop.
    if (!PktParser::screenRtp(packet) || PktParser::getPayloadType(packet) != 109) continue;
    ++packets;
    builder.build(packet, frames);
  }
  EXPECT_EQ(datagrams.size(), packets);
  // Two seconds at 25 frames a second give 50. Nothing flushes the builder, so the last frame has
  // to come out on its own packets.
  EXPECT_EQ(50u, frames.size());
  const std::string rebuilt = dir.file("rebuilt.h264");
  {
    std::ofstream out(rebuilt, std::ios::binary);
    for (const auto& frame : frames) {
      out.write(reinterpret_cast<const char*>(frame->getData()), frame->getUsedSize());
    }
  }
  const std::string expected = peerFrameHashes(clip);
  // Two failed hash runs would give equal texts; asking for the entry of frame 49, the last of 50,
  // rules that out.
  EXPECT_NE(std::string::npos, expected.find("0,         49,"));
  EXPECT_EQ(expected, peerFrameHashes(rebuilt));
}

TEST(RtpPeerTest, FfmpegMulawThroughTheSimpleAudioSession) {
  if (!peerHasFfmpeg()) KZPLAT_TEST_MISSING_TOOL("ffmpeg not installed");
  KZPLAT::test::TempDir dir("rtppeer");
  const std::string source = "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=1";
  const std::string reference = dir.file("reference.ul");
  ASSERT_EQ(0, runCommand("ffmpeg -nostdin -loglevel error " + source + " -f mulaw " + reference));

  const std::vector<Bytes> datagrams = peerReceive("-re " + source + " -c:a pcm_mulaw -payload_type 0 -f rtp");
  PacketReceiveSessionManager manager(nullptr);
  SampleList samples;
  for (const Bytes& d : datagrams) {
    auto packet = rtptest::makeRtpBytes(d.data(), static_cast<uint32_t>(d.size()));
    if (!PktParser::screenRtp(packet)) continue;
    const int kind = PktParser::getPayloadMediaType(PktParser::getPayloadType(packet));
    ASSERT_EQ(kPayloadSimpleAudio, kind);
    // The session is looked up by SSRC and created on the first packet, so a single stream must
    // leave one session behind.
    manager.getOrCreate(PktParser::getSsrc(packet), kind, nullptr, {})->process(packet, 0, samples);
  }
  ASSERT_EQ(1u, manager.sessions().size());
  EXPECT_EQ(0u, manager.sessions().front()->getStatistics()[KZReceiveCounters::kLost]);
  Bytes joined;
  for (const auto& s : samples) joined.insert(joined.end(), s->getData(), s->getData() + s->getUsedSize());
  const std::string expected = KZPLAT::test::readFile(reference);
  // One second at 8000 samples, one byte each in mu-law. The fixed size keeps two empty results
  // from passing as equal.
  ASSERT_EQ(8000u, expected.size());
  EXPECT_EQ(Bytes(expected.begin(), expected.end()), joined);
}

}  // namespace
