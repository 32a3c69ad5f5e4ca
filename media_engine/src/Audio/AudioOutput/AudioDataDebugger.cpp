/*
 * Builds a file path once and then moves between modes that each hold their own resource: a loaded
 * buffer, an open file or nothing. Every switch ends in setModeSync, which under the mutex frees
 * what the old mode held before it acquires anything for the new one. The destructor makes a last
 * switch to off, so neither file nor buffer outlives the object.
 */
#include "media_engine/src/Audio/AudioOutput/AudioDataDebugger.h"

#include <limits>
#include <new>

#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MESharedThreads.h"

namespace KZAF {

namespace {

// Looks at the characters alone: "C:\a.pcm" counts as absolute, "C:a.pcm" does not.
bool isAbsoluteDebugName(const std::string& name) {
  return (!name.empty() && name[0] == '/') || (name.size() >= 3 && name[1] == ':' && name[2] == '\\');
}

}  // namespace

AudioDataDebugger::AudioDataDebugger(std::string fileName, uint32_t id) {
  if (isAbsoluteDebugName(fileName)) {
    _path = fileName;
  } else {
    _path = KZME::EngineConfig::getInstance().getMediaDebugFolder();
    if (_path.size() > 1 && _path.back() != '/' && _path.back() != '\\') _path += '/';
    _path += fileName;
  }
  if (id != 0) _path += "." + std::to_string(id);
}

AudioDataDebugger::~AudioDataDebugger() { postSetMode(kModeOff); }

void AudioDataDebugger::postSetMode(AudioDebugMode mode) {
  KZPLAT_POST_AND_WAIT(KZME::MESharedThreads::getInstance().getSharedQueue(), false, this,
                       &AudioDataDebugger::setModeSync, mode);
  // A refused post (the shared queue stopped) must not leave the switch
  // undone; after a run it is a no-op.
  setModeSync(mode);
}

// The caller holds _mutex.
void AudioDataDebugger::release() {
  if (_file != nullptr) {
    fclose(_file);
    _file = nullptr;
  }
  _data.reset();
  _size = 0;
  _position = 0;
}

void AudioDataDebugger::setModeSync(AudioDebugMode mode) {
  KZPLAT::AutoLock lock(&_mutex);
  if (mode == _mode) return;
  // Playback and record share _path, so a recording is closed, and thereby flushed, before it is
  // opened for reading.
  release();
  if (mode == kModePlayback) {
    if (FILE* f = fopen(_path.c_str(), "rb")) {
      long length = -1;
      if (fseek(f, 0, SEEK_END) == 0) length = ftell(f);
      if (length > 0 && length <= std::numeric_limits<int32_t>::max() && fseek(f, 0, SEEK_SET) == 0) {
        _data.reset(new (std::nothrow) uint8_t[static_cast<size_t>(length)]);
        if (_data) {
          size_t total = 0;
          while (total < static_cast<size_t>(length)) {
            const size_t got = fread(_data.get() + total, 1, static_cast<size_t>(length) - total, f);
            if (got == 0) break;
            total += got;
          }
          // A short read keeps what arrived: 600 bytes out of an expected 1000 give a size of 600.
          _size = static_cast<int32_t>(total);
        }
      }
      fclose(f);
    }
  } else if (mode == kModeRecord) {
    _file = fopen(_path.c_str(), "wb");
  }
  // Set even when the open failed, so asking for the same mode again does nothing; switching to
  // off first makes it try again.
  _mode = mode;
}

AudioDataDebugger::AudioDebugMode AudioDataDebugger::mode() {
  KZPLAT::AutoLock lock(&_mutex);
  return _mode;
}

int32_t AudioDataDebugger::loadedSize() {
  KZPLAT::AutoLock lock(&_mutex);
  return _size;
}

bool AudioDataDebugger::isFileOpen() {
  KZPLAT::AutoLock lock(&_mutex);
  return _file != nullptr;
}

}  // namespace KZAF
