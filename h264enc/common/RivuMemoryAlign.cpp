#include "h264enc/common/RivuMemoryAlign.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace RivuCommon {

namespace {

// Before every block: its requested size, then the system pointer. Both
// are pointer-sized so that a 64-bit address survives the round trip.
constexpr size_t kHeaderBytes = sizeof(void*) + sizeof(size_t);

}  // namespace

CMemoryAlign::CMemoryAlign(uint32_t uiCacheLineSize)
    : m_uiAlignment(uiCacheLineSize != 0 && uiCacheLineSize % 16 == 0 ? uiCacheLineSize : 16) {}

void* CMemoryAlign::AllocAligned(size_t uiSize, const char*) { return Allocate(uiSize, false); }

void* CMemoryAlign::AllocAlignedZero(size_t uiSize, const char*) { return Allocate(uiSize, true); }

void* CMemoryAlign::Allocate(size_t uiSize, bool bZero) {
  const size_t uiReserve = kHeaderBytes + m_uiAlignment - 1;
  if (uiSize > SIZE_MAX - uiReserve) return nullptr;
  // Zeroed by the system: a large block comes as fresh pages that are zero
  // already, where writing every byte of an encoder's buffers (18 MB at
  // 1280x720) made each picture size switch wait for it.
  void* pSystem = bZero ? calloc(1, uiSize + uiReserve) : malloc(uiSize + uiReserve);
  if (pSystem == nullptr) return nullptr;
  const uintptr_t uiFirst = reinterpret_cast<uintptr_t>(pSystem) + kHeaderBytes;
  const uintptr_t uiBlock = (uiFirst + m_uiAlignment - 1) & ~static_cast<uintptr_t>(m_uiAlignment - 1);
  uint8_t* pBlock = reinterpret_cast<uint8_t*>(uiBlock);
  memcpy(pBlock - kHeaderBytes, &uiSize, sizeof uiSize);
  memcpy(pBlock - sizeof(void*), &pSystem, sizeof pSystem);
  m_uiMemoryUsage += uiSize + uiReserve;
  return pBlock;
}

void CMemoryAlign::FreeAligned(void* pBlock, const char*) {
  if (pBlock == nullptr) return;
  uint8_t* pBytes = static_cast<uint8_t*>(pBlock);
  size_t uiSize = 0;
  void* pSystem = nullptr;
  memcpy(&uiSize, pBytes - kHeaderBytes, sizeof uiSize);
  memcpy(&pSystem, pBytes - sizeof(void*), sizeof pSystem);
  m_uiMemoryUsage -= uiSize + kHeaderBytes + m_uiAlignment - 1;
  free(pSystem);
}

}  // namespace RivuCommon
