#pragma once

#include <cstdint>
#include <string>

// The invisible watermark's interface as the video pipeline sees it. It stays
// free of OpenCV: the video pipeline includes it.

// Receives frames that the asynchronous watermarker has marked. Called on that
// watermarker's inverse-transform queue; the frame is valid during the call only.
class IVideoWatermarkCallback {
 public:
  virtual ~IVideoWatermarkCallback() = default;
  virtual void onWatermarkedFrame(const uint8_t* luma, int stride, int width, int height) = 0;
};

// One 8-bit luma plane at a time, marked in place. Not thread-safe: one thread
// at a time, the one that hands frames to display. No operation returns a
// status; setters print their failures on standard output. The declaration
// order is the interface's slot order: keep it.
class IVideoWatermark {
 public:
  virtual ~IVideoWatermark() = default;
  // Only the asynchronous watermarker keeps it (not owned); the others ignore it.
  virtual void setCallback(IVideoWatermarkCallback* callback) = 0;
  // 1..3628800; the key-th arrangement of the digits becomes the key book.
  virtual void setKey(unsigned key) = 0;
  // A digit text or a mail text; anything else stops marking until a valid one.
  virtual void setWatermark(std::string text) = 0;
  // 1 text mode, 2 symbol mode; any other value is stored as 0.
  virtual void setMode(unsigned mode) = 0;
  // Level 1, 2 or 3; any other switches marking off.
  virtual void setStrength(int level) = 0;
  virtual std::string getWatermark() = 0;
  // Marks the frame in place (the asynchronous one hands it on to its queues).
  virtual void process(uint8_t* luma, int stride, int width, int height) = 0;
  // Leaves the frame and every state the interface shows unchanged.
  virtual void processEx(uint8_t* luma, int stride, int width, int height) = 0;
};

namespace KZWM {
// The key the video pipeline's stages pass: the value has no effect in text mode.
constexpr uint32_t kFixedWatermarkKey = 1;
}  // namespace KZWM

// type 0: the DWT-DCT watermarker (async: its two-queue variant, already
// running); type 1: the DFT watermarker (async ignored); any other type: null. The caller owns the result and deletes it
// through the virtual destructor.
IVideoWatermark* createVideoWatermark(int type, bool async);
