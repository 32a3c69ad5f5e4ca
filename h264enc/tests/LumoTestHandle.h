#pragma once

// A wrapper handle as the video send chain holds one: made from a
// parameter record through the entry points and closed with the object.
// Encode codes one packed I420 picture into the handle's output buffer
// (four bytes per luma sample, room for any frame of the size).

#include <cstdint>
#include <vector>

#include "h264enc/encoder/RivuH264SVCEncoder.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"

namespace h264enc_test {

// One layer on one thread, as the video send chain asks for camera video
// (usage 1) or screen content (usage 4); a bitrate above 51 selects the
// bitrate mode.
inline LumoEncoderParams OneLayerWrapperParams(int32_t iWidth, int32_t iHeight, int32_t iUsage, int32_t iBitrate,
                                               double dFps, int32_t iIntraPeriod) {
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  sParams.iUsageMode = iUsage;
  sParams.uiWidth = static_cast<uint16_t>(iWidth);
  sParams.uiHeight = static_cast<uint16_t>(iHeight);
  sParams.iBitrates[0] = iBitrate;
  sParams.dFrameRates[0] = dFps;
  sParams.iIntraPeriod = iIntraPeriod;
  return sParams;
}

class LumoTestHandle {
 public:
  explicit LumoTestHandle(LumoEncoderParams sParams) : m_iWidth(sParams.uiWidth), m_iHeight(sParams.uiHeight) {
    m_iCreate = m_pOps->pfCreate(&m_pHandle, &sParams, nullptr);
    m_vOutput.assign(static_cast<size_t>(m_iWidth) * m_iHeight * 4, 0);
  }
  ~LumoTestHandle() {
    if (m_pHandle != nullptr) m_pOps->pfClose(&m_pHandle);
  }
  LumoTestHandle(const LumoTestHandle&) = delete;
  LumoTestHandle& operator=(const LumoTestHandle&) = delete;

  bool ok() const { return m_iCreate == 0 && m_pHandle != nullptr; }
  SLumoEncoderContext* wrapper() const { return static_cast<SLumoEncoderContext*>(m_pHandle); }
  RivuEnc::CRivuH264SVCEncoder* encoder() const {
    return static_cast<RivuEnc::CRivuH264SVCEncoder*>(wrapper()->pEncoder.get());
  }
  int32_t Control(int32_t iCommand, void* pArgument) { return m_pOps->pfControl(m_pHandle, iCommand, pArgument); }
  // Codes the picture; the frame's length (0 or less: nothing coded), its
  // bytes at output().
  int32_t Encode(uint8_t* pI420) {
    LumoPicture sPic{};
    sPic.iWidth = m_iWidth;
    sPic.iHeight = m_iHeight;
    sPic.iLumaStride = m_iWidth;
    sPic.pY = pI420;
    sPic.pU = pI420 + m_iWidth * m_iHeight;
    sPic.pV = sPic.pU + m_iWidth * m_iHeight / 4;
    int32_t iLength = -1;
    LumoFrameInfo sInfo{};
    m_pOps->pfEncode(m_pHandle, &sPic, m_vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(m_vOutput.size()));
    return iLength;
  }
  const uint8_t* output() const { return m_vOutput.data(); }

 private:
  const LumoEncoderOps* m_pOps = lumo_encoder_ops();
  void* m_pHandle = nullptr;
  int32_t m_iCreate = -1;
  int32_t m_iWidth;
  int32_t m_iHeight;
  std::vector<uint8_t> m_vOutput;
};

}  // namespace h264enc_test
