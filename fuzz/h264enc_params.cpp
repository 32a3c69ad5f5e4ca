// Caller parameter records of any content through the wrapper's create,
// up to three encoded pictures of 16x16 to 64x64 (odd sizes included) with
// up to eight control commands between them (bitrates, frame rates, IDR
// requests and temporal layer records of any content), and close: translation, validation, the context set-up, the frame driver and
// the release. No undefined behaviour, no leak, a created handle always
// closes, and no frame is reported beyond the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "h264enc/wrapper/LumoEncoder.h"

namespace {

void DiscardLog(int32_t, const char*, ...) {}

// Reads the next byte of the tail, 0 past its end.
struct FuzzTail {
  const uint8_t* pData;
  size_t uiSize;
  size_t uiPos;
  uint8_t next() { return uiPos < uiSize ? pData[uiPos++] : 0; }
  int32_t nextInt() {
    uint32_t uiValue = 0;
    for (int32_t i = 0; i < 4; ++i) uiValue = (uiValue << 8) | next();
    return static_cast<int32_t>(uiValue);
  }
  // Frame rates around the interesting ones: negative, 0, fractions, large.
  double nextRate() { return (static_cast<int32_t>(next()) - 32) / 2.0; }
};

// Between frames: up to `*pBudget` control commands from the tail.
void FuzzControls(void* pHandle, FuzzTail* pTail, int32_t* pBudget) {
  int32_t iCount = pTail->next() % 4;
  for (; iCount > 0 && *pBudget > 0; --iCount, --*pBudget) {
    const int32_t iCommand = pTail->next() % 6;
    int32_t aRates[3];
    double aFrameRates[3];
    LumoTemporalLayerCommand sLayers{};
    void* pArgument = nullptr;
    switch (iCommand) {
      case 2:
        for (int32_t& iRate : aRates) iRate = pTail->nextInt();
        pArgument = aRates;
        break;
      case 3:
        for (double& dRate : aFrameRates) dRate = pTail->nextRate();
        pArgument = aFrameRates;
        break;
      case 4:
        sLayers.iLayerCount = static_cast<int8_t>(pTail->next());
        for (int32_t& iRate : sLayers.iBitrates) iRate = pTail->nextInt();
        for (double& dRate : sLayers.dFrameRates) dRate = pTail->nextRate();
        pArgument = &sLayers;
        break;
      default:
        break;
    }
    if (lumo_encoder_control(pHandle, iCommand, pArgument) != 0) abort();
  }
}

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
    FuzzTail sCommands{pTail, uiTail, 5};
    int32_t iBudget = 8;
    for (int32_t f = 0; f < iFrames; ++f) {
      FuzzControls(pHandle, &sCommands, &iBudget);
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
    FuzzControls(pHandle, &sCommands, &iBudget);
  }
  lumo_encoder_close(&pHandle);
  if (pHandle != nullptr) abort();
  return 0;
}
