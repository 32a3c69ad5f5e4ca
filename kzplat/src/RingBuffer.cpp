/*
 * Copies bytes into and out of a fixed block as a queue, splitting a copy in two where it crosses
 * the end of the block. The byte counts, not the positions, decide whether a request fits, since
 * equal positions can mean empty or full.
 */
#include "kzplat/src/RingBuffer.h"

#include <cstring>

namespace KZPLAT {

RingBuffer::RingBuffer(uint32_t capacity, const std::string& name)
    : _storage(new uint8_t[capacity]),
      _capacity(capacity),
      _name(name),
      _readPos(nullptr),
      _writePos(nullptr),
      _storedBytes(0),
      _freeBytes(0) {
  // Sets the positions and the free count; with the initial 0 free, every non-empty write would be
  // refused.
  reset();
}

RingBuffer::~RingBuffer() = default;

void RingBuffer::reset() {
  AutoLock lock(&_mutex);
  if (_capacity > 0) std::memset(_storage.get(), 0, _capacity);
  _readPos = _storage.get();
  _writePos = _storage.get();
  _storedBytes = 0;
  _freeBytes = _capacity;
}

int RingBuffer::write(const void* data, uint32_t length) {
  AutoLock lock(&_mutex);
  if (_freeBytes < length) return 2;
  if (length == 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint8_t* const end = _storage.get() + _capacity;
  const uint32_t room = static_cast<uint32_t>(end - _writePos);
  // When the write position is behind the read position, the free bytes are contiguous, so the
  // length check above suffices.
  if (_writePos < _readPos || room >= length) {
    std::memcpy(_writePos, in, length);
    _writePos += length;
  } else {
    // With capacity 8, position 6 and length 5, 2 bytes go here, 3 to the start, and the position
    // becomes 3.
    std::memcpy(_writePos, in, room);
    std::memcpy(_storage.get(), in + room, length - room);
    _writePos = _storage.get() + (length - room);
  }
  _storedBytes += length;
  _freeBytes -= length;
  return 0;
}

int RingBuffer::read(void* out, uint32_t length) {
  AutoLock lock(&_mutex);
  if (_storedBytes < length) return 1;
  if (length == 0) return 0;
  uint8_t* dest = static_cast<uint8_t*>(out);
  uint8_t* const end = _storage.get() + _capacity;
  const uint32_t room = static_cast<uint32_t>(end - _readPos);
  if (_readPos < _writePos || room >= length) {
    if (dest != nullptr) std::memcpy(dest, _readPos, length);
    // May land exactly on the end; the next non-empty read then has room 0 and continues from the
    // start.
    _readPos += length;
  } else {
    if (dest != nullptr) {
      std::memcpy(dest, _readPos, room);
      std::memcpy(dest + room, _storage.get(), length - room);
    }
    _readPos = _storage.get() + (length - room);
  }
  _storedBytes -= length;
  _freeBytes += length;
  return 0;
}

uint32_t RingBuffer::getStoredBytes() {
  AutoLock lock(&_mutex);
  return _storedBytes;
}

}  // namespace KZPLAT
