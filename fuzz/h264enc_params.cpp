// Caller parameter records of any content through the wrapper's create,
// up to three encoded pictures of 16x16 to 64x64 (odd sizes included) and
// close: translation, validation, the context set-up, the frame driver and
// the release. No undefined behaviour, no leak, a created handle always
// closes, and no frame is reported beyond the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "h264enc/wrapper/LumoEncoder.h"

namespace {

void DiscardLog(int32_t, const char*, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t uiSize) {
  LumoEncoderParams sParams;
  memset(&sParams, 0, sizeof sParams);
  memcpy(&sParams, pData, uiSize < sizeof sParams ? uiSize : sizeof sParams);
  // Keep the picture within what a fuzzing run can allocate quickly; the
  // size checks themselves are exercised by values up to 4095.
  sParams.uiWidth &= 0x0FFF;
  sParams.uiHeight &= 0x0FFF;
  const bool bWithLog = uiSize > sizeof sParams && (pData[sizeof sParams] & 1) != 0;
  void* pHandle = nullptr;
  const int32_t iResult = lumo_encoder_create(&pHandle, &sParams, bWithLog ? &DiscardLog : nullptr);
  if ((iResult == 0) != (pHandle != nullptr)) abort();
  if (sParams.uiLayerCount == 0) abort();
  if (pHandle != nullptr && sParams.uiWidth <= 64 && sParams.uiHeight <= 64) {
    // The picture and frame count come from the bytes after the log flag;
    // the encoder's own size stays small so that coding stays quick.
    const uint8_t* pTail = uiSize > sizeof sParams + 1 ? pData + sizeof sParams + 1 : nullptr;
    const size_t uiTail = pTail != nullptr ? uiSize - sizeof sParams - 1 : 0;
    const int32_t iFrames = uiTail > 0 ? pTail[0] % 4 : 0;
    const int32_t iWidth = 16 + (uiTail > 1 ? pTail[1] % 49 : 0);
    const int32_t iHeight = 16 + (uiTail > 2 ? pTail[2] % 49 : 0);
    const int32_t iCapacity = uiTail > 3 ? pTail[3] * 64 : 0;
    static uint8_t aPicture[64 * 64 * 2];
    static uint8_t aOutput[256 * 64 + 8];
    for (size_t i = 0; i < sizeof aPicture; ++i) aPicture[i] = static_cast<uint8_t>(i * 31 + (uiTail > 4 ? pTail[4] : 0));
    for (int32_t f = 0; f < iFrames; ++f) {
      LumoPicture sPic{};
      sPic.iWidth = iWidth;
      sPic.iHeight = iHeight;
      sPic.iLumaStride = iWidth;
      sPic.pY = aPicture;
      sPic.pU = aPicture + iWidth * iHeight;
      sPic.pV = sPic.pU + ((iWidth + 1) / 2) * ((iHeight + 1) / 2);
      int32_t iLength = -1;
      LumoFrameInfo sInfo{};
      const int32_t iRoom = iCapacity < static_cast<int32_t>(sizeof aOutput) ? iCapacity : static_cast<int32_t>(sizeof aOutput);
      lumo_encoder_encode(pHandle, &sPic, aOutput, &iLength, &sInfo, iRoom);
      if (iLength < 0 || iLength > iRoom) abort();
    }
  }
  lumo_encoder_close(&pHandle);
  if (pHandle != nullptr) abort();
  return 0;
}
