#pragma once

// ffmpeg as the sending RTP peer on loopback, and ffmpeg's frame hashes as
// the yardstick of a rebuilt H.264 stream.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/tests/TestSupport.h"
#include "media_engine/tests/RtpTestPackets.h"

namespace rtppeer {

using rtptest::Bytes;
using KZPLAT::test::commandOutput;
using KZPLAT::test::runCommand;

inline bool peerHasFfmpeg() { return runCommand("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Runs the ffmpeg arguments that send RTP to a loopback port and returns
// every datagram received until ffmpeg has ended and the socket is quiet.
inline std::vector<Bytes> peerReceive(const std::string& ffmpegArgs) {
  std::vector<Bytes> datagrams;
  uint16_t port = 0;
  const int fd = KZPLAT::test::bindLoopback(SOCK_DGRAM, &port);
  if (fd < 0) return datagrams;
  int bufferSize = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
  std::atomic<bool> done{false};
  int status = -1;
  std::thread sender([&] {
    status = runCommand("ffmpeg -nostdin -loglevel error " + ffmpegArgs + " rtp://127.0.0.1:" + std::to_string(port) +
                        " >/dev/null");
    done = true;
  });
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    // Waits for data; once the sender has ended, a quiet half second ends the stream.
    const int ready = poll(&p, 1, 500);
    if (ready > 0) {
      const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
      if (got > 0) datagrams.emplace_back(buffer.begin(), buffer.begin() + got);
    } else if (done) {
      break;
    }
  }
  sender.join();
  close(fd);
  EXPECT_EQ(0, status);
  return datagrams;
}

inline std::string peerFrameHashes(const std::string& path) {
  std::string text = commandOutput("ffmpeg -nostdin -loglevel error -f h264 -i " + path + " -f framemd5 - 2>&1");
  // Drop the comment header (it names the input's properties).
  std::string hashes;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (text[pos] != '#') hashes.append(text, pos, end - pos + 1);
    pos = end + 1;
  }
  return hashes;
}

// Makes the H.264 yardstick clip: two seconds of testsrc2 through libx264.
inline bool peerMakeClip(const std::string& path) {
  return runCommand("ffmpeg -nostdin -loglevel error -f lavfi -i testsrc2 -t 2 -c:v libx264 " + path) == 0;
}

// Runs ffmpeg sending RTP to 127.0.0.1:port; its exit status.
inline int peerSend(const std::string& ffmpegArgs, uint16_t port) {
  return runCommand("ffmpeg -nostdin -loglevel error " + ffmpegArgs + " rtp://127.0.0.1:" + std::to_string(port) +
                    " >/dev/null");
}

// The hash column of ffmpeg's framemd5 text, one entry per frame.
inline std::vector<std::string> peerFrameMd5Column(const std::string& text) {
  std::vector<std::string> hashes;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    hashes.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
  }
  return hashes;
}

}  // namespace rtppeer
