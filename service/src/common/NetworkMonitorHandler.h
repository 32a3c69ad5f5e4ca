#pragma once

namespace KZSERVICE {

// A subscriber of the network monitor's judgement of the local network. The
// monitor calls it on its own queue "netmonitor" whenever the judgement
// changes; a handler hands the news over to its own thread.
class NetworkMonitorHandler {
 public:
  virtual ~NetworkMonitorHandler() = default;
  virtual void onLocalNetworkStatusChanged(bool poor) = 0;
};

}  // namespace KZSERVICE
