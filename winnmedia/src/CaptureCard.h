#pragma once

// Capture cards: recognising their device paths, the kernel-streaming
// client that reads a card's video decoder status through its DirectShow
// filter, and the per-card poll that turns the status into lock changes.

#include <memory>
#include <string>
#include <vector>

#include "compat/src/DShowDevices.h"
#include "winnmedia/src/MediaDeviceInfo.h"

namespace WinNMedia {

// Each test lower-cases the path first.
// A PCI capture board, or a device whose driver marks its paths "zanlor".
bool IsCaptureCardPath(const std::wstring& path);
// A "zanlor" device on its DVI input.
bool IsZanlorDviPath(const std::wstring& path);
// One of the two USB capture adapters (kUsbCaptureAdapterIds).
bool IsUsbCaptureAdapterPath(const std::wstring& path);
extern const wchar_t* const kUsbCaptureAdapterIds[2];

// Equal ignoring case, or equal (and not empty) before their first "#{", so
// that two interfaces of one device match.
bool DevicePathsMatch(const std::wstring& a, const std::wstring& b);

// One video input device found by the moniker enumeration.
struct VideoInputDeviceEntry {
  compat::ComPtr<IMoniker> moniker;
  std::wstring devicePath;  // as read
};
// The video input devices, without the "zanlor" interfaces that are not the
// "\global" one. Logs each path it keeps until one enumeration in the process
// has run to its end. Any thread with COM started.
HRESULT GetVideoCapDevMonikerList(std::vector<VideoInputDeviceEntry>* devices);
// Test only: the enumeration logs its paths again.
void ResetVideoCapDevListLogForTest();

// Opens a capture device's filter by device path and reads its video
// decoder status. No lock: one thread at a time.
class KsClient {
 public:
  HRESULT Open(const std::wstring& devicePath);
  // Binds the first video input device whose path matches the stored one;
  // VFW_E_NOT_FOUND when none does.
  HRESULT Create();
  // E_FAIL without a bound device.
  HRESULT GetVideoDecoderStatus(int* locked, int* numberOfLines);

 private:
  compat::ComPtr<IKsControl> _ksControl;
  std::wstring _devicePath;  // lower-cased
};

// One watched capture card. Polled by the device-change listener under its
// card lock, on its own thread.
class PCICardState {
 public:
  explicit PCICardState(const MediaDeviceInfo& device);

  // S_OK when the lock state changed since the last poll (the first poll
  // compares with unlocked); E_FAIL when it did not or the status could not
  // be read (nothing changes then).
  HRESULT IsStateChanged(bool* changed);

  const std::wstring& devicePath() const { return _devicePath; }
  // The signal-locked value the last successful poll read (0 before one).
  int locked() const { return _previousLocked; }

 private:
  KsClient _client;
  int _initialChecks = 0;
  int _previousLocked = 0;
  std::wstring _devicePath;
};

}  // namespace WinNMedia
