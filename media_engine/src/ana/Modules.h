#pragma once
// The playout modules of an audio process: one interface per playout
// operation, each filling or shortening the process's PCM buffer and
// labelling what it adds with a segment type. Every module keeps a pointer
// to its audio process and runs on that process's getData thread only.

#include <cstdint>

#include "kzplat/src/NoCopy.h"

namespace ANA {

class AudioProcess;

class IModule : public KZPLAT::NoCopy {
 public:
  virtual ~IModule() = default;
};

class IConcealmentModule : public IModule {
 public:
  // samples: the controller's concealment length.
  virtual bool process(int32_t samples) = 0;
};

class IExpandModule : public IModule {
 public:
  virtual bool process() = 0;
  virtual bool merge() = 0;
};

class IStretchModule : public IModule {
 public:
  // mode 1 rate-limits by the buffered time; mode 0 stretches every time.
  virtual bool doStretch(int32_t mode) = 0;
};

class ICompressModule : public IModule {
 public:
  virtual bool doCompress() = 0;
  virtual bool setRate(double rate) = 0;
  virtual bool setAutoRate(bool on) = 0;
};

class IDataDropperModule : public IModule {
 public:
  // dropped: samples dropped (half the popped payload bytes).
  virtual bool doDrop(int32_t limitMs, int32_t& dropped) = 0;
};

class ITransitionModule : public IModule {
 public:
  virtual bool putCacheDataBack() = 0;
  virtual bool onTransition(int32_t from, int32_t to) = 0;
};

class ICNGModule : public IModule {
 public:
  virtual bool process() = 0;
  virtual bool leave() = 0;
};

// Appends one frame of silence labelled comfort noise; the background-noise
// model it carries is not used by its output.
class CNGModule : public ICNGModule {
 public:
  explicit CNGModule(AudioProcess& process) : _process(process) {}
  bool process() override;
  bool leave() override { return true; }

 private:
  AudioProcess& _process;
};

}  // namespace ANA
