#pragma once

// The two small interfaces of the external stream server: what a session
// calls on its server, and what the server reports to the service facade.

#include <cstdint>

#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

// What a session calls on its server. Called on the server's
// "ExstreamManager" queue thread.
class IExStreamVideoSessionCallbacks {
 public:
  virtual ~IExStreamVideoSessionCallbacks() = default;
  // The session's display name changed.
  virtual void onSessionChanged(uint32_t sessionId) = 0;
  // The session's stream starts: the previously active stream is stopped
  // before this returns.
  virtual void onStreamStarted(uint32_t sessionId) = 0;
  virtual void onStreamStopped(uint32_t sessionId) = 0;
  // The session cannot go on (error -1: a framing or message fault). The
  // session touches none of its state after this call.
  virtual void onSessionError(uint32_t sessionId, int32_t error) = 0;
  // The first of the host's views, for the local preview; false without one.
  virtual bool getPreviewSurface(void** view) = 0;
};

// The server's reports to the service provider. From the "ExstreamManager"
// queue thread, except the video notifications that a local preview causes,
// which come from the preview's thread.
class IExStreamVideoManagerCallbacks {
 public:
  virtual ~IExStreamVideoManagerCallbacks() = default;
  virtual void onExStreamStateChanged(const ExStreamState& state) = 0;
  virtual void onExStreamVideoReceived(const ExStreamVideoInfo& info) = 0;
  virtual void onExStreamVideoRemoved(const ExStreamVideoInfo& info) = 0;
};

// The host application's view object behind a handle of ExStreamUIResource
// as the session uses it: before a local preview starts on a view, the view
// is cleared (three zero arguments). The host's object; never owned here.
class IExStreamView {
 public:
  virtual ~IExStreamView() = default;
  virtual void clear(int32_t a, int32_t b, int32_t c) = 0;
};

}  // namespace KZSERVICE
