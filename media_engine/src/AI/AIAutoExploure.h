#pragma once

// The motion chain's exposure object. It is told the motion state after
// every motion result but analyses no picture and never changes the
// exposure: the chain reports the neutral exposure itself. Its lines mark
// its life in the log.
//
// Threads: setCallback on the service thread, setMotion on the motion
// stage's queue; the rest on the owner's thread.

#include <atomic>
#include <memory>
#include <string>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/AI/AIMotionDetectionProcessorParam.h"

namespace KZAI {

class AIAutoExploureProcessorCallback;

class AIAutoExploure : public KZPLAT::NoCopy {
 public:
  // Logs "autoexp::construct".
  AIAutoExploure(std::unique_ptr<KZME::AIAutoExploureProcessorParam> param, std::string name);
  // Logs "autoexp::destruct".
  virtual ~AIAutoExploure();

  // Takes no frame: answers false.
  virtual bool putData(const std::shared_ptr<KZPLAT::Sample>& frame, const std::string& fromName);
  // Log "autoexp::start" and "autoexp::stop"; nothing runs.
  virtual void start();
  virtual void stop();

  // Not owned; may be null.
  void setCallback(AIAutoExploureProcessorCallback* callback) { _callback = callback; }
  void setMotion(bool motion) { _motion = motion; }

  const std::string& getName() const { return _name; }
  AIAutoExploureProcessorCallback* getCallback() const { return _callback.load(); }
  bool getMotion() const { return _motion.load(); }

 private:
  std::unique_ptr<KZME::AIAutoExploureProcessorParam> _param;
  const std::string _name;
  std::atomic<AIAutoExploureProcessorCallback*> _callback{nullptr};
  std::atomic<bool> _motion{false};
};

}  // namespace KZAI
