#pragma once

// The gateway between the device layer and the media engine's device proxy:
// captured audio and video go in, rendered audio and video are pulled out.
// Every function may be called on any thread (the capture threads of several
// devices at once); each looks up its endpoint in the main registry.

#include <cstdint>
#include <map>
#include <string>

#include "audio_enhancement/source/PcmFormat.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

// Microphone audio of a capture sink. A timestamp (100 ns) more than 200 ms
// away from the platform clock is replaced by the clock; the buffer goes on
// as raw PCM whose voice activity the send chain decides. The content flag
// picks the last-timestamp slot of content audio.
bool DS_PutAudioData(const std::string& sourceId, int32_t sinkKey, bool content, const uint8_t* buffer,
                     uint32_t byteCount, const PCMFormat& format, int64_t timestamp);
bool DS_PutLoopbackData(const std::string& sourceId, int32_t sinkKey, const uint8_t* buffer, uint32_t byteCount,
                        const PCMFormat& format, int64_t timestamp);
// Fills byteCount bytes of `buffer` in the render format; false when the
// render source has nothing.
bool DS_GetAudioData(const std::string& sourceId, int32_t sourceKey, const PCMFormat& format, uint32_t byteCount,
                     float* buffer);
// The renderer's queue ahead of the buffer it fills next (ms): what the
// receive chains pulled for that buffer is heard that much later.
void DS_SetRenderQueued(uint32_t ms);
// Stores the current peak of every key into `meters`, replacing older values.
void DS_GetPeakMeters(const std::string& sourceId, std::map<uint32_t, float>& meters);
// A decoded frame of the render source (key 0). The frame stays valid, and
// its plane address unique, until DS_ReleaseRenderFrame of that address.
// False (outputs untouched) when none is waiting.
bool DS_PullRenderFrame(const std::string& sourceId, uint8_t** plane, uint32_t* size, uint32_t* width,
                        uint32_t* height, uint32_t* rotation);
// True when the address was held and is now released.
bool DS_ReleaseRenderFrame(const uint8_t* plane);

namespace WinNMedia {

// Frame kinds of the capture APIs.
enum CaptureFrameKind : int32_t {
  kFrameSystemMemory = 0,  // six plane values: addresses and strides
  kFrameMFSample = 1,      // plane 0: a Media Foundation sample
  kFrameDShowSample = 2,   // plane 0: a DirectShow media sample
};

// The engine's record of one captured frame and the capture sink it goes
// to (0 camera, 2 content). False for a pixel format the engine does not
// take ('I420', 'YUY2', 'NV12', 20 RGB24 and 22 RGB32 are taken) or a plane 0
// of more than 4 GB; the length counts |stride0| bytes a row.
bool makeCaptureFrame(int32_t frameKind, uint32_t pixelFormat, bool content, void* plane0, int32_t stride0,
                      void* plane1, int32_t stride1, void* plane2, int32_t stride2, uint16_t width, uint16_t height,
                      uint64_t timestampMs, KZME::VideoCaptureFrame* frame, int32_t* sinkKey);

// Hands one captured frame to its capture sink; false for a format not taken
// or a plane 0 not of its kind, else the sink's result. Memory planes are read
// during the call only; a capture sample (kinds 1 and 2) reaches the sink
// wrapped as the engine's device frame, which keeps a reference on it for as
// long as the engine's sample lives.
bool deliverVideoFrame(int32_t frameKind, uint32_t pixelFormat, const std::string& sourceId, bool content,
                       void* plane0, int32_t stride0, void* plane1, int32_t stride1, void* plane2, int32_t stride2,
                       uint16_t width, uint16_t height, uint64_t timestampMs);

// Test only: clears the timestamp state and drops every held render frame.
void resetGatewayForTest();

}  // namespace WinNMedia
