// The video relay host as the external stream client meets it on loopback:
// hand-built H.264 RTP and a sender report, every datagram with the client's
// channel-id trailer, go in; what the host sends back is checked for the
// trailer and, without it, read by an independent dissector (tshark).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kzplat/src/RTCSocket.h"
#include "kzplat/src/Sample.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Dump/DumpRecords.h"
#include "media_engine/src/Relay/ExStreamVideoHost.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/tests/RelayLoopbackSupport.h"
#include "media_engine/tests/VideoRecvStreamSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

class FrameRecorder : public KZME::IVideoPutHandler {
 public:
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>& sample) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _frames.emplace_back(sample->getData(), sample->getData() + sample->getUsedSize());
  }
  std::vector<Bytes> frames() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _frames;
  }

 private:
  std::mutex _mutex;
  std::vector<Bytes> _frames;
};

class StreamListRecorder : public KZME::IExStreamVideoHostCallback {
 public:
  void onStreamListChanged(const KZME::ExStreamVideoHostParam& param) override { last = param; }
  KZME::ExStreamVideoHostParam last;
};

Bytes withTrailer(Bytes datagram, uint16_t channelId) {
  const size_t length = datagram.size();
  datagram.resize(length + KZPLAT::RTCSocket::kMultiplexTrailerSize);
  KZPLAT::RTCSocket::writeMultiplexTrailer(datagram.data(), uint32_t(length), channelId, datagram.data() + length);
  return datagram;
}

// Offset of the first RTCP packet of `type` and feedback format `fmt` in a
// compound datagram, or its size when there is none.
size_t rtcpPacketAt(const Bytes& datagram, int type, int fmt) {
  for (size_t at = 0; at + 4 <= datagram.size();) {
    if (datagram[at + 1] == type && (datagram[at] & 0x1F) == fmt) return at;
    at += 4 * (1u + ((size_t(datagram[at + 2]) << 8) | datagram[at + 3]));
  }
  return datagram.size();
}

// The client's side of one port: a bound loopback socket that sends to the
// host with the client's trailer and keeps what the host sends back as it
// came off the wire.
class ClientPort {
 public:
  ClientPort() : _fd(KZPLAT::test::bindLoopback(SOCK_DGRAM, &_port)) {}
  ~ClientPort() {
    if (_fd >= 0) ::close(_fd);
  }
  ClientPort(const ClientPort&) = delete;
  ClientPort& operator=(const ClientPort&) = delete;

  uint16_t port() const { return _port; }
  void sendTo(uint16_t port, const Bytes& datagram, uint16_t channelId) {
    const Bytes bytes = withTrailer(datagram, channelId);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Reads datagrams until one holds an RTCP packet of `type` and feedback
  // format (or count) `fmt`; false when none came within the bound.
  bool waitForRtcp(int type, int fmt, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buffer[2048];
      const ssize_t got = ::recv(_fd, buffer, sizeof buffer, 0);
      if (got <= 0) continue;
      received.emplace_back(buffer, buffer + got);
      KZPLAT::Nullable<uint16_t> id;
      const uint32_t length = KZPLAT::RTCSocket::stripMultiplexTrailer(buffer, uint32_t(got), &id);
      const Bytes datagram(buffer, buffer + length);
      if (rtcpPacketAt(datagram, type, fmt) < datagram.size()) return true;
    }
    return false;
  }

  std::vector<Bytes> received;

 private:
  uint16_t _port = 0;
  const int _fd;
};

Bytes bytesFromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Plain H.264 RTP as a packetiser writes it: SPS and PPS alone, the IDR in
// three FU-A fragments, then one-packet P frames; sequence numbers from
// `firstSeq`, 3000 ticks a frame.
std::vector<Bytes> handBuiltH264(uint16_t firstSeq, int pFrames) {
  const Bytes sps = {0x67, 0x42, 0xC0, 0x0D, 0xDA, 0x05, 0x07, 0xEC, 0x04, 0x40, 0x00,
                     0x00, 0x03, 0x00, 0x40, 0x00, 0x00, 0x0F, 0x03, 0xC5, 0x0A, 0xA8};
  const Bytes pps = {0x68, 0xCE, 0x0F, 0xC8};
  std::vector<Bytes> payloads = {sps, pps};
  for (int part = 0; part < 3; ++part) {
    // FU indicator (NRI 3, type 28), FU header (start/end bits, type 5).
    Bytes fragment = {0x7C, uint8_t((part == 0 ? 0x80 : 0) | (part == 2 ? 0x40 : 0) | 5)};
    fragment.insert(fragment.end(), 400, uint8_t(0x10 + part));
    payloads.push_back(fragment);
  }
  std::vector<Bytes> datagrams;
  uint16_t seq = firstSeq;
  auto add = [&](const Bytes& payload, uint32_t ts, bool marker) {
    rtptest::RtpFields f;
    f.pt = 106;
    f.seq = seq++;
    f.ts = ts;
    f.ssrc = 0;  // restamped by the extension wrapper
    f.marker = marker;
    f.payload = payload;
    datagrams.push_back(rtptest::sampleBytes(rtptest::makeRtp(f)));
  };
  for (size_t i = 0; i < payloads.size(); ++i) add(payloads[i], 0, i + 1 == payloads.size());
  for (int n = 1; n <= pFrames; ++n) add(Bytes{0x41, 0x9A, uint8_t(n), 0x22, 0x33}, uint32_t(n) * 3000, true);
  return datagrams;
}

