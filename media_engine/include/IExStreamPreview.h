#pragma once

// The local previews of an external-stream client's video and audio. Created
// by createExStreamVideoPreview and createExStreamAudioPreview
// (ChainFactory.h) with the session id; the session holds them by shared
// ownership. Operations in their fixed slot order.

#include "media_engine/include/ChainParams.h"

namespace KZME {

class IPtsSource;

class IExStreamVideoPreview {
 public:
  virtual ~IExStreamVideoPreview() = default;
  virtual void start(const ExStreamVideoPreviewParam& param) = 0;
  virtual void stop() = 0;
  // The audio clock for lip sync (not owned), or null.
  virtual void setPtsSource(IPtsSource* source) = 0;
};

class IExStreamAudioPreview {
 public:
  virtual ~IExStreamAudioPreview() = default;
  virtual void start(const ExStreamAudioPreviewParam& param) = 0;
  virtual void stop() = 0;
  // The preview's audio clock (owned by the preview).
  virtual IPtsSource* getPtsSource() = 0;
};

}  // namespace KZME
