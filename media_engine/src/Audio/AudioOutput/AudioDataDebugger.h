#pragma once

// A small file holder for audio debugging, switched between modes: playback
// loads a whole PCM file into memory, record keeps a file open for writing
// (created or emptied), off holds nothing. Only the file system and memory
// change: no stage reads the loaded bytes or writes into the open file.
//
// All members are guarded by the debugger's mutex, so any thread may call;
// the owners switch modes on the engine's shared queue ("MESharedThread")
// through postSetMode, which waits until the switch is done.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

namespace KZAF {

class AudioDataDebugger : public KZPLAT::NoCopy {
 public:
  enum AudioDebugMode : int32_t { kModeOff = 0, kModePlayback = 1, kModeRecord = 2 };

  // A name beginning with "/" or with a drive and ":\" is used as it is;
  // any other comes after the engine's media debug folder, joined with "/".
  // A non-zero id is appended as "." and its decimal value.
  AudioDataDebugger(std::string fileName, uint32_t id);
  // Switches to off on the shared queue (waited for), closing and freeing.
  ~AudioDataDebugger();

  // Changes the mode; a mode equal to the current one does nothing. A file
  // that cannot be opened leaves the new mode without data or file, silently.
  void setModeSync(AudioDebugMode mode);
  // Runs setModeSync as the task "&AudioDataDebugger::setModeSync" on the
  // engine's shared queue and waits for it (at once when that queue refuses
  // it; on that queue's own thread it runs inline). Any thread.
  void postSetMode(AudioDebugMode mode);

  const std::string& path() const { return _path; }
  AudioDebugMode mode();
  // Bytes loaded in playback mode; whether a record file is open.
  int32_t loadedSize();
  bool isFileOpen();

 private:
  void release();

  KZPLAT::Mutex _mutex;
  AudioDebugMode _mode = kModeOff;
  std::string _path;
  FILE* _file = nullptr;
  std::unique_ptr<uint8_t[]> _data;
  int32_t _size = 0;
  int32_t _position = 0;
};

}  // namespace KZAF
