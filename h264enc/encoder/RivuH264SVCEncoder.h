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
struct SRivuSvcCodingParam;
struct SEncPicture;

// The long-term reference count, the automatic reference count (-1) for
// the usage and GOP, the marking period and the temporal layer count that
// the GOP gives; loop-filter offsets clamped to -6..6.
void SettleReferenceSettings(SRivuSvcCodingParam* pParam);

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

  // Slot after the interface's: the frame without the argument checks.
  virtual int32_t EncodeFrameInternal(const SInputPicture* pSrcPic, SFrameOutputInfo* pInfo, int32_t iExtra);

  // The parameter-set ID strategy option: valid values 0, 1, 2, 3 and 6;
  // no change between two different strategies when either lists. An
  // accepted change goes through the parameter adjustment.
  int32_t SetParameterSetIdStrategy(int32_t iStrategy);

  SRivuEncoderContext* Context() const { return m_pEncContext; }
  // Test access: spatial layer iDid's reconstruction of the last coded
  // picture (padded planes), or null.
  const SEncPicture* LastReconstructionForTest(int32_t iDid) const;
  // Test seam: the driver's result of the next frame is replaced by this
  // value when non-zero (once).
  void InjectDriverResultForTest(int32_t iResult) { m_iInjectedResult = iResult; }
  bool IsInitialized() const { return m_bInitialFlag; }

 private:
  template <class TRecord, class TTranscode>
  int32_t InitializeFromRecord(const TRecord* pRecord, const char* pCaller, TTranscode fnTranscode);
  void TraceParamInfo(const SRivuSvcCodingParam* pParam);
  void UpdateStatistics(const SFrameOutputInfo* pInfo, int64_t iElapsedMs);
  void LogStatistics(int64_t iTimeStamp, int32_t iTopLayer);

  // Options that change the coding parameters through the parameter
  // adjustment; a failed re-creation leaves the encoder not initialised.
  int32_t AdjustParameters(SRivuSvcCodingParam* pNewParam);

  SRivuEncoderContext* m_pEncContext = nullptr;
  int32_t m_iCspInternal = videoFormatI420;
  std::unique_ptr<CRivuEncoderLog> m_pLog;
  bool m_bInitialFlag = false;
  int32_t m_iInjectedResult = 0;
};

}  // namespace RivuEnc
