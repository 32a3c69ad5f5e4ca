#pragma once

// The analysis result of one video frame: what face detection, recognition
// and tracking produce, what the capture sink attaches to outgoing frames
// (VideoSampleParam::aiParam) and what the network carries. A plain value,
// held by value or by shared pointer; no lock.

#include <cstdint>
#include <string>
#include <vector>

namespace KZME {

// One face. Edges in ten-thousandths of the frame's width (left, right) or
// height (top, bottom), 0..10000; the whole frame is (0, 0, 10000, 10000).
struct AIFaceRect {
  int32_t id = -1;  // recognised user id, -1 when not recognised
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t right = 0;
  uint16_t bottom = 0;

  bool operator==(const AIFaceRect& other) const {
    return id == other.id && left == other.left && top == other.top && right == other.right &&
           bottom == other.bottom;
  }
  bool operator!=(const AIFaceRect& other) const { return !(*this == other); }
};

struct AIParam {
  std::string tag;       // empty from the AI chains; the service fills it from tagIndex
  int32_t tagIndex = 0;  // 0 from the AI chains; the sender's value when received
  uint8_t type = 0;      // 1 detection (faces found) and tracking, 0 recognition
  uint8_t seq = 0;       // tracking sequence, wraps at 256; 0 otherwise
  std::vector<AIFaceRect> faces;  // in the producer's order; may be empty

  bool operator==(const AIParam& other) const {
    return tag == other.tag && tagIndex == other.tagIndex && type == other.type && seq == other.seq &&
           faces == other.faces;
  }
  bool operator!=(const AIParam& other) const { return !(*this == other); }
};

}  // namespace KZME
