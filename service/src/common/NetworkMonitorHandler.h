#pragma once

namespace KZSERVICE {

// A subscriber of the network monitor's judgement of the local network
// (each media session's video monitor). The monitor keeps subscribers for
// the start and stop of its measurement; as it measures nothing, nothing
// calls them yet. A call comes on the notifying thread, never after the
// handler's unregistration has returned; the handler must hand the news over
// to its own thread and must not notify from inside the call.
class NetworkMonitorHandler {
 public:
  virtual ~NetworkMonitorHandler() = default;
  virtual void onLocalNetworkStatusChanged(bool poor) = 0;
};

}  // namespace KZSERVICE
