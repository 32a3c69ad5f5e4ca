#pragma once

// RTP streams for the video receive chain's loopback tests: ffmpeg's H.264
// RTP packets restamped with a chosen SSRC, as plain packets or re-wrapped
// with the video extension, and a paced loopback sender.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace vrecvtest {

using rtptest::Bytes;

// The packets of one frame each (split after the marker bit).
inline std::vector<std::vector<Bytes>> framesOf(const std::vector<Bytes>& datagrams) {
  std::vector<std::vector<Bytes>> frames(1);
  for (const Bytes& d : datagrams) {
    frames.back().push_back(d);
    if (d[1] & 0x80) frames.emplace_back();
  }
  if (frames.back().empty()) frames.pop_back();
  return frames;
}

// Plain packets under another SSRC and payload type.
inline std::vector<std::vector<Bytes>> plainFrames(const std::vector<Bytes>& datagrams, uint32_t ssrc, uint8_t pt) {
  std::vector<std::vector<Bytes>> frames = framesOf(datagrams);
  for (auto& frame : frames) {
    for (Bytes& d : frame) {
      d[1] = uint8_t((d[1] & 0x80) | pt);
      d[8] = uint8_t(ssrc >> 24);
      d[9] = uint8_t(ssrc >> 16);
      d[10] = uint8_t(ssrc >> 8);
      d[11] = uint8_t(ssrc);
    }
  }
  return frames;
}

// The same payloads as video-extension packets: every packet of the base
// layer, original sequence numbers from 0, key frames marked, the send time
// from `sendTime`(RTP timestamp).
inline std::vector<std::vector<Bytes>> extensionFrames(const std::vector<Bytes>& datagrams, uint32_t ssrc, uint8_t pt,
                                                       const std::function<uint32_t(uint32_t)>& sendTime) {
  std::vector<std::vector<Bytes>> out;
  uint16_t ori = 0;
  for (const auto& frame : framesOf(datagrams)) {
    bool key = false;
    for (const Bytes& d : frame) {
      for (int type : KZVF::parseRtpH264NalTypes(d.data() + 12, uint32_t(d.size() - 12))) {
        key = key || type == 5 || type == 7;
      }
    }
    out.emplace_back();
    for (size_t i = 0; i < frame.size(); ++i) {
      const Bytes& d = frame[i];
      rtptest::RtpFields fields;
      fields.pt = pt;
      fields.seq = KZNW::readU16BE(d.data(), 2);
      fields.ts = KZNW::readU32BE(d.data(), 4);
      fields.ssrc = ssrc;
      fields.marker = (d[1] & 0x80) != 0;
      fields.extensionWords = 3;
      fields.payload.assign(d.begin() + 12, d.end());
      auto p = rtptest::makeRtp(fields);
      KZNW::VideoPktParser::setOriSeq(p, ori);
      KZNW::VideoPktParser::setPr0OriSeq(p, ori);
      ++ori;
      KZNW::VideoPktParser::setFirst(p, i == 0);
      KZNW::VideoPktParser::setIdr(p, key);
      KZNW::VideoPktParser::setVideoSendTime(p, sendTime(fields.ts));
      out.back().push_back(rtptest::sampleBytes(p));
    }
  }
  return out;
}

// Sends datagrams to 127.0.0.1:port from one socket of its own.
class LoopbackSender {
 public:
  explicit LoopbackSender(uint16_t port) : _fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    _to.sin_family = AF_INET;
    _to.sin_port = htons(port);
    _to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~LoopbackSender() { close(_fd); }
  LoopbackSender(const LoopbackSender&) = delete;
  LoopbackSender& operator=(const LoopbackSender&) = delete;

  void send(const Bytes& d) {
    sendto(_fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&_to), sizeof _to);
  }
  // Every packet, with a pause after each (pacing that loopback never
  // drops, not synchronisation).
  void sendAll(const std::vector<Bytes>& packets, std::chrono::microseconds gap = std::chrono::microseconds(300)) {
    for (const Bytes& d : packets) {
      send(d);
      std::this_thread::sleep_for(gap);
    }
  }

 private:
  const int _fd;
  sockaddr_in _to = {};
};

}  // namespace vrecvtest
