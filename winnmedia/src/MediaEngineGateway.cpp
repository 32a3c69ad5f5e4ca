/*
 * Carries captured audio and video from the device layer to the engine's capture sinks, and hands
 * rendered audio and frames back out. Audio has its timestamp checked against the platform clock
 * and compared with the last one in its slot, then goes to the sink found by key. Video is
 * described in an engine record, and a capture sample is also wrapped as a device frame before the
 * sink sees it. A pulled render frame stays in a locked map under its plane address until that
 * address is released. The timestamp slots and the counter are process-wide atomics.
 */
#include "winnmedia/src/MediaEngineGateway.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/Sample.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Video/TextureSample.h"
#include "winnmedia/src/CaptureFrameAdapter.h"
#include "winnmedia/src/WinNLog.h"

namespace {

// A FourCC keeps its first character in the lowest byte: 0x30323449 holds 49 34 32 30 from the low
// end, which spells I420.
constexpr uint32_t kFourccI420 = 0x30323449;
constexpr uint32_t kFourccYUY2 = 0x32595559;
constexpr uint32_t kFourccNV12 = 0x3231564E;
constexpr uint32_t kD3DFormatR8G8B8 = 20;
constexpr uint32_t kD3DFormatX8R8G8B8 = 22;

// Written by every capture thread at once, hence atomic.
std::atomic<uint64_t> g_badTimestampCount{0};
// There is one slot per kind of audio, not per device, so two microphones putting non-content
// audio are compared with each other's timestamps.
std::atomic<uint64_t> g_lastMainTs{0};
std::atomic<uint64_t> g_lastContentTs{0};
std::atomic<uint64_t> g_lastLoopbackTs{0};

// The map entry is the reference that keeps a pulled frame's pixels alive for the caller, who
// holds only the raw address. Touch the map only with the lock held.
struct HeldFrames {
  KZPLAT::Mutex lock;
  std::map<const uint8_t*, std::shared_ptr<KZPLAT::Sample>> samples;
};

HeldFrames& heldFrames() {
  static HeldFrames* held = new HeldFrames;  // frames may be released during exit
  return *held;
}

// Thins the log as bad timestamps pile up: the first 10 are logged, then counts 50, 100 and so on
// up to 950, then every 500th from 1000.
bool isBadTimestampLogged(uint64_t before, uint64_t count) {
  return before < 10 || (count < 1000 && count % 50 == 0) || count % 500 == 0;
}

// A negative timestamp becomes a huge unsigned value in the cast, lands far from the clock and is
// replaced like other outliers.
uint64_t checkTimestamp(int64_t timestamp) {
  const uint64_t now = KZPLAT::currentTime100ns();
  const uint64_t ts = static_cast<uint64_t>(timestamp);
  const uint64_t diff = ts > now ? ts - now : now - ts;
  // The division drops the fraction: a difference of 2,005,000 units gives 200 and is kept, while
  // 2,010,000 gives 201 and is replaced.
  if (diff / 10000 <= 200) return ts;
  // fetch_add gives each thread its own count, so two threads cannot both log the same step.
  const uint64_t before = g_badTimestampCount.fetch_add(1);
  if (isBadTimestampLogged(before, before + 1)) {
    WinNMedia::WriteLog(3, "DS_PutAudioData",
                        "bad timestamp detected, use systime as ts. hnsTimestamp=%llu, sysTime=%llu, diff=%llu",
                        static_cast<unsigned long long>(ts), static_cast<unsigned long long>(now),
                        static_cast<unsigned long long>(diff));
  }
  return now;
}

// Only logs; the timestamp goes on unchanged. The exchange reads the old value and stores the new
// one in one step, so concurrent callers each compare with a distinct predecessor. The limit of
// 10000 units is 1 ms: 5,000,000 followed by 5,004,000 differs by 4,000 and is logged.
void checkAdjacent(std::atomic<uint64_t>& last, uint64_t ts, const char* tag, const char* format) {
  const uint64_t previous = last.exchange(ts);
  const uint64_t diff = ts - previous;
  if (diff < 10000) {
    WinNMedia::WriteLog(3, tag, format, static_cast<unsigned long long>(ts),
                        static_cast<unsigned long long>(previous), static_cast<unsigned long long>(diff));
  }
}

}  // namespace

