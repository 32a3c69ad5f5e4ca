/*
 * Exercises path classification, enumeration, opening and lock polling of capture devices against
 * simulated ones. A test registers devices through compat::vdev, calls the WinNMedia code and
 * counts log lines to learn which internal steps ran. Counts are cumulative within a test, so
 * later expectations include the lines of earlier steps. A fault set with setFault is used up by
 * the next call of that name, so tests go on without clearing it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "compat/src/Com.h"
#include "compat/src/VirtualCameras.h"
#include "winnmedia/src/CaptureCard.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace vdev = compat::vdev;

class CaptureCardTest : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    // The limit on the path log outlives a fixture, so without this reset the line counts would
    // depend on which tests ran before.
    WinNMedia::ResetVideoCapDevListLogForTest();
  }

  // A "zanlor" card with its plain and "\global" interfaces.
  std::wstring addCard(const std::string& id, bool locked) {
    vdev::CameraSetup setup;
    setup.symbolicLink = vdev::zanlorCardLink(id);
    setup.globalInterface = true;
    // EXPECT rather than ASSERT, because gtest's fatal macros return without a value and do not
    // compile in a function that returns a string.
    EXPECT_TRUE(vdev::addCamera(vdev::Device{vdev::DeviceKind::kCaptureCard, id, "Card " + id}, setup));
    vdev::setCardStatus(id, vdev::CardStatus{1080, locked});
    return setup.symbolicLink;
  }
};

// Letter case does not matter, and a bare "pci\ven_1cd7" is enough for a card. A DVI path is also
// a card path. USB adapters are a separate group that depends on the product: 3101 and 3102 of
// vendor 32ed pass, 3103 does not.
TEST(CaptureCardPathTest, PathTests) {
  struct Case {
    const wchar_t* path;
    bool card;
    bool dvi;
    bool usbAdapter;
  } cases[] = {
      {L"\\\\?\\PCI#VEN_1CD7&DEV_0010#4&1#{65e8773d-8f56-11d0-a3b9-00a0c9223196}", true, false, false},
      {L"pci\\ven_1cd7", true, false, false},
      {L"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&1#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global", false, false, false},
      {L"\\\\?\\ROOT#ZANLOR_DVI_0#0000#{x}", true, true, false},
      {L"\\\\?\\root#zanlor_hdmi#0000#{x}", true, false, false},
      {L"\\\\?\\USB#VID_32ED&PID_3101&MI_00#7&2#{x}\\global", false, false, true},
      {L"\\\\?\\usb#vid_32ed&pid_3102#7&2#{x}", false, false, true},
      {L"\\\\?\\usb#vid_32ed&pid_3103#7&2#{x}", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WinNMedia::IsCaptureCardPath(c.path), c.card) << WinNMedia::WideToUtf8(c.path);
    EXPECT_EQ(WinNMedia::IsZanlorDviPath(c.path), c.dvi) << WinNMedia::WideToUtf8(c.path);
    EXPECT_EQ(WinNMedia::IsUsbCaptureAdapterPath(c.path), c.usbAdapter) << WinNMedia::WideToUtf8(c.path);
  }
}

// Only the part before the class GUID counts, ignoring case, so {aaa} and {bbb} of one instance
// match while instances 3 and 4 do not.
TEST(CaptureCardPathTest, PathMatch) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    bool match;
  } cases[] = {
      {L"\\\\?\\PCI#VEN_1&DEV_2#3#{AAA}", L"\\\\?\\pci#ven_1&dev_2#3#{aaa}", true},
      {L"\\\\?\\pci#ven_1&dev_2#3#{aaa}\\global", L"\\\\?\\pci#ven_1&dev_2#3#{bbb}", true},
      {L"\\\\?\\pci#ven_1&dev_2#3#{aaa}", L"\\\\?\\pci#ven_1&dev_2#4#{aaa}", false},
      {L"#{aaa}", L"#{bbb}", false},  // nothing before the class: no match
      {L"", L"", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WinNMedia::DevicePathsMatch(c.a, c.b), c.match) << WinNMedia::WideToUtf8(c.a);
  }
}

// Three interfaces are registered, two for the card and one for the camera, but two entries come
// back because the card's plain interface is dropped.
TEST_F(CaptureCardTest, EnumerationKeepsOnlyTheGlobalZanlorInterfaceAndLogsOnce) {
  const std::wstring cardLink = addCard("dvi_0", true);
  vdev::CameraSetup camera;
  camera.symbolicLink = vdev::usbCameraLink(0x046d, 0x0825, "6&1");
  ASSERT_TRUE(vdev::addCamera(vdev::Device{vdev::DeviceKind::kCamera, "usb", "USB"}, camera));

  std::vector<WinNMedia::VideoInputDeviceEntry> devices;
  ASSERT_EQ(WinNMedia::GetVideoCapDevMonikerList(&devices), S_OK);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].devicePath, cardLink + L"\\global");
  EXPECT_EQ(devices[1].devicePath, camera.symbolicLink);
  EXPECT_EQ(capturetest::countLines("GetVideoCapDevMonikerList "), 2u);

  devices.clear();
  ASSERT_EQ(WinNMedia::GetVideoCapDevMonikerList(&devices), S_OK);
  EXPECT_EQ(devices.size(), 2u);
  EXPECT_EQ(capturetest::countLines("GetVideoCapDevMonikerList "), 2u);  // switched off for good
}

// Several threads enumerate at once (the camera list and the card watch do);
// each lists every device, and the path log is written at most once each.
TEST_F(CaptureCardTest, EnumerationsOnSeveralThreads) {
  addCard("a", false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5; ++i) {
        std::vector<WinNMedia::VideoInputDeviceEntry> devices;
        EXPECT_EQ(WinNMedia::GetVideoCapDevMonikerList(&devices), S_OK);
        EXPECT_EQ(devices.size(), 1u);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // A range, because threads that start before the log is switched off may each write the card's
  // line once. Without the switch, 4 threads times 5 rounds would leave 20 lines.
  EXPECT_GE(capturetest::countLines("GetVideoCapDevMonikerList "), 1u);
  EXPECT_LE(capturetest::countLines("GetVideoCapDevMonikerList "), 4u);
}

TEST_F(CaptureCardTest, EnumerationFailures) {
  vdev::setFault("CoCreateInstance", E_OUTOFMEMORY);
  std::vector<WinNMedia::VideoInputDeviceEntry> devices;
  EXPECT_EQ(WinNMedia::GetVideoCapDevMonikerList(&devices), E_OUTOFMEMORY);
  EXPECT_EQ(capturetest::countLines("CoCreateInstance(CLSID_SystemDeviceEnum) failed hr=0x8007000e"), 1u);
  // An empty category counts as not found.
  EXPECT_EQ(WinNMedia::GetVideoCapDevMonikerList(&devices), VFW_E_NOT_FOUND);
  EXPECT_EQ(capturetest::countLines("CreateClassEnumerator(CLSID_VideoInputDeviceCategory) failed hr=0x80040216"), 1u);
  // Without a device the enumeration would stop at the empty category again and never reach
  // BindToStorage.
  addCard("a", true);
  vdev::setFault("IMoniker::BindToStorage", E_FAIL);
  EXPECT_EQ(WinNMedia::GetVideoCapDevMonikerList(&devices), E_FAIL);
  EXPECT_EQ(capturetest::countLines("_Create.BindToStorage failed hr=0x80004005"), 1u);
  EXPECT_TRUE(devices.empty());
}

TEST_F(CaptureCardTest, KsClientReadsTheStatusOfTheMatchingCard) {
  addCard("dvi_0", true);
  WinNMedia::KsClient client;
  int locked = -1;
  int lines = -1;
  EXPECT_EQ(client.GetVideoDecoderStatus(&locked, &lines), E_FAIL);  // not bound
  // The plain interface, in upper case, matches the listed "\global" one.
  ASSERT_EQ(client.Open(L"\\\\?\\PCI#VEN_1CD7&DEV_0010#ZANLOR_DVI_0#{65E8773D-8F56-11D0-A3B9-00A0C9223196}"), S_OK);
  EXPECT_EQ(capturetest::countLines("_Create. devid MATCHED symlink \\\\?\\pci#ven_1cd7&dev_0010#zanlor_dvi_0#"), 1u);
  ASSERT_EQ(client.GetVideoDecoderStatus(&locked, &lines), S_OK);
  EXPECT_EQ(locked, 1);
  EXPECT_EQ(lines, 1080);

  vdev::setFault("IKsControl::KsProperty", E_ABORT);
  EXPECT_EQ(client.GetVideoDecoderStatus(&locked, &lines), E_ABORT);
  EXPECT_EQ(capturetest::countLines("KsProperty(KSPROPERTY_VIDEODECODER_STATUS) failed hr=0x80004004"), 1u);

  WinNMedia::KsClient missing;
  EXPECT_EQ(missing.Open(L"\\\\?\\pci#ven_9999#x#{y}"), VFW_E_NOT_FOUND);
  EXPECT_EQ(capturetest::countLines("_Create. NOT FOUND"), 1u);
  // This path does match a card, so the error comes from binding and is returned unchanged. The
  // client stays unbound, as the last status request shows.
  vdev::setFault("IMoniker::BindToObject", E_ABORT);
  EXPECT_EQ(missing.Open(vdev::zanlorCardLink("dvi_0")), E_ABORT);
  EXPECT_EQ(capturetest::countLines("BindToObject failed hr=0x80004004"), 1u);
  EXPECT_EQ(missing.GetVideoDecoderStatus(&locked, &lines), E_FAIL);
}

// IsStateChanged returns S_OK with the flag true when the lock differs from the remembered one. An
// unchanged lock gives E_FAIL with the flag false, the same code as a failed request, so E_FAIL
// alone does not mean an error.
TEST_F(CaptureCardTest, CardStateReportsLockChanges) {
  WinNMedia::MediaDeviceInfo device;
  device.symbolicLink = addCard("c", true);
  WinNMedia::PCICardState state(device);
  const size_t opened = capturetest::countLines("MATCHED");
  ASSERT_EQ(opened, 1u);
  bool changed = false;

  // Locked at the first poll: one change (0 -> 1), the client re-created.
  EXPECT_EQ(state.IsStateChanged(&changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(capturetest::countLines("IsStateChanged, locked: 0 -> 1 (initial chks)"), 1u);
  EXPECT_EQ(capturetest::countLines("IsStateChanged, locked: 0 -> 1 sym="), 1u);
  EXPECT_EQ(capturetest::countLines("MATCHED"), 2u);
  EXPECT_EQ(state.IsStateChanged(&changed), E_FAIL);
  EXPECT_FALSE(changed);

  // A failing status request changes nothing.
  vdev::setCardStatus("c", vdev::CardStatus{1080, false});
  vdev::setFault("IKsControl::KsProperty", E_ABORT);
  EXPECT_EQ(state.IsStateChanged(&changed), E_FAIL);
  // The card was unlocked during the failed request and is locked again before the next poll. Had
  // the failure been remembered as unlocked, that poll would report 0 -> 1 and return S_OK.
  vdev::setCardStatus("c", vdev::CardStatus{1080, true});
  EXPECT_EQ(state.IsStateChanged(&changed), E_FAIL);
  EXPECT_FALSE(changed);  // still locked, as before the failure

  vdev::setCardStatus("c", vdev::CardStatus{0, false});
  EXPECT_EQ(state.IsStateChanged(&changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(capturetest::countLines("IsStateChanged, locked: 1 -> 0 sym="), 1u);
  EXPECT_EQ(capturetest::countLines("(initial chks)"), 3u);  // counted up to three polls
}

TEST_F(CaptureCardTest, EarlyUnlockedPollsRecreateTheClient) {
  WinNMedia::MediaDeviceInfo device;
  device.symbolicLink = addCard("c", false);
  WinNMedia::PCICardState state(device);
  // Starts true, so the first poll must write false itself even though it returns E_FAIL.
  bool changed = true;
  for (int poll = 0; poll < 4; ++poll) {
    EXPECT_EQ(state.IsStateChanged(&changed), E_FAIL);
    EXPECT_FALSE(changed);
  }
  // The constructor's open and one re-creation for each of the first three
  // polls.
  EXPECT_EQ(capturetest::countLines("MATCHED"), 4u);
  vdev::setCardStatus("c", vdev::CardStatus{720, true});
  EXPECT_EQ(state.IsStateChanged(&changed), S_OK);
  EXPECT_TRUE(changed);
  // The fifth poll is past the three early re-creations, so this one comes from the lock change
  // itself: 4 + 1 = 5.
  EXPECT_EQ(capturetest::countLines("MATCHED"), 5u);
}
