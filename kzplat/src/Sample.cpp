#include "kzplat/src/Sample.h"

#include <cstring>

namespace KZPLAT {

Sample::Sample(uint32_t size, uint32_t paramSize, uint32_t offsetSize) {
  const uint64_t capacity = uint64_t(size) + paramSize + offsetSize + sizeof(_checkByte);
  KZPLAT_ASSERT(capacity <= kMaxCapacity);
  if (capacity <= kMaxCapacity) _data.reset(new (std::nothrow) uint8_t[capacity]);
  KZPLAT_ASSERT(_data != nullptr);
  if (!_data) {
    // Left without buffer: every size reads 0 and every write is refused.
    _state = kStateReady;
    return;
  }
  _capacity = uint32_t(capacity);
  _paramSize = paramSize;
  _offsetSize = offsetSize;
  recycle();
  _state = kStateReady;
}

Sample::~Sample() {
  destroyParam();
  if (_data) {
    KZPLAT_ASSERT(memcmp(_data.get() + _usedSize + _paramSize + _offsetSize, &_checkByte, sizeof(_checkByte)) == 0);
  }
  _data.reset();
  _state = kStateDestroyed;
  _capacity = 0;
  _usedSize = 0;
  _offsetSize = 0;
}

void Sample::writeCheckWord() {
  if (_data) memcpy(_data.get() + _paramSize + _offsetSize + _usedSize, &_checkByte, sizeof(_checkByte));
}

bool Sample::isCheckWordIntact() const {
  return !_data || memcmp(_data.get() + _paramSize + _offsetSize + _usedSize, &_checkByte, sizeof(_checkByte)) == 0;
}

void Sample::destroyParam() {
  if (_param) {
    BaseSampleParam* param = _param;
    _param = nullptr;
    param->~BaseSampleParam();
  }
}

bool Sample::setUsedSize(uint32_t size) {
  KZPLAT_ASSERT(size <= getSize());
  if (size > getSize() || !_data) return false;
  _usedSize = size;
  writeCheckWord();
  return true;
}

bool Sample::writeData(uint32_t offset, const void* src, uint32_t length) {
  const uint32_t room = getSize();
  // 64-bit sum: offset + length must not wrap past the bound.
  const bool fits = length > 0 && length <= room && offset < room && uint64_t(offset) + length <= room;
  KZPLAT_ASSERT(fits);
  if (!fits || !src) return false;
  uint8_t* dst = getData() + offset;
  if (length == 1) {
    *dst = *static_cast<const uint8_t*>(src);
  } else {
    memmove(dst, src, length);
  }
  if (offset + length > _usedSize) setUsedSize(offset + length);
  return true;
}

bool Sample::prependData(const void* src, uint32_t length) {
  if (!_data || length > _offsetSize) return false;
  // The check word stays where it is: used bytes grow by what the payload
  // start moves back.
  _offsetSize -= length;
  _usedSize += length;
  if (src && length > 0) memmove(getData(), src, length);
  return true;
}

bool Sample::trimFront(uint32_t length) {
  if (!_data || length > _usedSize) return false;
  _offsetSize += length;
  _usedSize -= length;
  return true;
}

bool Sample::reset(uint32_t paramSize, uint32_t offsetSize) {
  const bool fits = _data && uint64_t(paramSize) + offsetSize + sizeof(_checkByte) <= _capacity;
  KZPLAT_ASSERT(fits);
  if (!fits) return false;
  destroyParam();
  _state = kStateReady;
  _paramSize = paramSize;
  _offsetSize = offsetSize;
  _usedSize = 0;
  // Written here too, so the check word always sits behind the used bytes of
  // the current layout, whatever the new user does next.
  writeCheckWord();
  return true;
}

void Sample::recycle() {
  _state = kStateRecycled;
  _usedSize = 0;
  writeCheckWord();
}

}  // namespace KZPLAT
