#pragma once

// Properties of the virtual cameras and capture cards of the device registry
// (compat::vdev): their interface links, the formats they offer, their
// quirks and a card's signal status. The registry keeps kind, id and name;
// this table keeps the rest under its own lock and forgets it at
// compat::vdev::reset(). Any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "compat/src/VirtualDevices.h"

namespace compat {
namespace vdev {

// One format a camera offers natively; `subtype` is the first 32 bits of the
// subtype (compat/src/CameraPattern.h). Delivered at rateNum / rateDen
// pictures per second of the platform clock.
// How a DirectShow capability carries its format: a VIDEOINFOHEADER, a
// VIDEOINFOHEADER2, or a VIDEOINFOHEADER block cut short (a faulty driver).
enum class FormatBlock { kVideoInfo, kVideoInfo2, kShortVideoInfo };

struct CameraType {
  uint32_t subtype = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t rateNum = 30;
  uint32_t rateDen = 1;
  // DirectShow only: the capability's format block, its biBitCount (0: the
  // format's own) and rows top-down (a negative biHeight). A rate of 0
  // gives an AvgTimePerFrame of 0.
  FormatBlock block = FormatBlock::kVideoInfo;
  uint16_t bitCount = 0;
  bool topDown = false;
};

// DirectShow physical pin types of a crossbar's inputs (below 4096 video).
constexpr uint32_t kPhysConnVideoComposite = 3;
constexpr uint32_t kPhysConnVideoSVideo = 4;
constexpr uint32_t kPhysConnVideoSerialDigital = 17;
constexpr uint32_t kPhysConnAudioLine = 4098;

struct CameraSetup {
  // The device interface link (symbolic link, DirectShow "DevicePath").
  std::wstring symbolicLink;
  // A second interface at the same link followed by "\global", as the
  // capture cards marked "zanlor" expose.
  bool globalInterface = false;
  std::vector<CameraType> types;
  // Buffers without the two-dimensional interface.
  bool no2DBuffer = false;
  // Media types without a default stride.
  bool noDefaultStride = false;
  // Packed formats delivered bottom-up, with a negative default stride.
  bool negativeStride = false;
  // Reads of picture `failReadsFrom` (counted from 0 per reader or run) and
  // later ones fail with `readFailure`; negative: never. Media Foundation
  // answers each such read with the failure. A DirectShow capture filter
  // stops its stream there instead, as a driver error does: it reports
  // EC_ERRORABORT with the failure to its graph once (graphEvents) and
  // delivers nothing more until stopped.
  int64_t failReadsFrom = -1;
  HRESULT readFailure = E_FAIL;
  // From picture `silentFrom` on (counted from 0 per reader or run) the
  // camera delivers nothing and reports nothing, as a stalled driver does;
  // negative: never.
  int64_t silentFrom = -1;
  // Sample times (100 ns units) of the first pictures, in order: a time may
  // repeat, go back or start at 0 whatever the rate. Pictures past the list
  // go on from its last time at the format's rate. A picture is also due on
  // the platform clock at its time after the first picture's, so pictures
  // with one time arrive together. Without a list, Media Foundation sample
  // times are the platform clock's (QPC) time of the first picture plus the
  // format's rate, as a capture source stamps them.
  std::vector<int64_t> sampleTimes;
  // DirectShow only: an upstream crossbar whose inputs have these physical
  // types (none: no crossbar), and inputs it cannot route to its output.
  std::vector<uint32_t> crossbarInputs;
  std::vector<uint32_t> unroutableInputs;
  // Burnt into every picture besides the counter (compat/src/CameraPattern.h):
  // the participant's name as text, and the time the picture was drawn.
  std::string label;
  bool stampTime = false;
};

// A capture card's video decoder status.
struct CardStatus {
  uint32_t lines = 0;
  bool locked = false;
};

// The sample time (100 ns units) of picture `index` at rateNum / rateDen
// pictures per second (a rateNum of 0: 30), following `setup.sampleTimes`.
int64_t pictureTime(const CameraSetup& setup, uint32_t rateNum, uint32_t rateDen, uint64_t index);
// When picture `index` is due, in ms after the first picture: its time less
// the first picture's, never below 0.
uint64_t pictureDueMs(const CameraSetup& setup, uint32_t rateNum, uint32_t rateDen, uint64_t index);

// Adds the device to the registry (kind kCamera or kCaptureCard) with its
// properties: false when the registry already has it. `plugged` announces it
// to the registry's observers as an arrival.
bool addCamera(const Device& device, const CameraSetup& setup, bool plugged = false);
// The properties of a camera or card; false when it has none.
bool cameraSetup(DeviceKind kind, const std::string& id, CameraSetup* out);
// Replaces the properties (the link stays); false when it has none.
bool setCameraSetup(DeviceKind kind, const std::string& id, const CameraSetup& setup);
// A capture card's status; false for an unknown card.
bool setCardStatus(const std::string& id, const CardStatus& status);
bool cardStatus(const std::string& id, CardStatus* out);
// The crossbar input routed to the output of a camera or card; -1 when none
// has been routed (or it has no crossbar).
void setCrossbarRoute(DeviceKind kind, const std::string& id, int input);
int crossbarRoute(DeviceKind kind, const std::string& id);

// An event a DirectShow capture filter raised to its graph: the event code
// (EC_ERRORABORT, compat/src/DShowGraph.h) and its first parameter.
struct GraphEvent {
  long code = 0;
  int64_t param1 = 0;
};
// Raised by the capture filters; kept per camera or card until reset(),
// in order (at most 64, the oldest go).
void raiseGraphEvent(DeviceKind kind, const std::string& id, const GraphEvent& event);
std::vector<GraphEvent> graphEvents(DeviceKind kind, const std::string& id);

// One device interface of a camera or card present in the registry.
struct CameraInterface {
  DeviceKind kind;
  std::string id;
  std::string name;   // UTF-8
  std::wstring link;  // the interface link
};
// Every interface, cameras and cards in the order they were added (a card's
// "\global" interface right after its plain one).
std::vector<CameraInterface> cameraInterfaces();
// The camera or card with an interface whose link equals `link` ignoring
// case; false when none is present.
bool findCameraByLink(const std::wstring& link, CameraInterface* device, CameraSetup* setup);

// Capture streams of a camera running now (a Media Foundation reader's
// worker or a DirectShow filter's streaming thread), by the setup's link:
// what tells a test that a camera still captures. Each such thread holds a
// CameraStreamMark while it runs.
size_t cameraStreamCount(const std::wstring& link);
class CameraStreamMark {
 public:
  explicit CameraStreamMark(std::wstring link);
  ~CameraStreamMark();
  CameraStreamMark(const CameraStreamMark&) = delete;
  CameraStreamMark& operator=(const CameraStreamMark&) = delete;

 private:
  const std::wstring _link;
};

// Interface links in the shape the system gives them.
// A USB camera: \\?\usb#vid_VVVV&pid_PPPP&mi_00#<instance>#{...}\global.
std::wstring usbCameraLink(uint16_t vendor, uint16_t product, const std::string& instance);
// A software (root-enumerated) camera: \\?\root#camera#<instance>#{...}\global.
std::wstring softwareCameraLink(const std::string& instance);
// A capture card whose driver marks its paths "zanlor":
// \\?\pci#ven_1cd7&dev_0010#zanlor_<instance>#{...} (its "\global"
// interface adds that suffix).
std::wstring zanlorCardLink(const std::string& instance);

}  // namespace vdev
}  // namespace compat