bool DS_PutAudioData(const std::string& sourceId, int32_t sinkKey, bool content, const uint8_t* buffer,
                     uint32_t byteCount, const PCMFormat& format, int64_t timestamp) {
  const uint64_t ts = checkTimestamp(timestamp);
  if (content) {
    checkAdjacent(g_lastContentTs, ts, "DS_PutAudioData",
                  "same TS for two adjacent frames detected[content] ts=%llu last_ts=%llu diff=%llu");
  } else {
    checkAdjacent(g_lastMainTs, ts, "DS_PutAudioData",
                  "same TS for two adjacent frames detected ts=%llu last_ts=%llu diff=%llu");
  }
  // The lookup comes after the timestamp checks, so audio without a sink still updates the slot
  // and the counter before false is returned.
  KZME::AudioCaptureSink* sink = KZME::getAudioCaptureSink(0, sinkKey);
  // Kind -1: raw PCM as the loopback carries it; vad -1: not determined.
  return sink && sink->putMicData(sourceId, buffer, byteCount, format, ts, -1, -1);
}

bool DS_PutLoopbackData(const std::string& sourceId, int32_t sinkKey, const uint8_t* buffer, uint32_t byteCount,
                        const PCMFormat& format, int64_t timestamp) {
  const uint64_t ts = checkTimestamp(timestamp);
  checkAdjacent(g_lastLoopbackTs, ts, "DS_PutLoopbackData",
                "same TS for two adjacent frames detected ts=%llu last_ts=%llu diff=%llu");
  KZME::AudioCaptureSink* sink = KZME::getAudioCaptureSink(0, sinkKey);
  return sink && sink->putLoopbackData(sourceId, buffer, byteCount, format, ts);
}

bool DS_GetAudioData(const std::string& sourceId, int32_t sourceKey, const PCMFormat& format, uint32_t byteCount,
                     float* buffer) {
  KZME::AudioRenderSource* source = KZME::getAudioRenderSource(0, sourceKey);
  return source && source->getData(sourceId, buffer, byteCount, format);
}

void DS_SetRenderQueued(uint32_t ms) { KZME::setRenderQueuedMs(ms); }

void DS_GetPeakMeters(const std::string& sourceId, std::map<uint32_t, float>& meters) {
  KZME::AudioRenderSource* source = KZME::getAudioRenderSource(0, 0);
  if (!source) return;
  KZME::PeakMeterList peaks;
  source->getPeakMeters(sourceId, peaks);
  // Keys the source does not report keep whatever value the caller's map already had.
  for (const auto& peak : peaks) meters[peak.first] = peak.second;
}

bool DS_PullRenderFrame(const std::string& sourceId, uint8_t** plane, uint32_t* size, uint32_t* width,
                        uint32_t* height, uint32_t* rotation) {
  KZME::VideoRenderSource* source = KZME::getVideoRenderSource(0, 0);
  if (!source || !plane || !size || !width || !height || !rotation) return false;
  HeldFrames& held = heldFrames();
  KZPLAT::AutoLock lock(&held.lock);
  std::shared_ptr<KZPLAT::Sample> sample;
  if (!source->getData(sourceId, sample) || !sample) return false;
  auto* param = dynamic_cast<KZME::VideoSampleParam*>(sample->getParam());
  uint8_t* data = sample->getData();
  // Only a video frame with pixels can be handed out and found again by its address.
  if (!param || !data) return false;
  *plane = data;
  *size = sample->getUsedSize();
  *width = param->w;
  *height = param->h;
  *rotation = param->rotation;
  // From here the map owns the frame. The outputs were written only after the checks above had
  // passed, so a failed pull leaves them alone.
  held.samples[data] = std::move(sample);
  return true;
}

bool DS_ReleaseRenderFrame(const uint8_t* plane) {
  // Declared before the lock, so it is destroyed after it. The entry is erased while the sample
  // still lives, so its memory cannot come back as a new frame while the map still lists the old
  // one.
  std::shared_ptr<KZPLAT::Sample> released;  // freed after the lock is left
  HeldFrames& held = heldFrames();
  KZPLAT::AutoLock lock(&held.lock);
  auto it = held.samples.find(plane);
  if (it == held.samples.end()) return false;
  released = std::move(it->second);
  held.samples.erase(it);
  return true;
}