std::vector<std::string> nonEmptyLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The client sends a key frame, then P frames of which one is lost, then a
// sender report; the host answers with a FIR after requestIDR, a
// retransmission request for the lost sequence number and a receiver report,
// all to the client's RTCP port with the client's trailer. The frames reach
// only the receiver their SSRC is routed to. (The real receiver asks for a
// gap with the retransmission request, never with a generic NACK.)
TEST(RelayLiveLoopbackTest, AnswersOnTheWireCarrySsrcsSequenceAndTrailer) {
  ASSERT_FALSE(KZPLAT::test::commandOutput("command -v tshark").empty()) << "tshark is not installed";
  constexpr uint16_t kRtpChannel = 0x1101, kRtcpChannel = 0x1102, kClientRtcpChannel = 0x2202;
  constexpr uint16_t kFirstSeq = 40000;
  constexpr int kPFrames = 90;  // 3 s at 30 fps
  constexpr size_t kLostIndex = 5 + 3;  // the third P frame's only packet

  KZPLAT::test::TempDir dir("exlive");
  ASSERT_TRUE(dir.ok());
  ClientPort clientRtp, clientRtcp;
  ASSERT_NE(0, clientRtp.port());
  ASSERT_NE(0, clientRtcp.port());
  KZME::ExStreamVideoHostParam param;
  KZME::BasicParam& b = param.basic;
  b = relaytest::loopbackBasic("exlive", 106);
  b.sessionID = 7;
  b.rtpSampleRate = 90000;
  b.enableFullRetrans = true;
  b.cidEnable = true;
  b.localRtpChannelId = kRtpChannel;
  b.localRtcpChannelId = kRtcpChannel;
  b.remoteRtcpChannelId = kClientRtcpChannel;
  b.remotePort = clientRtp.port();
  b.remoteRtcpPort = clientRtcp.port();

  FrameRecorder first, second;
  StreamListRecorder list;
  KZRL::ExStreamVideoHost host("exshost_v_exlive");
  host.setCallback(&list);
  host.start(param);
  ASSERT_TRUE(host.isStarted());
  host.requestStream(&first, relaytest::videoRequest(1280, 720));
  host.requestStream(&second, relaytest::videoRequest(640, 360));
  host.update(list.last);
  const uint32_t ssrc = host.getDispatchMap().at(&first);

  std::vector<Bytes> packets;
  for (const auto& frame : vrecvtest::extensionFrames(handBuiltH264(kFirstSeq, kPFrames), ssrc, 106,
                                                      [](uint32_t ts) { return ts / 90; })) {
    packets.insert(packets.end(), frame.begin(), frame.end());
  }
  ASSERT_EQ(size_t(5 + kPFrames), packets.size());
  const uint16_t lostSeq = uint16_t(kFirstSeq + kLostIndex);

  auto sendPackets = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (i != kLostIndex) clientRtp.sendTo(uint16_t(b.localPort), packets[i], kRtpChannel);
      // Pacing that loopback never drops, not synchronisation.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  };
  // The key frame and one P frame; then the receiver wants a key frame.
  sendPackets(0, 6);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return first.frames().size() >= 2; }));
  host.requestIDR(&first);
  ASSERT_TRUE(clientRtcp.waitForRtcp(206, 4)) << "no FIR after requestIDR";
  // The rest at the frame rate with one P frame lost: the receiver asks
  // for the gap once later packets have shown it is no reordering.
  bool asked = false;
  for (size_t i = 6; i < packets.size() && !asked; ++i) {
    if (i != kLostIndex) clientRtp.sendTo(uint16_t(b.localPort), packets[i], kRtpChannel);
    asked = clientRtcp.waitForRtcp(206, 15, std::chrono::milliseconds(33));
  }
  ASSERT_TRUE(asked || clientRtcp.waitForRtcp(206, 15)) << "no retransmission request for the gap";
  // A sender report of the client, answered with a receiver report.
  clientRtcp.sendTo(uint16_t(b.localRtcpPort), relaytest::senderReport(ssrc, 0x83AA7E80u, kPFrames * 3000u, 10, 2000),
                    kRtcpChannel);
  ASSERT_TRUE(clientRtcp.waitForRtcp(201, 1)) << "no receiver report";
  host.stop();

  const std::vector<Bytes> frames = first.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(KZVF::isH264KeyFrame(frames.front().data(), uint32_t(frames.front().size())));
  EXPECT_TRUE(second.frames().empty()) << "frames of SSRC " << ssrc << " reached the receiver of another SSRC";

  // Every datagram the host sent to the client's RTCP port carries the
  // client's trailer; without it, they go into a capture file for the
  // dissector.
  ASSERT_FALSE(clientRtcp.received.empty());
  const std::string stripped = dir.file("answers.pcap");
  {
    FILE* file = std::fopen(stripped.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    KZME::DumpData::writePcapFileHeader(file);
    for (const Bytes& datagram : clientRtcp.received) {
      KZPLAT::Nullable<uint16_t> id;
      const uint32_t length =
          KZPLAT::RTCSocket::stripMultiplexTrailer(datagram.data(), uint32_t(datagram.size()), &id);
      ASSERT_FALSE(id.isEmpty()) << "a datagram without the trailer";
      EXPECT_EQ(kClientRtcpChannel, id.value());
      KZME::DumpData::writePcapRecord(rtptest::makeRtpBytes(datagram.data(), length), file, 0,
                                      htonl(INADDR_LOOPBACK), htons(uint16_t(b.localRtcpPort)),
                                      htonl(INADDR_LOOPBACK), htons(clientRtcp.port()));
    }
    std::fclose(file);
  }

  // One line per datagram: RTCP types, feedback formats, media SSRCs,
  // report block SSRCs, FIR SSRCs and the datagram's bytes.
  const std::string read = KZPLAT::test::commandOutput(
      "tshark -n -r " + stripped + " -d udp.port==" + std::to_string(clientRtcp.port()) +
      ",rtcp -T fields -E occurrence=a -E aggregator=' ' -E separator='|' -e rtcp.pt -e rtcp.rtpfb.fmt "
      "-e rtcp.psfb.fmt -e rtcp.mediassrc -e rtcp.ssrc.identifier -e rtcp.psfb.fir.fci.ssrc "
      "-e udp.payload 2>/dev/null");
  bool sawReport = false, sawFir = false, sawRetrans = false;
  const std::string ssrcHex = [&] {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", ssrc);
    return std::string(text);
  }();
  for (const std::string& line : nonEmptyLines(read)) {
    SCOPED_TRACE(line);
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '|');) f.push_back(field);
    f.resize(7);
    if (f[0].find("201") != std::string::npos) {
      sawReport = true;
      EXPECT_NE(std::string::npos, f[4].find(ssrcHex)) << "report block of another SSRC";
    }
    if (f[0].find("206") != std::string::npos && f[2].find("4") != std::string::npos) {
      sawFir = true;
      EXPECT_NE(std::string::npos, f[5].find(ssrcHex)) << "FIR for another SSRC";
    }
    if (f[0].find("206") != std::string::npos && f[2].find("15") != std::string::npos) {
      sawRetrans = true;
      EXPECT_NE(std::string::npos, f[3].find(ssrcHex)) << "retransmission request for another SSRC";
      // The dissector knows no fields past the media SSRC of this request:
      // subtype at byte 12, then (lost sequence number, bitmask) pairs.
      const Bytes bytes = bytesFromHex(f[6]);
      const size_t at = rtcpPacketAt(bytes, 206, 15);
      ASSERT_LE(at + 20, bytes.size());
      EXPECT_EQ(4, bytes[at + 12]);
      EXPECT_EQ(lostSeq, uint16_t((bytes[at + 16] << 8) | bytes[at + 17]));
    }
  }
  EXPECT_TRUE(sawReport) << read;
  EXPECT_TRUE(sawFir) << read;
  EXPECT_TRUE(sawRetrans) << read;
}

}  // namespace
