/*
 * Runs DShowVidCapture through a whole DirectShow graph on virtual cameras. A test adds a camera,
 * passes its link to Open, picks an entry from GetFormats, gives it to SetFormat and calls Start;
 * samples then reach RecordingGrabber, which decodes the counter in each picture so that lost or
 * reordered frames show. Failures are injected by call-site name, and log lines are counted to see
 * which step reported them. The fixture compares the number of live COM objects around each test
 * to catch leaks.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <mutex>
#include <thread>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "compat/src/VirtualCameras.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/DShowVidCapture.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace vdev = compat::vdev;
namespace pattern = compat::pattern;
using WinNMedia::DShowVidCapture;
using WinNMedia::VideoFmt;
using WinNMedia::VideoFmtGroups;

namespace {

// The runner's part: decodes the counter of every sample through the
// connection type.
class RecordingGrabber final : public WinNMedia::IDShowGrabberCallbacks {
 public:
  // A sample that cannot be read is recorded as -1 instead of being dropped, so it visibly spoils
  // the expected sequence. Decoding is done before the lock is taken, which keeps a polling test
  // thread from waiting on it.
  HRESULT OnSample(IMediaSample* sample, AM_MEDIA_TYPE* type) override {
    int64_t counter = -1;
    WinNMedia::VideoHeaderInfo header;
    BYTE* bytes = nullptr;
    if (type && DShowVidCapture::ReadVideoHeader(*type, &header) && SUCCEEDED(sample->GetPointer(&bytes))) {
      const uint32_t format = type->subtype.Data1;
      const uint32_t height = static_cast<uint32_t>(header.height < 0 ? -header.height : header.height);
      const int32_t stride = static_cast<int32_t>(pattern::minimumStride(format, static_cast<uint32_t>(header.width)));
      uint32_t value = 0;
      if (pattern::readCounter(format, static_cast<uint32_t>(header.width), height, bytes, stride, &value)) {
        counter = value;
      }
    }
    std::lock_guard<std::mutex> lock(_lock);
    counters.push_back(counter);
    return S_OK;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(_lock);
    return counters.size();
  }
  std::vector<int64_t> snapshot() {
    std::lock_guard<std::mutex> lock(_lock);
    return counters;
  }

 private:
  std::mutex _lock;
  std::vector<int64_t> counters;
};

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread, and skips "."
// and "..".
size_t threadCount() {
  size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

// rate is in whole frames per second. 15 comes back from the capture as an interval of 666666
// units of 100 ns (10000000 / 15, cut off); 0 gives a camera without an interval, which is listed
// as 1/1.
vdev::CameraType yuy2Type(uint32_t width, uint32_t height, uint32_t rate) {
  vdev::CameraType t;
  t.subtype = pattern::kYUY2;
  t.width = width;
  t.height = height;
  t.rateNum = rate;
  t.rateDen = 1;
  return t;
}

class DShowGraphTest : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    capturetest::CaptureTest::SetUp();
    liveBefore = compat::liveComObjects();
  }
  void TearDown() override {
    // Captures are locals of the test body and already destroyed here, so what they still hold
    // counts as a leak. The check comes before the base TearDown, as the first count came after
    // the base SetUp.
    EXPECT_EQ(compat::liveComObjects(), liveBefore);
    capturetest::CaptureTest::TearDown();
  }
  std::wstring addUsbCamera(std::vector<vdev::CameraType> types) {
    vdev::CameraSetup setup;
    setup.symbolicLink = vdev::usbCameraLink(0x1234, 0x0001, "cam1");
    setup.types = std::move(types);
    EXPECT_TRUE(vdev::addCamera({vdev::DeviceKind::kCamera, "cam1", "USB Camera"}, setup));
    return setup.symbolicLink;
  }
  // A card marked "zanlor" whose DirectShow filter is its "\global"
  // interface; returns its Media Foundation link.
  std::wstring addCard(std::vector<uint32_t> crossbarInputs, std::vector<uint32_t> unroutable = {},
                       bool global = true) {
    // unroutable holds positions in crossbarInputs, not connector types: {0} makes the first
    // listed input refuse routing.
    vdev::CameraSetup setup;
    setup.symbolicLink = vdev::zanlorCardLink("7");
    setup.globalInterface = global;
    setup.types = {yuy2Type(64, 48, 30)};
    setup.crossbarInputs = std::move(crossbarInputs);
    setup.unroutableInputs = std::move(unroutable);
    EXPECT_TRUE(vdev::addCamera({vdev::DeviceKind::kCaptureCard, "card7", "Capture Card"}, setup));
    return setup.symbolicLink;
  }
  VideoFmt firstFormat(DShowVidCapture& capture) {
    VideoFmtGroups groups;
    EXPECT_EQ(capture.GetFormats(groups), S_OK);
    EXPECT_FALSE(groups.empty());
    // The EXPECT checks above do not leave the function, and ASSERT cannot be used in one that
    // returns a value, so emptiness is tested again before front().
    return groups.empty() ? VideoFmt() : groups.begin()->second.front();
  }

  long liveBefore = 0;
};

TEST_F(DShowGraphTest, EachFailingGraphStepEndsOpenWithItsOwnLine) {
  const std::wstring link = addUsbCamera({yuy2Type(64, 48, 30)});
  // The top bit makes this a failure code. Getting exactly this value back from Open shows that
  // the injected error was passed on unchanged and not replaced by a general one.
  const HRESULT injected = static_cast<HRESULT>(0x80041234u);
  struct Row {
    const char* site;
    const char* line;
  } rows[] = {
      {"CoCreateInstance(CLSID_FilterGraph)", "_InitGraph  CoCreateInstance(IID_IGraphBuilder) failed hr=80041234"},
      {"IGraphBuilder::QueryInterface(IID_IMediaControl)", "_InitGraph  QI(IID_IMediaControl) failed hr=80041234"},
      {"IGraphBuilder::AddFilter(Video Input Capture)", "_InitGraph  AddFilter(vidCaptureFilter_) failed hr=80041234"},
      {"CoCreateInstance(CLSID_CaptureGraphBuilder2)",
       "_InitGraph  CoCreateInstance(CLSID_CaptureGraphBuilder2) failed hr=80041234"},
      {"ICaptureGraphBuilder2::SetFiltergraph", "_InitGraph  SetFiltergraph(graphBuilder_) failed hr=80041234"},
      {"ICaptureGraphBuilder2::FindPin", "_InitGraph  FindPin(vidCaptureFilter_, PINDIR_OUTPUT) failed hr=80041234"},
      {"IPin::QueryInterface(IID_IAMStreamConfig)", "_InitGraph  QI(IID_IAMStreamConfig) failed hr=80041234"},
      {"IGraphBuilder::AddFilter(Video Input Grabber)", "_InitGraph  AddFilter(GrabberFilter) failed hr=80041234"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.site);
    vdev::setFault(row.site, injected);
    DShowVidCapture capture(nullptr);
    EXPECT_EQ(capture.Open(link), injected);
    EXPECT_EQ(capturetest::countLines(row.line), 1u);
    // Close must succeed on a half-built graph too and let go of what was made before the failing
    // step; the fixture's live count would show a leftover.
    EXPECT_EQ(capture.Close(), S_OK);
    vdev::clearFaults();
  }
  // A path no video input device has.
  DShowVidCapture capture(nullptr);
  EXPECT_EQ(capture.Open(L"\\\\?\\usb#vid_9999&pid_9999#x#{e5323777-f976-4f5b-9b55-b94699c46e44}"),
            HRESULT_FROM_WIN32_NOT_FOUND);
  EXPECT_EQ(capturetest::countLines("_InitGraph  _CreateCaptureFilter() failed hr=80070490, dev=\\\\?\\usb#vid_9999"),
            1u);
  // The graph was never built: nothing to stop or start.
  EXPECT_EQ(capture.Start(), E_FAIL);
}

TEST_F(DShowGraphTest, ListsOnlyReadableCapabilitiesAndAppliesTheChosenOne) {
  // With the two added below there are six types, of which 0, 1 and 5 are listed: 2 has a block
  // that is too short, 3 has no width and 4 is MJPG. That leaves two YUY2 entries and one RGB24
  // entry.
  std::vector<vdev::CameraType> types = {yuy2Type(64, 48, 30), yuy2Type(160, 120, 15), yuy2Type(80, 60, 30), yuy2Type(0, 48, 30)};
  types[1].block = vdev::FormatBlock::kVideoInfo2;
  types[2].block = vdev::FormatBlock::kShortVideoInfo;
  vdev::CameraType mjpg = yuy2Type(1280, 720, 30);
  mjpg.subtype = pattern::kMJPG;
  types.push_back(mjpg);
  vdev::CameraType rgb = yuy2Type(64, 48, 0);
  rgb.subtype = pattern::kRGB24;
  rgb.topDown = true;  // listed without the sign
  types.push_back(rgb);
  const std::wstring link = addUsbCamera(types);

  DShowVidCapture capture(nullptr);
  ASSERT_EQ(capture.Open(link), S_OK);
  VideoFmtGroups groups;
  ASSERT_EQ(capture.GetFormats(groups), S_OK);
  ASSERT_EQ(groups.size(), 2u);
  const std::vector<VideoFmt>& packed = groups[WinNMedia::kVideoFmtGroupYUY2];
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[0].capIndex, 0);
  EXPECT_EQ(packed[1].capIndex, 1);  // read through its VIDEOINFOHEADER2
  EXPECT_EQ(packed[1].width, 160u);
  EXPECT_EQ(packed[1].frameRateDen, 666666u);
  const std::vector<VideoFmt>& rgbs = groups[WinNMedia::kVideoFmtGroupRGB24];
  ASSERT_EQ(rgbs.size(), 1u);
  EXPECT_EQ(rgbs[0].height, 48u);
  EXPECT_EQ(rgbs[0].frameRateNum, 1u);
  EXPECT_EQ(rgbs[0].frameRateDen, 1u);
  EXPECT_EQ(capturetest::countLines("Native VideoFmt: skip invalid resolution, w=0 h=48"), 1u);

  int stride = 0;
  // Before a format is set there is no stride to report and Start refuses. Samples are pushed to
  // the callback, so asking for one is not implemented.
  EXPECT_EQ(capture.GetDefaultStride(&stride), E_FAIL);
  EXPECT_EQ(capture.Start(), E_FAIL);
  EXPECT_EQ(capture.RequestSample(), E_NOTIMPL);

  // Refused: logged and returned.
  VideoFmt chosen = rgbs[0];
  // The fault is used up by one call: the same SetFormat succeeds just below without clearFaults.
  vdev::setFault("IAMStreamConfig::SetFormat", E_INVALIDARG);
  EXPECT_EQ(capture.SetFormat(chosen), E_INVALIDARG);
  EXPECT_EQ(capturetest::countLines("Failed to set format! hr=0x80070057"), 1u);

  // Kept for comparison: SetFormat must leave the size, index and name of the passed format as
  // they were.
  const VideoFmt before = chosen;
  ASSERT_EQ(capture.SetFormat(chosen), S_OK);
  EXPECT_EQ(capturetest::countLines("Final VideoFmt: MEDIASUBTYPE_RGB24, resolution=64x48, fr=1/1(1.000000fps)"), 1u);
  EXPECT_EQ(chosen.width, before.width);
  EXPECT_EQ(chosen.capIndex, before.capIndex);
  EXPECT_EQ(chosen.name, before.name);
  // The stride comes from the first 32 bits of the subtype, which for
  // DirectShow RGB is no format number.
  EXPECT_TRUE(FAILED(capture.GetDefaultStride(&stride)));
  VideoFmt packedFormat = packed[0];
  // A format can be replaced by another before Start, and the stride follows the latest one. YUY2
  // takes 2 bytes per pixel, so 64 pixels make 128 bytes.
  ASSERT_EQ(capture.SetFormat(packedFormat), S_OK);
  ASSERT_EQ(capture.GetDefaultStride(&stride), S_OK);
  EXPECT_EQ(stride, 64 * 2);
  compat::ComPtr<IUnknown> source;
  ASSERT_EQ(capture.GetSourceObject(source), S_OK);
  EXPECT_TRUE(source);
  source.Reset();
  EXPECT_EQ(capture.Close(), S_OK);
  EXPECT_EQ(capture.GetFormats(groups), E_FAIL);
}

TEST_F(DShowGraphTest, OnlyMjpgListsNothing) {
  vdev::CameraType mjpg = yuy2Type(640, 480, 30);
  mjpg.subtype = pattern::kMJPG;
  const std::wstring link = addUsbCamera({mjpg});
  DShowVidCapture capture(nullptr);
  ASSERT_EQ(capture.Open(link), S_OK);
  VideoFmtGroups groups;
  // Finding no usable format is not an error: the result is S_OK with an empty map, so callers
  // must look at the map before taking a first entry.
  EXPECT_EQ(capture.GetFormats(groups), S_OK);
  EXPECT_TRUE(groups.empty());
  capture.Close();
}

TEST_F(DShowGraphTest, SamplesArriveInOrderAtTheFormatRateUntilStopped) {
  const std::wstring link = addUsbCamera({yuy2Type(64, 48, 30)});
  KZPLAT::ManualClock clock;
  RecordingGrabber grabber;
  // A first thread makes the runtime start its own helpers (ThreadSanitizer
  // has one) before we count.
  std::thread([] {}).join();
  const size_t threadsBefore = threadCount();
  {
    DShowVidCapture capture(&grabber);
    ASSERT_EQ(capture.Open(link), S_OK);
    VideoFmt format = firstFormat(capture);
    ASSERT_EQ(capture.SetFormat(format), S_OK);
    ASSERT_EQ(capture.Start(), S_OK);
    // One picture at once, then one per 1/30 s of the clock.
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return grabber.count() >= 1; }));
    for (size_t k = 1; k <= 5; ++k) {
      // 34 ms is just over one frame at 30 fps (33.3 ms). Five steps make 170 ms, still short of
      // the 200 ms at which one more frame would be due, so each step yields exactly one. Waiting
      // after each step keeps the clock from running ahead of delivery.
      clock.advanceMs(34);
      ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return grabber.count() >= k + 1; }));
      EXPECT_EQ(grabber.count(), k + 1);
    }
    EXPECT_EQ(capture.Stop(), S_OK);
    const size_t stopped = grabber.count();
    // A camera still running would deliver about 30 more frames in this second.
    clock.advanceMs(1000);
    EXPECT_EQ(grabber.count(), stopped);
    EXPECT_EQ(capture.Close(), S_OK);
    EXPECT_EQ(capturetest::countLines("_ConfigXbar"), 0u);  // no crossbar: no routing line
  }
  EXPECT_EQ(grabber.snapshot(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5}));
  // Checked after the inner block, when the capture is destroyed: the threads it brought must have
  // ended by then.
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(DShowGraphTest, CardIsFoundByPrefixAndItsCrossbarRoutedToTheFirstRoutableVideoInput) {
  struct Row {
    const char* what;
    std::vector<uint32_t> inputs;
    std::vector<uint32_t> unroutable;
    // The position of the input expected to be chosen. In the first row position 0 is audio, so
    // composite at 1 wins over S-Video at 2; in the second, position 0 is video but refuses, so 1
    // is next.
    int routed;
  } rows[] = {
      {"audio first", {vdev::kPhysConnAudioLine, vdev::kPhysConnVideoComposite, vdev::kPhysConnVideoSVideo}, {}, 1},
      {"first video unroutable", {vdev::kPhysConnVideoComposite, vdev::kPhysConnVideoSerialDigital}, {0}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts without devices and with an empty log, so card7 can be added anew and the
    // single routing line counted below belongs to this row.
    vdev::reset();
    {
      std::lock_guard<std::mutex> lock(capturetest::logLock());
      capturetest::logLines().clear();
    }
    const std::wstring link = addCard(row.inputs, row.unroutable);
    RecordingGrabber grabber;
    DShowVidCapture capture(&grabber);
    ASSERT_EQ(capture.Open(link), S_OK);
    VideoFmt format = firstFormat(capture);
    ASSERT_EQ(capture.SetFormat(format), S_OK);
    ASSERT_EQ(capture.Start(), S_OK);
    EXPECT_EQ(vdev::crossbarRoute(vdev::DeviceKind::kCaptureCard, "card7"), row.routed);
    EXPECT_EQ(capturetest::countLines("_ConfigXbar: has crossbar and configured succeeded. "), 1u);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return grabber.count() >= 1; }));
    EXPECT_EQ(capture.Close(), S_OK);
  }
  // Without its "\global" interface the card has no DirectShow filter.
  vdev::reset();
  // The one input is routable video, so the missing interface alone explains the failure.
  const std::wstring link = addCard({vdev::kPhysConnVideoComposite}, {}, false);
  DShowVidCapture capture(nullptr);
  EXPECT_EQ(capture.Open(link), HRESULT_FROM_WIN32_NOT_FOUND);
}

TEST_F(DShowGraphTest, RefusedConnectionFailsStart) {
  const std::wstring link = addUsbCamera({yuy2Type(64, 48, 30)});
  RecordingGrabber grabber;
  DShowVidCapture capture(&grabber);
  ASSERT_EQ(capture.Open(link), S_OK);
  VideoFmt format = firstFormat(capture);
  ASSERT_EQ(capture.SetFormat(format), S_OK);
  vdev::setFault("IGraphBuilder::ConnectDirect", E_OUTOFMEMORY);
  EXPECT_EQ(capture.Start(), E_OUTOFMEMORY);
  // The second Start gets past ConnectDirect and fails later, at Run, which shows that a failed
  // Start may be tried again on the same open capture. The two different codes tell which step
  // answered.
  vdev::setFault("IMediaControl::Run", E_UNEXPECTED);
  EXPECT_EQ(capture.Start(), E_UNEXPECTED);
  EXPECT_EQ(capture.Close(), S_OK);
  EXPECT_EQ(grabber.count(), 0u);
}

}  // namespace
