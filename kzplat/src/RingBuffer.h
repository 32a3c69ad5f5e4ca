#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

namespace KZPLAT {

// Fixed-capacity byte ring shared by one writing and one reading thread.
// Every operation holds the buffer's mutex for its whole duration, so all
// methods may be called from any thread.
class RingBuffer : public NoCopy {
 public:
  // `name` only tells buffers apart.
  RingBuffer(uint32_t capacity, const std::string& name);
  virtual ~RingBuffer();

  // Empties the buffer and zeroes its storage.
  void reset();
  // Stores `length` bytes: 0 when stored, 2 when fewer than `length` bytes
  // are free (nothing is stored then).
  int write(const void* data, uint32_t length);
  // Takes `length` bytes out, into `out` unless it is null (then they are
  // discarded): 0 when read, 1 when fewer than `length` bytes are stored
  // (nothing is taken then).
  int read(void* out, uint32_t length);
  // Number of bytes stored.
  uint32_t getStoredBytes();

  const std::string& getName() const { return _name; }

 private:
  Mutex _mutex;
  std::unique_ptr<uint8_t[]> _storage;
  uint32_t _capacity;
  std::string _name;
  uint8_t* _readPos;
  uint8_t* _writePos;
  uint32_t _storedBytes;
  uint32_t _freeBytes;
};

}  // namespace KZPLAT
