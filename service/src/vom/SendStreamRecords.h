#pragma once

// The send-stream records: one send stream, one request for a stream, the
// stream-id texts and digit groups of the send-stream log lines. Stream ids
// name one cell of the bandwidth tables: resolution index x 6 + frame-rate
// index (0..35), -1 for no stream. Plain values; no thread of their own.

#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "media_engine/include/StreamAssignment.h"

namespace KZSERVICE {

// Log tag of the send-stream manager and its calculator.
inline constexpr char kVomLogTag[] = "KZSRV";

inline constexpr int32_t kCodec264 = 264;
inline constexpr int32_t kCodec265 = 265;
inline constexpr int32_t kNoStreamId = -1;
inline constexpr int32_t kStreamIdCount = 36;

// Resolution index of a stream id (truncating division: -1 gives 0).
inline int32_t streamResolution(int32_t id) { return id / 6; }
inline int32_t streamFrameRate(int32_t id) { return id % 6; }

// Bandwidths and counts from the network are kept within 0..INT32_MAX.
inline int32_t clampToInt32(int64_t value) {
  if (value < 0) return 0;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// "720P 30.00fps" (plain) or " 720P 30.00fps" (aligned: height and frame
// rate each right-aligned in five characters); "N/A" for an id outside 0..35.
const std::string& streamIdText(int32_t id, bool aligned);
// Decimal with a "," every three digits from the right: 1234567 -> 1,234,567.
std::string digitGroups(int64_t value);

// One send stream. Equality and ordering look at codec, stream id and
// bandwidth only, so a copy with another index, SSRC or layer count is the
// same member of an ordered set.
class Stream {
 public:
  Stream() = default;
  Stream(int32_t id, int32_t layerCount, int32_t bps, int32_t codecNumber = kCodec264)
      : streamId(id), codec(codecNumber), layers(layerCount), bandwidth(bps) {}
  Stream(const Stream&) = default;
  Stream& operator=(const Stream&) = default;
  virtual ~Stream() = default;

  virtual bool equals(const Stream& other) const;
  // By codec, then stream id, then bandwidth, each ascending.
  virtual bool lessThan(const Stream& other) const;
  // "(720P 30.00fps, codec: 264, 3L, 1,200,000bps)"; aligned texts pad the
  // id and the bandwidth (width 9); with index, " 3, " follows the "(".
  virtual std::string toString(bool aligned = false, bool withIndex = false) const;

  bool operator==(const Stream& other) const { return equals(other); }
  bool operator!=(const Stream& other) const { return !equals(other); }
  bool operator<(const Stream& other) const { return lessThan(other); }

  int32_t index = -1;  // position in the calculator's candidate list
  uint32_t ssrc = 0;
  int32_t streamId = kNoStreamId;
  int32_t codec = kCodec264;
  int32_t layers = 0;     // temporal layers, 1..3 in use
  int32_t bandwidth = 0;  // bit/s
};

// One request for a stream: the id wanted per codec (both keys always
// present), the bandwidth the requesters can take and how many they are.
// Equality and ordering look at the two ids and the bandwidth only.
struct SendStreamRequest {
  SendStreamRequest() = default;
  SendStreamRequest(int32_t id264, int32_t id265, int32_t bps, int32_t requesterCount)
      : ids{{kCodec264, id264}, {kCodec265, id265}}, bandwidth(bps), count(requesterCount) {}

  int32_t id(int32_t codecNumber) const {
    auto it = ids.find(codecNumber);
    return it == ids.end() ? kNoStreamId : it->second;
  }
  int32_t id264() const { return id(kCodec264); }
  int32_t id265() const { return id(kCodec265); }
  // max(H.264 id, H.265 id) / 6.
  int32_t resolution() const;

  bool operator==(const SendStreamRequest& other) const;
  bool operator!=(const SendStreamRequest& other) const { return !(*this == other); }
  // By H.264 id, then H.265 id, then bandwidth.
  bool operator<(const SendStreamRequest& other) const;

  // "(264:720P 30.00fps, 265:N/A, 1,200,000bps, 1)"; the weight follows
  // only when it is not 0.
  std::string toString(bool aligned = false, bool withIndex = false) const;

  int32_t index = -1;  // request number inside the calculator
  std::map<int32_t, int32_t> ids{{kCodec264, kNoStreamId}, {kCodec265, kNoStreamId}};
  int32_t bandwidth = 0;  // bit/s
  int32_t count = 0;      // number of requesters
  double weight = 0.0;    // share of all requesters
};

}  // namespace KZSERVICE
