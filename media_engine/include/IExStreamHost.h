#pragma once

// The relay hosts of the external stream service: one video and one audio
// host per client connection receive the client's RTP and hand the media to
// the receivers inside the library. Created by createExStreamVideoHost and
// createExStreamAudioHost (ChainFactory.h); the session holds them by shared
// ownership. Operations in their fixed slot order.

#include <cstdint>

#include "media_engine/include/ChainParams.h"

namespace KZME {

struct ExStreamVideoHostParam;
class IAudioPutHandler;
class IVideoPutHandler;

class IExStreamVideoHostCallback {
 public:
  virtual ~IExStreamVideoHostCallback() = default;
  // The streams the client must now produce.
  virtual void onStreamListChanged(const ExStreamVideoHostParam& param) = 0;
};

class IExStreamVideoHost {
 public:
  virtual ~IExStreamVideoHost() = default;
  virtual void setCallback(IExStreamVideoHostCallback* callback) = 0;
  virtual void start(const ExStreamVideoHostParam& param) = 0;
  virtual void update(const ExStreamVideoHostParam& param) = 0;
  virtual void stop() = 0;
  // Called by the receivers (the cloud encoder, the video preview).
  virtual void requestStream(IVideoPutHandler* receiver, const ExStreamVideoRequest& request) = 0;
  virtual void releaseStream(IVideoPutHandler* receiver) = 0;
  virtual void requestIDR(IVideoPutHandler* receiver) = 0;
  virtual void setClientMaxStreamCount(int32_t count) = 0;
};

class IExStreamAudioHostCallback {
 public:
  virtual ~IExStreamAudioHostCallback() = default;
};

class IExStreamAudioHost {
 public:
  virtual ~IExStreamAudioHost() = default;
  virtual void setCallback(IExStreamAudioHostCallback* callback) = 0;
  virtual void start(const BasicParam& param) = 0;
  virtual void update(const BasicParam& param) = 0;
  virtual void stop() = 0;
  // Null removes the preview or the sender.
  virtual void updatePreview(IAudioPutHandler* preview) = 0;
  virtual void updateSender(IAudioPutHandler* sender) = 0;
};

}  // namespace KZME
