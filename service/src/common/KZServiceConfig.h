#pragma once

// The service's start-up configuration, filled by the SDK object and copied
// into the provider for its whole life.

#include <cstdint>
#include <string>

namespace Gandar {
class GanControlInterface;
}

namespace KZSERVICE {

struct KZServiceConfig {
  std::string logFilePath;
  int32_t logLevel = 3;
  // The device type: it selects capture, logging and engine behaviour.
  int32_t sysType = 0;
  std::string machineType;
  // "stresstest" (exactly) switches the engine's stress-test mode on.
  std::string deviceModel = "UNKNOWN";
  std::string osVersion = "UNKNOWN";
  std::string swVersion = "UNKNOWN";
  std::string hwVersion = "UNKNOWN";
  std::string mediaDebugPath;
  uint32_t mediaDebugMask = 0;
  std::string recordPath;
  std::string sdkPath;
  // Starts the network monitor at construction (never for device type 12).
  bool enableNetworkMonitor = true;
  bool disableLog = false;
  // Capture mode of the camera sink; 0 chooses by sysType.
  int32_t videoCaptureMode = 0;
  // An existing signalling controller for the conference manager (not
  // owned); null lets the conference manager make its own.
  Gandar::GanControlInterface* signalController = nullptr;
  int32_t logFileSize = 10000000;
  int32_t logFileCount = 4;
  bool noLogFile = false;
  std::string productLine = "UNKNOWN";
  // The platform's pooled queues and the log id prefix.
  bool useNewThreadPool = false;
};

}  // namespace KZSERVICE