namespace WinNMedia {

// Fills a local record first and copies it out at the end, so the caller's frame and sink key stay
// untouched when the format or the size is refused.
bool makeCaptureFrame(int32_t frameKind, uint32_t pixelFormat, bool content, void* plane0, int32_t stride0,
                      void* plane1, int32_t stride1, void* plane2, int32_t stride2, uint16_t width, uint16_t height,
                      uint64_t timestampMs, KZME::VideoCaptureFrame* frame, int32_t* sinkKey) {
  int32_t format;
  switch (pixelFormat) {
    case kFourccI420: format = KZME::kPixelFormatI420; break;
    case kFourccYUY2: format = KZME::kPixelFormatYUY2; break;
    case kFourccNV12: format = KZME::kPixelFormatNV12; break;
    case kD3DFormatR8G8B8: format = KZME::kPixelFormatRGB24; break;
    case kD3DFormatX8R8G8B8: format = KZME::kPixelFormatRGB32; break;
    default: return false;
  }
  KZME::VideoCaptureFrame f;
  f.plane0 = plane0;
  f.stride0 = stride0;
  f.plane1 = plane1;
  f.stride1 = stride1;
  f.plane2 = plane2;
  f.stride2 = stride2;
  f.width = width;
  f.height = height;
  f.sarW = 1;
  f.sarH = 1;
  f.captureTime = timestampMs;
  f.presentTime = 0;  // the sink copies the capture time
  f.rotation = 0;
  f.captureFlag = 0;
  f.format = format;
  // Kind 0 means plain memory, which deliverVideoFrame passes straight on; 3 and 4 make it wrap
  // plane 0 first.
  f.memoryKind = frameKind == kFrameMFSample ? 4 : frameKind == kFrameDShowSample ? 3 : 0;
  // A bottom-up picture has a negative stride; its bytes span |stride| rows.
  const uint64_t rowBytes = stride0 < 0 ? uint64_t(-int64_t(stride0)) : uint64_t(stride0);
  // Counted in 64 bits so the limit below can be tested. A bottom-up picture with stride -2560 and
  // height 480 gives 2560 * 480 = 1,228,800 bytes; planes 1 and 2 are not included.
  const uint64_t length = rowBytes * height;
  if (length > UINT32_MAX) return false;
  f.length = static_cast<uint32_t>(length);
  *frame = f;
  *sinkKey = content ? KZME::kSourceKeyContent : KZME::kSourceKeyDefault;
  return true;
}

bool deliverVideoFrame(int32_t frameKind, uint32_t pixelFormat, const std::string& sourceId, bool content,
                       void* plane0, int32_t stride0, void* plane1, int32_t stride1, void* plane2, int32_t stride2,
                       uint16_t width, uint16_t height, uint64_t timestampMs) {
  KZME::VideoCaptureFrame frame;
  int32_t sinkKey;
  if (!makeCaptureFrame(frameKind, pixelFormat, content, plane0, stride0, plane1, stride1, plane2, stride2, width,
                        height, timestampMs, &frame, &sinkKey)) {
    return false;
  }
  KZME::VideoCaptureSink* sink = KZME::getVideoCaptureSink(0, sinkKey);
  // Checked before the sample is wrapped, so no device frame has to be released on this path.
  if (!sink) return false;
  if (frame.memoryKind == 0) return sink->putFrame(sourceId, frame);
  // The sink reads plane 0 of a device frame through the engine's own frame
  // interface, never as the capture sample itself.
  KZVF::IDeviceFrame* deviceFrame = acquireCaptureFrame(frame.memoryKind, plane0, stride0, height);
  if (!deviceFrame) return false;
  frame.plane0 = deviceFrame;
  const bool put = sink->putFrame(sourceId, frame);
  // Drops the reference taken for this call, whether or not the sink accepted the frame.
  deviceFrame->release();
  return put;
}

void resetGatewayForTest() {
  g_badTimestampCount.store(0);
  g_lastMainTs.store(0);
  g_lastContentTs.store(0);
  g_lastLoopbackTs.store(0);
  HeldFrames& held = heldFrames();
  // Declared before the lock so that the dropped frames are destroyed after the lock is left, as
  // in DS_ReleaseRenderFrame.
  std::map<const uint8_t*, std::shared_ptr<KZPLAT::Sample>> dropped;
  KZPLAT::AutoLock lock(&held.lock);
  dropped.swap(held.samples);
}

}  // namespace WinNMedia
