#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/WorkQueue.h"

namespace KZWM {

// A step's own settings; each step owns one (or none) and deletes it with itself.
class ProcessorParameter {
 public:
  virtual ~ProcessorParameter() = default;
};

// A processing step of the asynchronous watermark pipeline: it takes frames
// in through putData and hands its results to its downstream steps, in the
// order they were added. The frame is a one-channel cv::Mat (8-bit, 32-bit
// integer or 32-bit float) whose header travels by value; the pixels are
// shared, not copied. The downstream list (steps not owned) may be changed
// from any thread. The declaration order is the slot order: keep it.
class Processor {
 public:
  explicit Processor(std::string name);
  virtual ~Processor();
  Processor(const Processor&) = delete;
  Processor& operator=(const Processor&) = delete;

  // Data input; the base ignores it.
  virtual void putData(const cv::Mat& m, int stride, int width, int height, const std::string& fromName);
  // putData on every downstream with the given name, under the list's lock.
  virtual void deliverDataAs(const std::string& name, const cv::Mat& m, int stride, int width, int height);
  // The same with this step's own name.
  virtual void deliverData(const cv::Mat& m, int stride, int width, int height);
  // Appends unless already present.
  virtual void addDownstream(Processor* downstream);
  // Removes the first match.
  virtual void removeDownstream(Processor* downstream);

  const std::string& name() const { return _name; }

 private:
  const std::string _name;
  KZPLAT::Mutex _lock;
  std::vector<Processor*> _downstream;
};

// A step that works on a queue thread of its own, named after the step:
// putData only posts the frame; onProcessData runs on that thread, one frame
// at a time, in the order posted. Frames posted while the step is not
// started are dropped. A subclass must call stop() in its own destructor:
// a frame that reached the queue thread during the base destructor would
// otherwise call into a half-destroyed object.
class ThreadedProcessor : public Processor {
 public:
  // Owns `parameter` (may be null). priority: the queue's level, 1 normal.
  ThreadedProcessor(const std::string& name, ProcessorParameter* parameter, bool realtime, int priority);
  // Stops the step, deletes the parameter record, then the queue.
  ~ThreadedProcessor() override;

  // Posts the frame and returns; dropped at once when not started.
  void putData(const cv::Mat& m, int stride, int width, int height, const std::string& fromName) override;
  // Start and stop are for one controlling thread, never the step's own.
  virtual void start();
  // Frames still queued are dropped; the one under way is waited for.
  virtual void stop();
  virtual bool isStarted() const;

 protected:
  // On the queue thread, once started / before stopping.
  virtual void onStart();
  virtual void onStop();
  virtual void onProcessData(const cv::Mat& m, int stride, int width, int height, const std::string& fromName) = 0;

  ProcessorParameter* parameter() const { return _parameter; }

 private:
  void handleData(const cv::Mat& m, int stride, int width, int height, const std::string& fromName);
  void didStart();
  void willStop();

  std::unique_ptr<KZPLAT::WorkQueue> _queue;
  ProcessorParameter* _parameter;
  std::atomic<bool> _started{false};
  const bool _realtime;
  const int _priority;
};

}  // namespace KZWM
