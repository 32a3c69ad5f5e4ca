// Caller parameter records of any content through the wrapper's create and
// close: translation, validation and the whole context set-up and release.
// No undefined behaviour, no leak, and a created handle always closes.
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
  lumo_encoder_close(&pHandle);
  if (pHandle != nullptr) abort();
  return 0;
}
