#pragma once

// The video half of the device layer: cameras and capture cards in three
// capture slots, screen capture, the renderers for the host's windows and
// the capture request tables that route frames to the media engine.
// Operations marked posted run on the manager's dispatcher thread and return
// at once; waits block until that task has run; the rest run on the caller's
// thread.

#include <map>
#include <string>
#include <vector>

#include "compat/src/WinUser.h"
#include "winnmedia/src/MediaDeviceInfo.h"
#include "winnmedia/src/ScreenCapture.h"

namespace WinNMedia {

class D3D9Renderer;
class INativeMediaCallbacksNative;

class VideoManager {
 public:
  explicit VideoManager(INativeMediaCallbacksNative* host);
  ~VideoManager();
  VideoManager(const VideoManager&) = delete;
  VideoManager& operator=(const VideoManager&) = delete;

  // The five preview windows; always 0.
  int Init(HWND window1, HWND window2, HWND window3, HWND window4, HWND window5, bool createDxvaPool);
  void GetCameraList(std::vector<MediaDeviceInfo>& devices);           // waits
  void ChooseCamera(int slotId, const std::wstring& devicePath);       // posted
  int CreateRenderer(const std::vector<HWND>& windows);                // always 0
  int GetRenderers(std::map<HWND, D3D9Renderer*>& renderers);          // always 0
  void AddVideoCapRequest(const std::string& sourceId, bool isContent, int width, int height,
                          int frameRate);                              // posted
  void RemoveVideoCapRequest(const std::string& sourceId, bool isContent);  // posted
  void StartCamera(int slotId);                                        // posted
  void StopCamera(int slotId);                                         // waits
  void StartScreenCapture();
  void StopScreenCapture();
  // False without a screen capture.
  bool GetMonitorList(std::vector<MonitorListEntry>& monitors);
  void SelectCaptureMonitor(const std::string& deviceName);
};

}  // namespace WinNMedia
