#pragma once

// Demultiplexed packets waiting for their decoders: one first-in first-out
// queue per stream kind, 0 video and 1 audio. The queues own their packets.
// No lock: the owner's queue thread is the only user.

#include <cstddef>
#include <deque>
#include <memory>

struct AVPacket;

namespace KZME {

struct AVPacketDeleter {
  void operator()(AVPacket* packet) const;  // av_packet_free
};
using AVPacketPtr = std::unique_ptr<AVPacket, AVPacketDeleter>;

class AVPacketQueues {
 public:
  static constexpr int kVideo = 0;
  static constexpr int kAudio = 1;
  static constexpr int kQueueCount = 2;

  AVPacketQueues() = default;
  AVPacketQueues(const AVPacketQueues&) = delete;
  AVPacketQueues& operator=(const AVPacketQueues&) = delete;

  // Appends at the end of queue `index`; a null packet or another index
  // is dropped.
  void push(AVPacketPtr packet, int index);
  // The oldest packet of queue `index`, or null when it is empty.
  AVPacketPtr pop(int index);
  size_t size(int index) const;
  // Whether any queue holds more than two packets.
  bool isAnyAboveTwo() const;
  // Whether both queues are empty.
  bool empty() const;
  // Releases every queued packet.
  void clear();

 private:
  std::deque<AVPacketPtr> _queues[kQueueCount];
};

}  // namespace KZME
