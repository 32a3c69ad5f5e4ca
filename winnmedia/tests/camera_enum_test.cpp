/*
 * Exercises camera listing, device-node lookup and frame delivery against an in-process registry
 * of virtual devices, so no real hardware is involved. Each enumeration test registers cameras,
 * and device nodes where location or description matter, then calls the enumerator and compares
 * the filled list. Injected faults drive the failure paths by making a named system call fail. The
 * last test takes a different route: it plays a generated clip through the capture wrapper into a
 * callback object that counts frames and records states.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "compat/src/SetupApi.h"
#include "compat/src/VirtualCameras.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "winnmedia/src/CameraEnum.h"
#include "winnmedia/src/PnpDeviceInfo.h"
#include "winnmedia/src/StreamingCaptureDevWrapper.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace vdev = compat::vdev;

class CameraEnumTest : public capturetest::CaptureTest {
 protected:
  // Registers one camera and hands its link back, so a test can compare it with the listed
  // symbolicLink. The check inside is EXPECT because gtest's ASSERT macros need a function
  // returning void.
  std::wstring add(vdev::DeviceKind kind, const std::string& id, const std::string& name, const std::wstring& link,
                   bool global = false) {
    vdev::CameraSetup setup;
    setup.symbolicLink = link;
    setup.globalInterface = global;
    EXPECT_TRUE(vdev::addCamera(vdev::Device{kind, id, name}, setup));
    return link;
  }
};

// The software camera is registered first yet expected last, so the order must come from the
// enumerator and not from registration.
TEST_F(CameraEnumTest, HardwareBeforeSoftwareAndCardsOnceWithTheirSignal) {
  add(vdev::DeviceKind::kCamera, "soft", "Virtual Cam", vdev::softwareCameraLink("0000"));
  const std::wstring card = add(vdev::DeviceKind::kCaptureCard, "card", "Card", vdev::zanlorCardLink("dvi_0"), true);
  vdev::setCardStatus("card", vdev::CardStatus{1080, true});
  const std::wstring usb = add(vdev::DeviceKind::kCamera, "usb", "USB Camera", vdev::usbCameraLink(0x1234, 0x5678, "0001"));
  // The node is added in upper case while the id is expected in lower case below, so matching the
  // two must ignore case.
  compat::setupapi::addDeviceNode({L"USB\\VID_1234&PID_5678&MI_00\\0001", true, L"Port_#0002.Hub_#0001", true,
                                   L"HD Webcam"});

  std::vector<WinNMedia::MediaDeviceInfo> devices(3);  // cleared first
  ASSERT_EQ(WinNMedia::EnumVideoCaptureDevices(devices), S_OK);
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].symbolicLink, card);  // only the plain interface
  EXPECT_EQ(devices[0].numberOfLines, 1080);
  EXPECT_TRUE(devices[0].signalLocked);
  EXPECT_EQ(devices[1].symbolicLink, usb);
  EXPECT_EQ(devices[1].friendlyName, L"USB Camera");
  EXPECT_EQ(devices[1].devInstanceId, L"usb\\vid_1234&pid_5678&mi_00\\0001");
  EXPECT_EQ(devices[1].location, L"Port_#0002.Hub_#0001");
  EXPECT_EQ(devices[1].busReportedDesc, L"HD Webcam");
  EXPECT_FALSE(devices[1].signalLocked);
  EXPECT_EQ(devices[2].friendlyName, L"Virtual Cam");  // software last
  for (const auto& d : devices) EXPECT_EQ(d.deviceType, 2);
  EXPECT_EQ(devices[2].location, L"");
  // Lists opened while looking up nodes must all be closed again by the time enumeration returns.
  EXPECT_EQ(compat::setupapi::openDeviceInfoLists(), 0);

  // A card whose status cannot be read keeps 0 lines and unlocked.
  vdev::setFault("IKsControl::KsProperty", E_FAIL, -1);
  ASSERT_EQ(WinNMedia::EnumVideoCaptureDevices(devices), S_OK);
  EXPECT_EQ(devices[0].numberOfLines, 0);
  EXPECT_FALSE(devices[0].signalLocked);
}

// Having no camera and a failing system enumeration give the same result: all bits set and an
// emptied list. The entry placed in the vector beforehand shows that it is cleared on this path
// too.
TEST_F(CameraEnumTest, NoCameraGivesAllBits) {
  std::vector<WinNMedia::MediaDeviceInfo> devices(1);
  EXPECT_EQ(WinNMedia::EnumVideoCaptureDevices(devices), static_cast<HRESULT>(0xFFFFFFFFu));
  EXPECT_TRUE(devices.empty());
  add(vdev::DeviceKind::kCamera, "usb", "USB", vdev::usbCameraLink(1, 2, "3"));
  // A camera is registered by now, so the empty result can only come from the fault.
  vdev::setFault("MFEnumDeviceSources", E_FAIL);
  EXPECT_EQ(WinNMedia::EnumVideoCaptureDevices(devices), static_cast<HRESULT>(0xFFFFFFFFu));
  EXPECT_TRUE(devices.empty());
}

// Device names are not ASCII everywhere; the line carries the name itself.
TEST_F(CameraEnumTest, NonAsciiNameIsListedAndLoggedReadably) {
  // UTF-8 bytes: c3 84 is U+00C4 and e4 b8 ad is U+4E2D, the two characters expected in the wide
  // name.
  const std::string name = "Kamera \xc3\x84\xe4\xb8\xad";
  add(vdev::DeviceKind::kCamera, "usb", name, vdev::usbCameraLink(1, 2, "3"));
  std::vector<WinNMedia::MediaDeviceInfo> devices;
  ASSERT_EQ(WinNMedia::EnumVideoCaptureDevices(devices), S_OK);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].friendlyName, L"Kamera \u00c4\u4e2d");
  EXPECT_EQ(capturetest::countLines("camera \"" + name + "\""), 1u);
  EXPECT_EQ(capturetest::countLines("==="), 0u);
  EXPECT_EQ(WinNMedia::Utf8ToWide(name), L"Kamera \u00c4\u4e2d");
  // 0xff can never occur in valid UTF-8; it becomes the replacement character and the text before
  // it survives.
  EXPECT_EQ(WinNMedia::Utf8ToWide("a\xff"), L"a\ufffd");
}

TEST_F(CameraEnumTest, PnpDeviceInfoReadsTheNodeBehindALink) {
  const std::wstring link = L"\\\\?\\USB#VID_1234&PID_5678#0001#{e5323777-f976-4f5b-9b55-b94699c46e44}";
  {
    WinNMedia::PnpDeviceInfo absent(link, 1);
    EXPECT_EQ(absent.GetInstanceId(), L"USB\\VID_1234&PID_5678\\0001");
    // The id is derived from the link text alone, so it is available even when no node matches.
    EXPECT_EQ(absent.Found(), 0);
    EXPECT_EQ(absent.GetLocation(), L"");
  }
  compat::setupapi::addDeviceNode({L"usb\\vid_1234&pid_5678\\0001", true, L"Port_#0001", false, L""});
  WinNMedia::PnpDeviceInfo noDesc(link, 1);
  EXPECT_EQ(noDesc.GetLocation(), L"Port_#0001");
  // Found() follows the bus-reported description, not the node: a location was read here, yet it
  // stays 0.
  EXPECT_EQ(noDesc.Found(), 0);
  compat::setupapi::addDeviceNode({L"usb\\vid_1234&pid_5678\\0001", false, L"", true, L"Cam"});
  WinNMedia::PnpDeviceInfo byId(L"USB\\VID_1234&PID_5678\\0001", 0);
  EXPECT_EQ(byId.GetInstanceId(), L"USB\\VID_1234&PID_5678\\0001");
  EXPECT_EQ(byId.Found(), 1);
  EXPECT_EQ(byId.GetBusReportedDesc(), L"Cam");
  EXPECT_EQ(byId.GetLocation(), L"");
  vdev::setFault("SetupDiCreateDeviceInfoList", E_FAIL);
  WinNMedia::PnpDeviceInfo failed(link, 1);
  EXPECT_EQ(failed.Found(), 0);
  // Three of the objects are still alive here, so their lists must have been closed without
  // waiting for the destructors.
  EXPECT_EQ(compat::setupapi::openDeviceInfoLists(), 0);
}

namespace {

// Atomics and the lock let the test thread poll while callbacks arrive from another one. Null
// frames and frames of any size but 176x144 are not counted.
class FrameCounter final : public KZME::IVideoCaptureDeviceCallbacks {
 public:
  void onVideoFrame(const KZME::VideoCaptureFrame* frame) override {
    if (frame && frame->width == 176 && frame->height == 144) frames.fetch_add(1);
  }
  void onStateChanged(int32_t state) override {
    std::lock_guard<std::mutex> lock(_lock);
    states.push_back(state);
  }
  // Searches the whole history, so a state that has already been followed by another still counts.
  bool sawState(int32_t state) {
    std::lock_guard<std::mutex> lock(_lock);
    for (int32_t s : states) {
      if (s == state) return true;
    }
    return false;
  }
  std::atomic<int> frames{0};

 private:
  std::mutex _lock;
  std::vector<int32_t> states;
};

}  // namespace

TEST_F(CameraEnumTest, StreamingWrapperPlaysPausesAndCloses) {
  KZPLAT::test::TempDir dir("wrapper");
  const std::string path = dir.file("clip.mkv");
  // Two seconds at 25 fps make 50 raw pictures. Without a working ffmpeg the test fails here.
  ASSERT_EQ(KZPLAT::test::runCommand("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                                     "-t 2 -c:v rawvideo -pix_fmt yuv420p " + path + " >/dev/null 2>&1"),
            0);
  // Declared outside the block so that it outlives the wrapper, which holds a pointer to it.
  FrameCounter counter;
  {
    WinNMedia::StreamingCaptureDevWrapper wrapper(&counter);
    WinNMedia::VideoFmtGroups groups;
    EXPECT_EQ(wrapper.GetFormats(groups), S_OK);
    EXPECT_EQ(wrapper.RequestSample(), S_OK);
    EXPECT_EQ(wrapper.Open(WinNMedia::Utf8ToWide(path)), S_OK);
    EXPECT_EQ(wrapper.Start(), S_OK);
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return counter.frames.load() >= 3; }));
    EXPECT_EQ(wrapper.SetPaused(true), S_OK);
    // Paused to the end of the file: at most the pictures already on their
    // way still arrive.
    const int paused = counter.frames.load();
    // State 4 arrives although the wrapper is paused: the clip runs on to its end and only frame
    // delivery is held back.
    ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return counter.sawState(4); }));
    // If 3 frames had been counted at the pause, at most 5 may be counted now; an ineffective
    // pause would let the count run towards 50.
    EXPECT_LE(counter.frames.load(), paused + 2);
    EXPECT_EQ(wrapper.Stop(), S_OK);
    EXPECT_EQ(wrapper.Close(), S_OK);
    EXPECT_EQ(wrapper.Start(), S_OK);  // released: nothing left to start
    EXPECT_EQ(wrapper.Close(), S_OK);
  }
}
