/*
 * Exercises the aligned allocator by itself and then through picture creation, which takes its
 * memory from the same allocator object. Blocks are checked for alignment, zero filling and how
 * many resident pages they cost; pictures for strides, plane offsets and initial fields. The usage
 * counter ties the tests together: it has to be back at zero once the blocks or pictures of an
 * allocator are released, so a leaked side array shows up there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "h264enc/common/RivuMemoryAlign.h"
#include "h264enc/encoder/RivuPicture.h"

using namespace RivuEnc;
using RivuCommon::CMemoryAlign;

namespace {

TEST(MemoryAlign, AlignsCountsAndReturnsToZero) {
  // Requests of 16, 64 and 128 are reported unchanged, while 0 and 24 both come back as 16.
  const struct {
    uint32_t uiRequested;
    uint32_t uiAlignment;
  } kCases[] = {{24, 16}, {0, 16}, {16, 16}, {64, 64}, {128, 128}};
  for (const auto& kCase : kCases) {
    CMemoryAlign cMa(kCase.uiRequested);
    EXPECT_EQ(cMa.GetAlignment(), kCase.uiAlignment);
    std::vector<void*> vBlocks;
    // Size 0 still has to give a non-null, aligned pointer that can be freed later.
    for (size_t uiSize : {1u, 7u, 64u, 1000u, 0u}) {
      uint8_t* pBlock = static_cast<uint8_t*>(cMa.AllocAlignedZero(uiSize, "test"));
      ASSERT_NE(pBlock, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pBlock) % kCase.uiAlignment, 0u);
      for (size_t i = 0; i < uiSize; ++i) ASSERT_EQ(pBlock[i], 0);
      vBlocks.push_back(pBlock);
    }
    // The requested sizes add up to 1 + 7 + 64 + 1000 + 0 = 1072, so a strictly larger count shows
    // that the overhead of the blocks is included.
    EXPECT_GT(cMa.GetMemoryUsage(), 1072u);
    // Freed in another order than allocated: every block finds its own
    // system pointer (ASan reports a wrong one).
    for (size_t i : {1u, 0u, 3u, 2u, 4u}) cMa.FreeAligned(vBlocks[i], "test");
    cMa.FreeAligned(nullptr, "test");
    EXPECT_EQ(cMa.GetMemoryUsage(), 0u);
  }
  CMemoryAlign cMa(16);
  // Adding even the 16 bytes of alignment to this size would wrap size_t round to 7, so the
  // request must be refused before a tiny block is handed out, and nothing may be counted.
  EXPECT_EQ(cMa.AllocAligned(SIZE_MAX - 8, "huge"), nullptr);
  EXPECT_EQ(cMa.GetMemoryUsage(), 0u);
}

// What the process holds in memory now, in bytes.
size_t ResidentBytes() {
  // The first two fields of statm are the total and the resident size, both in pages. Zero is
  // returned on failure, which the caller rejects.
  FILE* pFile = fopen("/proc/self/statm", "r");
  if (pFile == nullptr) return 0;
  unsigned long uiTotal = 0, uiResident = 0;
  const int iRead = fscanf(pFile, "%lu %lu", &uiTotal, &uiResident);
  fclose(pFile);
  return iRead == 2 ? uiResident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(MemoryAlign, LargeZeroedBlockLeavesItsPagesToTheSystem) {
  // An encoder's buffers at 1280x720 come to 18 MB: writing every byte of
  // them made each new encoder (a picture size switch) wait for it, where
  // fresh pages from the system are zero already.
  constexpr size_t kBytes = 64u << 20;
  CMemoryAlign cMa(16);
  const size_t uiBefore = ResidentBytes();
  ASSERT_GT(uiBefore, 0u);
  uint8_t* pBlock = static_cast<uint8_t*>(cMa.AllocAlignedZero(kBytes, "test"));
  ASSERT_NE(pBlock, nullptr);
  // Measured before the loop below reads the block, so that only the allocator's own page use
  // counts.
  const size_t uiAfter = ResidentBytes();
  EXPECT_LT(uiAfter, uiBefore + kBytes / 2) << "the block's pages were written";
  // A step just under 4096 lands in every 4 KB page at a shifting offset. It ends at 67108828,
  // hence the separate check of the last byte.
  for (size_t i = 0; i < kBytes; i += 4093) ASSERT_EQ(pBlock[i], 0) << i;
  EXPECT_EQ(pBlock[kBytes - 1], 0);
  cMa.FreeAligned(pBlock, "test");
  EXPECT_EQ(cMa.GetMemoryUsage(), 0u);
}

struct LayoutCase {
  int32_t iWidth, iHeight;
  int32_t iLumaStride, iChromaStride, iPaddedHeight, iMbs;
};

TEST(Picture, LayoutAndZeroFilledCreation) {
  // For 1366x768 the width rounds up to 1376 (86 macroblocks) and two 32-sample borders make 1440;
  // the 48 macroblock rows give 768 + 64 = 832 lines and 86 * 48 = 4128 macroblocks.
  const LayoutCase kCases[] = {
      {176, 144, 256, 128, 208, 99},
      {1920, 1080, 1984, 992, 1152, 8160},
      {1366, 768, 1440, 720, 832, 4128},
  };
  for (const LayoutCase& kCase : kCases) {
    SCOPED_TRACE(kCase.iWidth);
    CMemoryAlign cMa(16);
    SEncPicture* pPic = CreatePicture(&cMa, kCase.iWidth, kCase.iHeight, true, 775);
    ASSERT_NE(pPic, nullptr);
    // At 176x144 this is 208 * 256 = 53248 luma bytes plus two chroma planes of 104 * 128 = 13312,
    // together 79872.
    const int64_t iBytes = static_cast<int64_t>(kCase.iPaddedHeight) * kCase.iLumaStride +
                           2 * static_cast<int64_t>(kCase.iPaddedHeight / 2) * kCase.iChromaStride;
    EXPECT_EQ(PictureLayout(kCase.iWidth, kCase.iHeight).iBufferBytes, iBytes);
    EXPECT_EQ(pPic->iStrides[0], kCase.iLumaStride);
    EXPECT_EQ(pPic->iStrides[1], kCase.iChromaStride);
    EXPECT_EQ(pPic->iStrides[2], kCase.iChromaStride);
    EXPECT_EQ(pPic->pPlanes[0] - pPic->pBuffer, 32 * kCase.iLumaStride + 32);
    const int64_t iChromaStart = static_cast<int64_t>(kCase.iPaddedHeight) * kCase.iLumaStride;
    EXPECT_EQ(pPic->pPlanes[1] - pPic->pBuffer, iChromaStart + 16 * kCase.iChromaStride + 16);
    EXPECT_EQ(pPic->pPlanes[2] - pPic->pPlanes[1], static_cast<int64_t>(kCase.iPaddedHeight / 2) * kCase.iChromaStride);
    EXPECT_EQ(pPic->iFrameNum, -1);
    EXPECT_EQ(pPic->iLongTermPicNum, -1);
    EXPECT_EQ(pPic->iMarkFrameNum, -1);
    EXPECT_NE(pPic->pScreenBlockFeatureStorage, nullptr);
    // Every byte, border included, starts at zero; the last macroblock's
    // side information exists.
    for (int64_t i = 0; i < iBytes; i += 97) ASSERT_EQ(pPic->pBuffer[i], 0);
    EXPECT_EQ(pPic->pBuffer[iBytes - 1], 0);
    EXPECT_EQ(pPic->uiRefMbType[kCase.iMbs - 1], 0u);
    EXPECT_EQ(pPic->sMvList[kCase.iMbs - 1].iMvY, 0);
    DestroyPicture(&cMa, &pPic);
    EXPECT_EQ(pPic, nullptr);
    EXPECT_EQ(cMa.GetMemoryUsage(), 0u);
  }
  CMemoryAlign cMa(16);
  SEncPicture* pPlain = CreatePicture(&cMa, 16, 16, false, 0);
  ASSERT_NE(pPlain, nullptr);
  EXPECT_EQ(pPlain->uiRefMbType, nullptr);
  EXPECT_EQ(pPlain->pScreenBlockFeatureStorage, nullptr);
  DestroyPicture(&cMa, &pPlain);
  // The call above has already set the pointer to null.
  DestroyPicture(&cMa, &pPlain);  // null picture: ignored
  EXPECT_EQ(cMa.GetMemoryUsage(), 0u);
}

}  // namespace
