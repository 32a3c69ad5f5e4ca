#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/NoCopy.h"

namespace KZPLAT {

// Base of every parameter object placed in a Sample's parameter area.
class BaseSampleParam {
 public:
  virtual ~BaseSampleParam() = default;
};

// One heap buffer carrying a piece of media data:
//
//   [parameter area][headroom][payload ... used | check word | unused payload]
//
// The parameter area holds at most one BaseSampleParam-derived object; the
// headroom lets a protocol layer put a header in front of the payload without
// copying; the check word right behind the used bytes catches overruns.
// A Sample has no lock: any thread may use it, one owner writes at a time.
class Sample : public NoCopy {
 public:
  static constexpr uint32_t _checkByte = 0x0BADBADBu;
  // Largest buffer a Sample may own (payload + parameter area + headroom + 4).
  static constexpr uint64_t kMaxCapacity = 133693444u;

  enum State { kStateDestroyed = 0, kStateRecycled = 1, kStateReady = 2 };

  // Buffer of size + paramSize + offsetSize + 4 bytes, ready with nothing
  // used and no parameter object. A capacity above kMaxCapacity, or a failed
  // allocation, is a programming error: it is reported and leaves a sample
  // without buffer (getSize() 0, getData() null) that refuses every write.
  Sample(uint32_t size, uint32_t paramSize, uint32_t offsetSize);
  virtual ~Sample();

  // Payload capacity: capacity - parameter area - headroom - 4.
  uint32_t getSize() const {
    const uint64_t overhead = uint64_t(_paramSize) + _offsetSize + sizeof(_checkByte);
    return _capacity >= overhead ? uint32_t(_capacity - overhead) : 0;
  }
  // First payload byte (behind the headroom); null for a sample without buffer.
  uint8_t* getData() const { return _data ? _data.get() + _paramSize + _offsetSize : nullptr; }
  uint32_t getUsedSize() const { return _usedSize; }
  uint32_t getOffsetSize() const { return _offsetSize; }
  uint32_t getParamSize() const { return _paramSize; }
  uint32_t getCapacity() const { return _capacity; }
  int getState() const { return _state; }

  // The parameter object placed with emplaceParam, or null when there is none.
  BaseSampleParam* getParam() const { return _param; }
  // The parameter object as the type the allocator placed there.
  template <class T>
  T* getParam() const {
    return static_cast<T*>(_param);
  }
  // Constructs a T in the parameter area, destroying any object already
  // there. Refused (null, reported) when T does not fit the area.
  template <class T, class... Args>
  T* emplaceParam(Args&&... args) {
    static_assert(std::is_base_of<BaseSampleParam, T>::value, "parameter objects derive from BaseSampleParam");
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "parameter area is only new-aligned");
    KZPLAT_ASSERT(_data && sizeof(T) <= _paramSize);
    if (!_data || sizeof(T) > _paramSize) return nullptr;
    destroyParam();
    T* param = ::new (static_cast<void*>(_data.get())) T(std::forward<Args>(args)...);
    _param = param;
    return param;
  }

  // Sets the used payload size and writes the check word right behind it.
  // Refused (false, reported) when size > getSize().
  bool setUsedSize(uint32_t size);
  // Copies length bytes to payload position offset; grows the used size to
  // offset + length when that is larger. Refused (false, reported) unless
  // 0 < length and offset + length <= getSize().
  bool writeData(uint32_t offset, const void* src, uint32_t length);
  // Appends behind the used bytes.
  bool writeData(const void* src, uint32_t length) { return writeData(_usedSize, src, length); }

  // Moves the payload start length bytes back into the headroom, so the used
  // bytes grow at the front; copies src there unless it is null (the caller
  // then writes the header in place). False when the headroom is too small.
  bool prependData(const void* src, uint32_t length);
  // Gives the first length used bytes back to the headroom (a consumed header).
  // False when fewer bytes are used.
  bool trimFront(uint32_t length);

  // Re-lays the buffer for a new user: destroys the parameter object, sets the
  // two area sizes, no used bytes, check word behind them, state ready.
  // Refused (false, reported) when the areas leave no room for the check word.
  bool reset(uint32_t paramSize, uint32_t offsetSize);
  // Marks the sample recycled: nothing used, check word rewritten. The
  // parameter object stays until the next reset. Used by the pool.
  void recycle();
  // True when the check word behind the used bytes is untouched.
  bool isCheckWordIntact() const;

 private:
  void writeCheckWord();
  void destroyParam();

  int32_t _state = kStateDestroyed;
  uint32_t _capacity = 0;
  uint32_t _usedSize = 0;
  uint32_t _offsetSize = 0;
  std::unique_ptr<uint8_t[]> _data;
  uint32_t _paramSize = 0;
  BaseSampleParam* _param = nullptr;  // lives inside _data
};

}  // namespace KZPLAT
