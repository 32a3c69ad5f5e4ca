#pragma once

// The aligned, counting allocator every buffer of an encoder context comes
// from. Used on the encoder's caller thread (creation and destruction).

#include <cstddef>
#include <cstdint>

namespace RivuCommon {

class CMemoryAlign {
 public:
  // `uiCacheLineSize` becomes the alignment when it is a non-zero multiple
  // of 16; otherwise blocks are 16-byte aligned.
  explicit CMemoryAlign(uint32_t uiCacheLineSize);
  virtual ~CMemoryAlign() = default;
  CMemoryAlign(const CMemoryAlign&) = delete;
  CMemoryAlign& operator=(const CMemoryAlign&) = delete;

  // A block of `uiSize` bytes at a multiple of the alignment; null when the
  // system has no memory. `pTag` names the field it fills, for the reader.
  void* AllocAligned(size_t uiSize, const char* pTag);
  void* AllocAlignedZero(size_t uiSize, const char* pTag);
  // Null is ignored.
  void FreeAligned(void* pBlock, const char* pTag);

  uint32_t GetAlignment() const { return m_uiAlignment; }
  // What the blocks still allocated cost, headers and alignment reserve
  // included: 0 once every block is freed.
  size_t GetMemoryUsage() const { return m_uiMemoryUsage; }

 private:
  void* Allocate(size_t uiSize, bool bZero);

  uint32_t m_uiAlignment;
  size_t m_uiMemoryUsage = 0;
};

}  // namespace RivuCommon
