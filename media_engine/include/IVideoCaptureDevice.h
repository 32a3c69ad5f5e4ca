#pragma once

// A video capture device of the engine itself (as opposed to the cameras of
// the device layer), and the receiver of its pictures and states. The device
// layer drives it exactly like a camera.

#include <cstdint>
#include <string>

namespace KZME {

struct VideoCaptureFrame;  // media_engine/src/DeviceProxy/VideoCaptureSink.h

// Playback states reported through onStateChanged. The receiver treats 2 to
// 4 alike, as the end of the device.
enum VideoCaptureDeviceState : int32_t {
  kCaptureStatePlaying = 0,
  kCaptureStateStopped = 1,
  kCaptureStateFailed = 2,
  kCaptureStateEndOfFile = 4,
};

// Implemented by the device layer. Both calls come on the device's own
// thread.
class IVideoCaptureDeviceCallbacks {
 public:
  // One decoded I420 picture; the record and the planes it shows are valid
  // only during the call.
  virtual void onVideoFrame(const VideoCaptureFrame* frame) = 0;
  virtual void onStateChanged(int32_t state) = 0;

 protected:
  ~IVideoCaptureDeviceCallbacks() = default;
};

// The caller owns the device; every operation may be called on any thread.
class IVideoCaptureDevice {
 public:
  // The file path or URL to play; set before start.
  virtual void setUrl(std::string url) = 0;
  // The camera format setting; devices that play media ignore it.
  virtual void setCaptureFormat(int32_t width, int32_t height) = 0;
  // Opens the source and starts playing from its beginning, whatever runs
  // now. Returns at once; failures come as state 2.
  virtual void start() = 0;
  // Ends playing; the device then reports state 1. Returns at once.
  virtual void stop() = 0;
  // While set, decoded pictures are consumed without being delivered.
  virtual void setOutputMuted(bool muted) = 0;
  // Closes whatever is open without reporting, then stops the device's
  // thread. Not on the device's own thread.
  virtual ~IVideoCaptureDevice() = default;
};

// The engine's factory of capture devices: kind 1 is the streaming capture
// (a media file or an rtmp:, http: or rtsp: stream); any other kind gives
// null. The callbacks must outlive the device.
IVideoCaptureDevice* createStreamingCapture(int32_t kind, IVideoCaptureDeviceCallbacks* callbacks);

}  // namespace KZME
