#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "audio_enhancement/source/PcmFormat.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

namespace KZME {

// Current peak levels as (key, level) pairs.
using PeakMeterList = std::vector<std::pair<uint32_t, float>>;

// A receive chain (or file or stream preview) the playout thread pulls
// from; called with the render source's lock held.
class IAudioGetHandler {
 public:
  virtual ~IAudioGetHandler() = default;
  // Fills length bytes of the wanted format; false when it has nothing.
  virtual bool onGetData(const std::string& sourceId, float* buffer, uint32_t length, const PCMFormat& format) = 0;
  virtual bool onGetPeakMeters(PeakMeterList& meters) {
    (void)meters;
    return false;
  }
};

// Implemented by the service; called with the render source's lock held.
class IAudioRenderSourceCallback {
 public:
  virtual ~IAudioRenderSourceCallback() = default;
  virtual void onAudioSinkRequested(const std::string& sourceId, int32_t sourceKey) = 0;
  virtual void onAudioSinkReleased(const std::string& sourceId, int32_t sourceKey) = 0;
};

// Where the playout thread pulls the audio of a source key. Any thread.
class AudioRenderSource : public KZPLAT::NoCopy {
 public:
  virtual ~AudioRenderSource() = default;
  // An id without handler is served by the first handler; false with none.
  virtual bool getData(const std::string& sourceId, float* buffer, uint32_t length, const PCMFormat& format) = 0;
  virtual bool getPeakMeters(const std::string& sourceId, PeakMeterList& meters) = 0;
  // A known id keeps its handler. True.
  virtual bool registerHandler(const std::string& sourceId, IAudioGetHandler* handler) = 0;
  // Once it returns, the handler is not called any more. True.
  virtual bool unregisterHandler(const std::string& sourceId) = 0;
  virtual void setCallback(IAudioRenderSourceCallback* callback) = 0;
  virtual int32_t getSourceKey() = 0;
};

class AudioRenderSourceImp : public AudioRenderSource {
 public:
  explicit AudioRenderSourceImp(int32_t sourceKey) : _sourceKey(sourceKey) {}

  bool getData(const std::string& sourceId, float* buffer, uint32_t length, const PCMFormat& format) override;
  bool getPeakMeters(const std::string& sourceId, PeakMeterList& meters) override;
  bool registerHandler(const std::string& sourceId, IAudioGetHandler* handler) override;
  bool unregisterHandler(const std::string& sourceId) override;
  void setCallback(IAudioRenderSourceCallback* callback) override;
  int32_t getSourceKey() override { return _sourceKey; }

 private:
  KZPLAT::Mutex _lock;  // recursive; map, callback and counts
  IAudioRenderSourceCallback* _callback = nullptr;
  std::map<std::string, IAudioGetHandler*> _handlers;
  int32_t _pullCount = 0;
  int32_t _peakQueryCount = 0;
  const int32_t _sourceKey;
};

// The render source of the key in the registry of the selector (0 or 1);
// null for another selector. Any thread.
AudioRenderSource* getAudioRenderSource(int32_t selector, int32_t sourceKey);

// How long the sound pulled now waits in the output device before it is
// heard: the renderer reports it ahead of each buffer it fills, the receive
// chains read it in the pull that fills that buffer. 0 until a renderer
// reports (or after it stopped). Any thread.
void setRenderQueuedMs(uint32_t ms);
uint32_t renderQueuedMs();

}  // namespace KZME
