#pragma once

// What the audio and video loops share about the wire between their chains:
// the private transport's settings for a send and a receive chain that meet
// in the process's one network processor, and tshark's reading of the RTP
// datagrams sent to a loopback port.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainParams.h"

namespace looptest {

// Both chains on the private transport, enciphered with AES-256: one socket
// carries both directions, sending to its own port, and the sender names the
// receive chain's channel.
inline void configurePrivateLoop(KZME::BasicParam* send, KZME::BasicParam* recv, uint16_t port, int channel) {
  for (KZME::BasicParam* basic : {send, recv}) {
    basic->localIp = "127.0.0.1";
    basic->localPort = port;
    basic->remoteIp = "127.0.0.1";
    basic->remotePort = port;
    basic->socketOption = true;
    basic->txAuthKey = {9, 8, 7, 6, 5, 4, 3, 2};
    basic->encryptionMode = 2;
    basic->encryptionKey = std::vector<uint8_t>(32, 0x5C);
  }
  send->remoteRtpChannelId = channel;
  recv->localRtpChannelId = channel;
}

// tshark on the loopback device, one line per datagram sent to a port, RTP
// and telephone events (payload type 119) dissected, with each datagram's
// time and UDP payload size.
class RtpCapture {
 public:
  struct Packet {
    int version = -1;
    int seq = -1;
    int payloadType = -1;
    int64_t timestamp = -1;
    int event = -1;
    bool end = false;
    bool marker = false;
    int volume = -1;
    std::string payload;
    double timeSec = 0;  // since the capture's first datagram
    int bytes = 0;       // UDP payload
    int srcPort = -1;
  };

  RtpCapture(const KZPLAT::test::TempDir& dir, uint16_t port)
      : _out(dir.file("capture.txt")), _err(dir.file("capture.err")), _port(port) {
    const std::string p = std::to_string(port);
    std::string pid;
    KZPLAT::test::runCommand("tshark -l -n -i lo -f 'udp dst port " + p + "' -d udp.port==" + p +
                                 ",rtp -o rtpevent.event_payload_type_value:119 -T fields -e rtp.version -e rtp.seq"
                                 " -e rtp.marker -e rtp.p_type -e rtp.timestamp -e rtpevent.event_id -e rtpevent.end_of_event"
                                 " -e rtpevent.volume -e udp.payload -e frame.time_relative -e udp.length -e udp.srcport >" +
                                 _out + " 2>" + _err + " & echo $!",
                             &pid);
    _pid = std::atoi(pid.c_str());
  }
  // tshark is no child of ours: its closing count shows that it has gone.
  ~RtpCapture() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGINT);
    // A tshark still loading its dissectors does not act on the interrupt:
    // it would outlive the test.
    if (!KZPLAT::test::waitUntil([&] { return KZPLAT::test::readFile(_err).find("captured") != std::string::npos; })) {
      ::kill(_pid, SIGKILL);
    }
  }
  // tshark loads every dissector first: on a loaded runner that took over
  // 30 s. The bound only ends a wait for a capture that never starts.
  bool started() {
    return _pid > 0 && KZPLAT::test::waitUntil(
                           [&] { return KZPLAT::test::readFile(_err).find("Capture started") != std::string::npos; },
                           std::chrono::seconds(120));
  }
  // Sends an end mark and returns what tshark showed before it.
  std::vector<Packet> finish() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(_port);
    ::sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    std::vector<Packet> packets;
    auto mark = packets.end();
    EXPECT_TRUE(KZPLAT::test::waitUntil(
        [&] {
          packets = read();
          mark = std::find_if(packets.begin(), packets.end(), [](const Packet& d) { return d.payload == "656e64"; });
          return mark != packets.end();
        },
        std::chrono::seconds(20)));
    packets.erase(mark, packets.end());
    return packets;
  }

 private:
  std::vector<Packet> read() {
    std::vector<Packet> packets;
    std::istringstream lines(KZPLAT::test::readFile(_out));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) f.push_back(field);
      f.resize(12);
      auto number = [](const std::string& s) { return s.empty() ? -1 : std::atoll(s.c_str()); };
      Packet p;
      p.version = int(number(f[0]));
      p.seq = int(number(f[1]));
      p.marker = f[2] == "1" || f[2] == "True";
      p.payloadType = int(number(f[3]));
      p.timestamp = number(f[4]);
      p.event = int(number(f[5]));
      p.end = f[6] == "1" || f[6] == "True";
      p.volume = int(number(f[7]));
      p.payload = f[8];
      p.timeSec = std::atof(f[9].c_str());
      p.bytes = std::max(0, int(number(f[10])) - 8);
      p.srcPort = int(number(f[11]));
      packets.push_back(p);
    }
    return packets;
  }

  const std::string _out;
  const std::string _err;
  const uint16_t _port;
  int _pid = -1;
};

}  // namespace looptest
