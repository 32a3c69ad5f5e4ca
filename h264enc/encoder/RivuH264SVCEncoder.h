#pragma once

// The encoder object behind ISVCEncoder: checks and translates the
// caller's parameter records, owns the encoder context and the log object.
// One caller thread per object.

#include <cstdint>
#include <memory>

#include "h264enc/encoder/RivuCodecApi.h"
#include "h264enc/wrapper/RivuEncoderLog.h"

namespace RivuEnc {

struct SRivuEncoderContext;

class CRivuH264SVCEncoder : public ISVCEncoder {
 public:
  CRivuH264SVCEncoder();
  ~CRivuH264SVCEncoder() override;
  CRivuH264SVCEncoder(const CRivuH264SVCEncoder&) = delete;
  CRivuH264SVCEncoder& operator=(const CRivuH264SVCEncoder&) = delete;

  int32_t Initialize(const SEncoderBaseParam* pParam) override;
  int32_t InitializeExt(const SEncoderExtParam* pParam) override;
  int32_t FillDefaultParams(SEncoderExtParam* pParam) override;
  int32_t Shutdown() override;
  // The frame driver, header output and forced IDR arrive with the frame
  // driver; until then they report an unknown reason (2).
  int32_t EncodeFrame(const SInputPicture* pSrcPic, SFrameOutputInfo* pInfo, int32_t iExtra) override;
  int32_t EncodeHeaders(SFrameOutputInfo* pInfo) override;
  int32_t ForceIntraFrame(bool bIDR, int32_t iLayerId) override;
  // Before initialisation only the log level, trace callback and trace
  // context options are accepted (4 for the others).
  int32_t SetOption(int32_t eOptionId, void* pOption) override;
  int32_t GetOption(int32_t eOptionId, void* pOption) override;

  // The initialisation shared by both records and by re-initialising
  // options: checks and settles `pParam`, then creates the context.
  int32_t InitializeInternal(SRivuSvcCodingParam* pParam);

  SRivuEncoderContext* Context() const { return m_pEncContext; }
  bool IsInitialized() const { return m_bInitialFlag; }

 private:
  template <class TRecord, class TTranscode>
  int32_t InitializeFromRecord(const TRecord* pRecord, const char* pCaller, TTranscode fnTranscode);
  void TraceParamInfo(const SRivuSvcCodingParam* pParam);

  SRivuEncoderContext* m_pEncContext = nullptr;
  std::unique_ptr<CRivuEncoderLog> m_pLog;
  bool m_bInitialFlag = false;
};

}  // namespace RivuEnc
