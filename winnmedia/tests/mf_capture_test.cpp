/*
 * Drives MFVidCapture with cameras registered through the vdev layer and checks format listing,
 * opening, format choice, stride, reading and failures. A test registers a camera, opens its link
 * and, where it reads, calls Start and waits. From there CountingCallback keeps the chain going:
 * OnReadSample records one result under the lock and calls RequestSample until `wanted` results
 * are in, while the test thread sits in waitForAll. The callback's capture pointer, count, format
 * and size must therefore be set before Start, and its vectors are compared after the wait has
 * ended.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "compat/src/VirtualCameras.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/MFVidCapture.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace vdev = compat::vdev;
namespace pattern = compat::pattern;
using WinNMedia::MFVidCapture;
using WinNMedia::VideoFmt;
using WinNMedia::VideoFmtGroups;

namespace {

// The runner's part: asks for the next picture after each one until it has
// `wanted`, decoding each counter.
class CountingCallback final : public compat::ComObject<IMFSourceReaderCallback> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return compat::queryInterfaceOf(static_cast<IMFSourceReaderCallback*>(this), iid, object,
                                    {IID_IMFSourceReaderCallback});
  }
  // Turns one read into exactly one entry, either in `counters` or in `statuses`, so the sum of
  // both sizes is the number of finished reads. A picture that cannot be decoded still counts, as
  // -1.
  HRESULT OnReadSample(HRESULT status, DWORD, DWORD, LONGLONG, IMFSample* sample) override {
    std::unique_lock<std::mutex> lock(_lock);
    // A success status without a sample also lands in `statuses`. Were such a read dropped, the
    // chain of requests would end and waitForAll would never see its total.
    if (FAILED(status) || !sample) {
      statuses.push_back(status);
    } else {
      counters.push_back(decode(sample));
      LONGLONG time = -1;
      sample->GetSampleTime(&time);
      sampleTimes.push_back(time);
    }
    // Both decisions are taken from the totals while the lock is held, this result included. With
    // `wanted` 3, the first two results give 1 < 3 and 2 < 3 and ask again; the third gives 3 < 3,
    // which ends the chain.
    const bool more = counters.size() + statuses.size() < wanted;
    // Only pictures count here, and equality makes a run without failures stall once: with
    // stallAfter 3 it happens after the picture whose counter is 2.
    const bool stall = stallAfter != 0 && counters.size() == stallAfter;
    _changed.notify_all();
    // Released before the sleep and before RequestSample. The waiting thread can then look at the
    // totals during a stall, and a callback entered from within the request would not lock this
    // non-recursive mutex twice.
    lock.unlock();
    if (stall) {
      // A reader starved of a core: the next picture is asked for late.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::lock_guard<std::mutex> relock(_lock);
      // Read after the sleep and before the request below, so it is a lower bound for the moment
      // the late picture was asked for.
      requestedLateAt = int64_t(KZPLAT::currentTime100ns());
    }
    // With `capture` left null the callback only records and never asks for another picture.
    if (more && capture) capture->RequestSample();
    return S_OK;
  }
  HRESULT OnFlush(DWORD) override { return S_OK; }
  HRESULT OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }

  // Polls instead of blocking on a signal. The condition takes the lock on each look, so this must
  // not be called with _lock held. It returns false if the total was not reached, which the tests
  // assert on.
  bool waitForAll() {
    return KZPLAT::test::waitUntil([&] {
      std::lock_guard<std::mutex> lock(_lock);
      return counters.size() + statuses.size() >= wanted;
    });
  }

  // Set before the first read.
  MFVidCapture* capture = nullptr;
  // Total of pictures and failed reads together: a test expecting two pictures and one failure
  // sets 3.
  size_t wanted = 0;
  uint32_t format = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<int64_t> counters;  // -1: unreadable
  std::vector<HRESULT> statuses;
  std::vector<int64_t> sampleTimes;  // 100 ns, platform clock
  size_t stallAfter = 0;             // pictures after which the next is asked late (0: none)
  int64_t requestedLateAt = 0;

 private:
  // Private, so the object cannot live on the stack or be deleted directly from outside; its life
  // ends with its last COM reference.
  ~CountingCallback() override = default;

  // Reads the counter from the first buffer of the sample, or gives -1 when no buffer can be had
  // or the pattern is unreadable. The two-dimensional view is tried first because its pitch is the
  // real distance between rows, padding included, and can be negative for a bottom-up picture.
  int64_t decode(IMFSample* sample) {
    compat::ComPtr<IMFMediaBuffer> buffer;
    if (FAILED(sample->GetBufferByIndex(0, buffer.ReleaseAndGetAddressOf()))) return -1;
    compat::ComPtr<IMF2DBuffer> twoD;
    BYTE* row = nullptr;
    LONG pitch = 0;
    uint32_t counter = 0;
    bool read = false;
    // Either step failing leads to the plain Lock below, so only a lock that succeeded is ever
    // undone.
    if (SUCCEEDED(buffer.As(IID_IMF2DBuffer, &twoD)) && SUCCEEDED(twoD->Lock2D(&row, &pitch))) {
      read = pattern::readCounter(format, width, height, row, pitch, &counter);
      twoD->Unlock2D();
    } else if (SUCCEEDED(buffer->Lock(&row, nullptr, nullptr))) {
      // Without the two-dimensional view the rows are the unpadded ones.
      read = pattern::readCounter(format, width, height, row, static_cast<int32_t>(pattern::minimumStride(format, width)),
                                  &counter);
      buffer->Unlock();
    }
    return read ? counter : -1;
  }

  std::mutex _lock;
  std::condition_variable _changed;
};

// The trailing 1 is the denominator of the frame rate, so `rate` is whole pictures per second.
vdev::CameraType type(uint32_t subtype, uint32_t width, uint32_t height, uint32_t rate) {
  return vdev::CameraType{subtype, width, height, rate, 1};
}

}  // namespace

class MFVidCaptureTest : public capturetest::CaptureTest {
 protected:
  // Registers a camera and returns the link that Open takes. `id` goes into the link, so cameras
  // in one test need different ids. `tweak` runs after the types are filled in and before
  // registration, which lets it change anything in the setup; it is a plain function pointer, so
  // lambdas passed here cannot capture.
  std::wstring addCamera(const std::string& id, std::vector<vdev::CameraType> types,
                         void (*tweak)(vdev::CameraSetup&) = nullptr) {
    vdev::CameraSetup setup;
    setup.symbolicLink = vdev::usbCameraLink(0x046d, 0x0825, id);
    setup.types = std::move(types);
    if (tweak) tweak(setup);
    // EXPECT rather than ASSERT, since the fatal form needs a function returning void.
    EXPECT_TRUE(vdev::addCamera(vdev::Device{vdev::DeviceKind::kCamera, id, "Camera " + id}, setup));
    return setup.symbolicLink;
  }
};

// Formats outside the name table, here an invented fourcc and the zero GUID, give an empty name
// rather than an error.
TEST(MFVidCaptureNames, SubtypeNameTable) {
  EXPECT_EQ(MFVidCapture::SubtypeName(MFVideoFormat_RGB32), L"MFVideoFormat_RGB32");
  EXPECT_EQ(MFVidCapture::SubtypeName(MFVideoFormat_NV12), L"MFVideoFormat_NV12");
  EXPECT_EQ(MFVidCapture::SubtypeName(MFVideoFormat_DVC), L"MFVideoFormat_DVC");
  EXPECT_EQ(MFVidCapture::SubtypeName(MFVideoFormat_420O), L"MFVideoFormat_420O");
  EXPECT_EQ(MFVidCapture::SubtypeName(mfVideoSubtype(mfFourcc('A', 'B', 'C', 'D'))), L"");
  EXPECT_EQ(MFVidCapture::SubtypeName(GUID{}), L"");
}

// Nine types go in and five come out. The 2560x1440 MJPG, the YUY2 at 5 fps, the unknown fourcc
// and RGB32 are left out, and each group that remains holds a single entry.
TEST_F(MFVidCaptureTest, ListsNativeFormatsByGroup) {
  const std::wstring link = addCamera(
      "c", {type(pattern::kMJPG, 1920, 1080, 30), type(pattern::kMJPG, 2560, 1440, 30), type(pattern::kYUY2, 1920, 1080, 5),
            type(pattern::kYUY2, 640, 480, 30), type(pattern::fourcc('A', 'B', 'C', 'D'), 640, 480, 30),
            type(pattern::kNV12, 1280, 720, 30), type(pattern::kRGB24, 320, 240, 15), type(pattern::kI420, 352, 288, 25),
            type(pattern::kRGB32, 640, 480, 30)});
  compat::ComPtr<CountingCallback> callback;
  // Attach takes over the reference the object is born with instead of adding one. A plain
  // assignment would leave one reference too many and the callback would never be destroyed.
  callback.Attach(new CountingCallback);
  MFVidCapture capture(callback.Get());
  VideoFmtGroups groups;
  EXPECT_EQ(capture.GetFormats(groups), E_INVALIDARG);  // no reader yet
  ASSERT_EQ(capture.Open(link), S_OK);
  ASSERT_EQ(capture.GetFormats(groups), S_OK);

  struct Listed {
    WinNMedia::VideoFmtGroup group;
    const wchar_t* name;
    uint32_t width;
    uint32_t height;
    uint32_t rate;
  } expected[] = {
      {WinNMedia::kVideoFmtGroupMJPG, L"MFVideoFormat_MJPG", 1920, 1080, 30},
      {WinNMedia::kVideoFmtGroupI420, L"MFVideoFormat_I420", 352, 288, 25},
      {WinNMedia::kVideoFmtGroupYUY2, L"MFVideoFormat_YUY2", 640, 480, 30},
      {WinNMedia::kVideoFmtGroupNV12, L"MFVideoFormat_NV12", 1280, 720, 30},
      {WinNMedia::kVideoFmtGroupRGB24, L"MFVideoFormat_RGB24", 320, 240, 15},
  };
  // Checked before the loop indexes `groups`, because looking up an absent group in a map would
  // insert it. Five also means that a group without formats has no key at all.
  ASSERT_EQ(groups.size(), 5u);
  for (const Listed& e : expected) {
    ASSERT_EQ(groups[e.group].size(), 1u) << e.group;
    const VideoFmt& f = groups[e.group][0];
    EXPECT_EQ(f.name, e.name);
    EXPECT_EQ(f.width, e.width);
    EXPECT_EQ(f.height, e.height);
    EXPECT_EQ(f.frameRateNum, e.rate);
    EXPECT_EQ(f.frameRateDen, 1u);
    EXPECT_TRUE(f.mediaType);
  }
  const auto ignored = capturetest::linesWith("Native VideoFmt ignored: ");
  // Just the slow YUY2 type is reported with this prefix; the other three types left out produce
  // no such line.
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_EQ(ignored[0].text, "Native VideoFmt ignored: MFVideoFormat_YUY2, resolution=1920x1080, fr=5/1(5.000000fps)");
  EXPECT_EQ(ignored[0].tag, "Camera[MF]");
  EXPECT_EQ(capture.Close(), S_OK);
}

// Makes Open fail at each of its two creation steps and for a link no camera has, then opens the
// same object successfully. A failed Open must leave nothing that stops a later one, and a fault
// that was set must be used up by the Open that met it.
TEST_F(MFVidCaptureTest, OpenFailures) {
  const std::wstring link = addCamera("c", {type(pattern::kYUY2, 640, 480, 30)});
  compat::ComPtr<CountingCallback> callback;
  callback.Attach(new CountingCallback);
  MFVidCapture capture(callback.Get());
  compat::ComPtr<IUnknown> source;
  EXPECT_EQ(capture.GetSourceObject(source), E_FAIL);
  EXPECT_EQ(capture.Open(L""), E_INVALIDARG);
  struct Case {
    const char* site;  // empty: an unknown link
  } cases[] = {{"MFCreateDeviceSource"}, {"MFCreateSourceReaderFromMediaSource"}, {""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    if (*c.site) vdev::setFault(c.site, E_ABORT);
    // One added character is enough to make the link unknown. The exact error is checked only for
    // the injected faults, where the code is known to be E_ABORT.
    const HRESULT hr = capture.Open(*c.site ? link : link + L"x");
    EXPECT_TRUE(FAILED(hr));
    if (*c.site) {
      EXPECT_EQ(hr, E_ABORT);
    }
  }
  // Each of the three cases logs the reader line, but the source line comes only from the failed
  // device source and the unknown link, hence 2. The earlier Open with an empty link adds to
  // neither count.
  EXPECT_EQ(capturetest::countLines("Failed to create MFSourceReader hr="), 3u);
  EXPECT_EQ(capturetest::countLines("Failed to create MFMediaFource hr="), 2u);
  ASSERT_EQ(capture.Open(link), S_OK);
  ASSERT_EQ(capture.GetSourceObject(source), S_OK);
  compat::ComPtr<IMFMediaSource> asSource;
  EXPECT_EQ(source.As(IID_IMFMediaSource, &asSource), S_OK);
}

// MJPG is asked for as YUY2 and delivered decoded; a refused type still
// succeeds with the reader's own type.
TEST_F(MFVidCaptureTest, SetFormat) {
  const std::wstring link = addCamera("c", {type(pattern::kNV12, 320, 240, 100), type(pattern::kMJPG, 640, 360, 100)});
  compat::ComPtr<CountingCallback> callback;
  callback.Attach(new CountingCallback);
  MFVidCapture capture(callback.Get());
  ASSERT_EQ(capture.Open(link), S_OK);
  VideoFmtGroups groups;
  ASSERT_EQ(capture.GetFormats(groups), S_OK);
  // A copy, because SetFormat writes the format actually in use back into its argument: this
  // record starts as MJPG and ends as YUY2.
  VideoFmt mjpg = groups[WinNMedia::kVideoFmtGroupMJPG].at(0);
  ASSERT_EQ(capture.SetFormat(mjpg), S_OK);
  EXPECT_EQ(capturetest::countLines("Decode MJPG to YUY2"), 1u);
  EXPECT_EQ(capturetest::countLines("Final format: MFVideoFormat_YUY2, resolution=640x360, fr=100/1\n"), 1u);
  EXPECT_EQ(mjpg.mfSubtype, MFVideoFormat_YUY2);
  EXPECT_EQ(mjpg.name, L"MFVideoFormat_YUY2");
  callback->capture = &capture;
  callback->wanted = 3;
  // The pictures arrive already decoded, so the counter is read in the output layout and not in
  // the camera's own.
  callback->format = pattern::kYUY2;
  callback->width = 640;
  callback->height = 360;
  ASSERT_EQ(capture.Start(), S_OK);
  ASSERT_TRUE(callback->waitForAll());
  EXPECT_EQ(callback->counters, (std::vector<int64_t>{0, 1, 2}));

  // Refused: the record says what the reader runs (still the YUY2 output).
  VideoFmt nv12 = groups[WinNMedia::kVideoFmtGroupNV12].at(0);
  // The refusal shows only in the log and in the record. The NV12 record of 320x240 comes back as
  // YUY2 with width 640, so a caller has to read the record, not the S_OK, to learn what is
  // running.
  vdev::setFault("IMFSourceReader::SetCurrentMediaType", E_ABORT);
  EXPECT_EQ(capture.SetFormat(nv12), S_OK);
  EXPECT_EQ(capturetest::countLines("failed to set format!\n"), 1u);
  EXPECT_EQ(nv12.name, L"MFVideoFormat_YUY2");
  EXPECT_EQ(nv12.width, 640u);
  EXPECT_EQ(capture.Close(), S_OK);
}

// The expected values are bytes per row at width 640: YUY2 has 2 per pixel, giving 1280; RGB24 has
// 3, giving 1920; NV12 counts its luma row, giving 640; RGB32 has 4, and bottom-up rows make it
// -2560.
TEST_F(MFVidCaptureTest, DefaultStride) {
  struct Case {
    const char* what;
    uint32_t subtype;
    void (*tweak)(vdev::CameraSetup&);
    int stride;
    bool storedBack;
  } cases[] = {
      {"from the attribute", pattern::kYUY2, nullptr, 1280, false},
      {"computed", pattern::kRGB24, [](vdev::CameraSetup& s) { s.noDefaultStride = true; }, 1920, true},
      {"computed planar", pattern::kNV12, [](vdev::CameraSetup& s) { s.noDefaultStride = true; }, 640, true},
      {"negative", pattern::kRGB32, [](vdev::CameraSetup& s) { s.negativeStride = true; }, -2560, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The running number gives each case its own id and so its own link.
    const std::wstring link = addCamera("c" + std::to_string(n++), {type(c.subtype, 640, 480, 30)}, c.tweak);
    compat::ComPtr<CountingCallback> callback;
    callback.Attach(new CountingCallback);
    MFVidCapture capture(callback.Get());
    ASSERT_EQ(capture.Open(link), S_OK);
    VideoFmt first;
    VideoFmtGroups groups;
    capture.GetFormats(groups);
    // An empty list is accepted only for RGB32, which GetFormats does not list even when it is the
    // camera's only type.
    ASSERT_FALSE(groups.empty() && c.subtype != pattern::kRGB32);
    compat::ComPtr<IMFMediaType> native;
    // The camera's only type, set as it is.
    first.mediaType = compat::ComPtr<IMFMediaType>();
    if (!groups.empty()) {
      first = groups.begin()->second.at(0);
    } else {
      // RGB32 has no listed record to copy, so one is built by hand with the subtype, size and
      // rate of the registered camera.
      first.mfSubtype = mfVideoSubtype(c.subtype);
      IMFMediaType* raw = nullptr;
      MFCreateMediaType(&raw);
      first.mediaType.Attach(raw);
      first.mediaType->SetGUID(MF_MT_SUBTYPE, first.mfSubtype);
      // Media Foundation packs two values into 64 bits, the first in the upper half: 640 above 480
      // here, and 30 above 1 for the rate below.
      first.mediaType->SetUINT64(MF_MT_FRAME_SIZE, (UINT64(640) << 32) | 480);
      first.mediaType->SetUINT64(MF_MT_FRAME_RATE, (UINT64(30) << 32) | 1);
    }
    ASSERT_EQ(capture.SetFormat(first), S_OK);
    int stride = 0;
    ASSERT_EQ(capture.GetDefaultStride(&stride), S_OK);
    EXPECT_EQ(stride, c.stride);
    UINT32 stored = 0;
    // However the stride was found, the media type in the record must carry it by now, even for a
    // camera that did not state one.
    ASSERT_EQ(first.mediaType->GetUINT32(MF_MT_DEFAULT_STRIDE, &stored), S_OK);
    // The attribute is unsigned, so -2560 is stored as 4294964736 and has to be cast back before
    // comparing.
    EXPECT_EQ(static_cast<int32_t>(stored), c.stride);
    // Cleared so that the second call has to deliver the value again, this time with the attribute
    // already present.
    stride = 0;
    ASSERT_EQ(capture.GetDefaultStride(&stride), S_OK);
    EXPECT_EQ(stride, c.stride);
    capture.Close();
  }
}

// Open, read, close: consecutive counters in every layout, and every
// reference handed out comes back.
TEST_F(MFVidCaptureTest, ReadsConsecutivePicturesAndReleasesEverything) {
  // The cases take both paths of decode: the camera without 2D buffers goes through the plain
  // Lock, and the bottom-up one hands over a negative pitch.
  struct Case {
    const char* what;
    uint32_t subtype;
    void (*tweak)(vdev::CameraSetup&);
  } cases[] = {
      {"YUY2", pattern::kYUY2, nullptr},
      {"NV12", pattern::kNV12, nullptr},
      {"I420 without 2D buffers", pattern::kI420, [](vdev::CameraSetup& s) { s.no2DBuffer = true; }},
      {"RGB24 bottom-up", pattern::kRGB24, [](vdev::CameraSetup& s) { s.negativeStride = true; }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring link = addCamera("c" + std::to_string(n++), {type(c.subtype, 320, 240, 100)}, c.tweak);
    // Taken after the camera is registered and before the callback exists, so the final comparison
    // covers what the callback, the capture and its samples added.
    const long objectsBefore = compat::liveComObjects();
    compat::ComPtr<CountingCallback> callback;
    callback.Attach(new CountingCallback);
    {
      MFVidCapture capture(callback.Get());
      ASSERT_EQ(capture.Open(link), S_OK);
      callback->capture = &capture;
      callback->wanted = 6;
      callback->format = c.subtype;
      callback->width = 320;
      callback->height = 240;
      ASSERT_EQ(capture.Start(), S_OK);
      ASSERT_TRUE(callback->waitForAll());
      EXPECT_EQ(capture.Close(), S_OK);
    }
    EXPECT_EQ(callback->counters, (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
    // The capture is gone by now, so the one reference left is the local pointer. A higher number
    // would mean that a reader or a pending read still holds the callback.
    EXPECT_EQ(callback->refCount(), 1u);
    callback.Reset();
    EXPECT_EQ(compat::liveComObjects(), objectsBefore);
  }
}

// Reads are numbered from 0, so failing from 2 gives two pictures and then one failure, which
// together make the 3 results waited for.
TEST_F(MFVidCaptureTest, FailedReadsReachTheCallback) {
  const std::wstring link = addCamera("c", {type(pattern::kYUY2, 320, 240, 100)}, [](vdev::CameraSetup& s) {
    s.failReadsFrom = 2;
    s.readFailure = E_UNEXPECTED;
  });
  compat::ComPtr<CountingCallback> callback;
  callback.Attach(new CountingCallback);
  MFVidCapture capture(callback.Get());
  ASSERT_EQ(capture.Open(link), S_OK);
  callback->capture = &capture;
  callback->wanted = 3;
  callback->format = pattern::kYUY2;
  callback->width = 320;
  callback->height = 240;
  // Meets the read that Start issues. Start hides the error and no callback follows from it, so
  // the chain begins only with the explicit RequestSample; E_ABORT accordingly never appears in
  // `statuses`.
  vdev::setFault("IMFSourceReader::ReadSample", E_ABORT);
  EXPECT_EQ(capture.Start(), S_OK);  // whatever the reader said
  EXPECT_EQ(capture.RequestSample(), S_OK);
  ASSERT_TRUE(callback->waitForAll());
  EXPECT_EQ(callback->counters, (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(callback->statuses, (std::vector<HRESULT>{E_UNEXPECTED}));
  capture.Close();
}

// A picture asked for after its due time is stamped when it is taken, as a
// capture source's is: stamped when it was due, each stall of the reader
// left the camera's times behind the audio clock for good.
TEST_F(MFVidCaptureTest, APictureAskedForLateCarriesTheTimeItWasTaken) {
  // At 100 pictures a second one is due every 10 ms. The fourth is asked for 200 ms after the
  // third arrived, so a stamp of its due time would lie roughly 190 ms before requestedLateAt.
  const std::wstring link = addCamera("late", {type(pattern::kYUY2, 320, 240, 100)});
  compat::ComPtr<CountingCallback> callback;
  callback.Attach(new CountingCallback);
  {
    MFVidCapture capture(callback.Get());
    ASSERT_EQ(capture.Open(link), S_OK);
    callback->capture = &capture;
    callback->wanted = 5;
    callback->stallAfter = 3;
    callback->format = pattern::kYUY2;
    callback->width = 320;
    callback->height = 240;
    ASSERT_EQ(capture.Start(), S_OK);
    ASSERT_TRUE(callback->waitForAll());
    EXPECT_EQ(capture.Close(), S_OK);
  }
  ASSERT_EQ(callback->sampleTimes.size(), 5u);
  // The stall spans about twenty picture periods, yet the counter goes on from 2 to 3: pictures
  // are counted as they are read, not as time passes.
  EXPECT_EQ(callback->counters, (std::vector<int64_t>{0, 1, 2, 3, 4}));
  // Index 3 is the first picture requested after the stall, since stallAfter is 3.
  EXPECT_GE(callback->sampleTimes[3], callback->requestedLateAt);
  EXPECT_GT(callback->sampleTimes[4], callback->sampleTimes[3]);
}
