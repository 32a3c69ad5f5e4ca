#pragma once

namespace KZSERVICE {

// A subscriber of the network monitor's judgement of the local network
// (each media session's video monitor). The monitor keeps subscribers for
// the start and stop of its measurement; as it measures nothing, it never
// calls them. A handler that is ever called must hand the news over to its
// own thread.
class NetworkMonitorHandler {
 public:
  virtual ~NetworkMonitorHandler() = default;
  virtual void onLocalNetworkStatusChanged(bool poor) = 0;
};

}  // namespace KZSERVICE
