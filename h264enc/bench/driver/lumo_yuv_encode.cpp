// Encodes a raw I420 file through the wrapper's entry points, one thread,
// as the video send chain would, and reports the encoder's CPU time per
// frame, the achieved bitrate, the skipped frames and the largest frame.
// The compare script runs it.
//
//   lumo_yuv_encode <input.yuv> <width> <height> <fps> <qp|bitrate> <output.264> [frames] [cabac] [intra]
//
// A value of 0..51 codes at that fixed QP; above 51 it is a target in bit/s
// for the wrapper's rate control. With "cabac" the stream is High profile
// with CABAC, else CAVLC. `intra` is the intra period in frames (0: only
// the first picture is an IDR).
// Environment: LUMO_FRAME_LOG=<file> writes "input-index bytes nal-type"
// per input frame (0 bytes: skipped); LUMO_RC_TRACE=<file> writes the
// encoder's rate-control lines (target, QP, bits, buffer, skip decision);
// LUMO_USAGE=<mode> sets the wrapper's quality mode (1 camera, the default;
// 4 screen content); LUMO_KEY_AT=<i,j,...> asks for a key frame (control
// command 0, as a receiver's request arrives) before coding those input
// frames; LUMO_LAYER_RATES=<r0,r1,...> codes that many temporal layers
// (up to 3) at those rates in bit/s (their sum is the target, each layer
// doubling the frame rate of the one below, the top one at <fps>), as the
// send chain's layered stream does.

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "h264enc/encoder/RivuCodecApi.h"
#include "h264enc/wrapper/LumoEncoder.h"
#include "h264enc/wrapper/LumoEncoderContext.h"
#include "h264enc/wrapper/RivuEncoderLog.h"

namespace {

// Keeps the rate-control lines of the encoder's log.
void RateTraceOutput(void* pContext, int32_t /*iLevel*/, const char* pText) {
  static const char* const kKeep[] = {"[Rc]", "Final iLumaQp", "iMaxTh", "VBV", "RcUpdate"};
  for (const char* pKey : kKeep) {
    if (std::strstr(pText, pKey) != nullptr) {
      std::fprintf(static_cast<FILE*>(pContext), "%s\n", pText);
      return;
    }
  }
}

double ThreadCpuSeconds() {
  timespec sNow{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &sNow);
  return static_cast<double>(sNow.tv_sec) + static_cast<double>(sNow.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s input.yuv width height fps qp|bitrate output.264 [frames] [cabac] [intra]\n",
                 argv[0]);
    return 2;
  }
  const int32_t iWidth = std::atoi(argv[2]);
  const int32_t iHeight = std::atoi(argv[3]);
  const double dFps = std::atof(argv[4]);
  const int32_t iQpOrRate = std::atoi(argv[5]);
  const long lMaxFrames = argc > 7 ? std::atol(argv[7]) : -1;
  const bool bCabac = argc > 8 && std::string(argv[8]) == "cabac";
  const int32_t iIntraPeriod = argc > 9 ? std::atoi(argv[9]) : 0;
  if (iWidth < 16 || iHeight < 16 || iWidth > 4096 || iHeight > 2304 || (iWidth & 1) || (iHeight & 1) ||
      dFps <= 0 || iQpOrRate < 0 || iIntraPeriod < 0) {
    std::fprintf(stderr, "bad size, rate, QP or intra period\n");
    return 2;
  }
  FILE* pIn = std::fopen(argv[1], "rb");
  FILE* pOut = std::fopen(argv[6], "wb");
  if (pIn == nullptr || pOut == nullptr) {
    std::fprintf(stderr, "cannot open the input or the output\n");
    return 1;
  }
  LumoEncoderParams sParams{};
  sParams.uiLayerCount = 1;
  sParams.uiThreadCount = 1;
  const char* pUsage = std::getenv("LUMO_USAGE");
  sParams.iUsageMode = pUsage != nullptr ? std::atoi(pUsage) : 1;
  sParams.uiWidth = static_cast<uint16_t>(iWidth);
  sParams.uiHeight = static_cast<uint16_t>(iHeight);
  sParams.iBitrates[0] = iQpOrRate;  // 0..51: fixed QP
  sParams.dFrameRates[0] = dFps;
  if (const char* pRates = std::getenv("LUMO_LAYER_RATES")) {
    int32_t iLayers = 0;
    for (const char* p = pRates; *p != '\0' && iLayers < 3;) {
      char* pEnd = nullptr;
      const long lRate = std::strtol(p, &pEnd, 10);
      if (pEnd == p || lRate <= 51) break;
      sParams.iBitrates[iLayers++] = static_cast<int32_t>(lRate);
      p = *pEnd == ',' ? pEnd + 1 : pEnd;
    }
    if (iLayers == 0) {
      std::fprintf(stderr, "bad LUMO_LAYER_RATES\n");
      return 2;
    }
    sParams.uiLayerCount = static_cast<uint8_t>(iLayers);
    for (int32_t i = 0; i < iLayers; ++i) sParams.dFrameRates[i] = dFps / (1 << (iLayers - 1 - i));
  }
  sParams.iIntraPeriod = iIntraPeriod;
  sParams.uiCabac = bCabac ? 1 : 0;
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  void* pHandle = nullptr;
  if (pOps->pfCreate(&pHandle, &sParams, nullptr) != 0) {
    std::fprintf(stderr, "encoder creation failed\n");
    return 1;
  }
  const char* pFrameLogPath = std::getenv("LUMO_FRAME_LOG");
  FILE* pFrameLog = pFrameLogPath != nullptr ? std::fopen(pFrameLogPath, "w") : nullptr;
  const char* pTracePath = std::getenv("LUMO_RC_TRACE");
  FILE* pTrace = pTracePath != nullptr ? std::fopen(pTracePath, "w") : nullptr;
  if (pTrace != nullptr) {
    RivuEnc::ISVCEncoder* pEncoder = static_cast<SLumoEncoderContext*>(pHandle)->pEncoder.get();
    int32_t iLevel = RivuEnc::RIVU_LOG_LEVEL_DEBUG;
    void* pContext = pTrace;
    RivuEnc::PRivuTraceOutput pfOutput = &RateTraceOutput;
    pEncoder->SetOption(RivuEnc::ENCODER_OPTION_TRACE_CONTEXT, &pContext);
    pEncoder->SetOption(RivuEnc::ENCODER_OPTION_TRACE_CALLBACK, &pfOutput);
    pEncoder->SetOption(RivuEnc::ENCODER_OPTION_LOG_LEVEL, &iLevel);
  }
  std::vector<long> vKeyAt;
  if (const char* pKeyAt = std::getenv("LUMO_KEY_AT")) {
    for (const char* p = pKeyAt; *p != '\0';) {
      char* pEnd = nullptr;
      const long lAt = std::strtol(p, &pEnd, 10);
      if (pEnd == p) break;
      vKeyAt.push_back(lAt);
      p = *pEnd == ',' ? pEnd + 1 : pEnd;
    }
  }
  const size_t uiFrameBytes = static_cast<size_t>(iWidth) * iHeight * 3 / 2;
  std::vector<uint8_t> vFrame(uiFrameBytes);
  std::vector<uint8_t> vOutput(uiFrameBytes * 2);
  long lFrames = 0;
  long lSkipped = 0;
  int64_t iLargest = 0;
  int64_t iTotalBytes = 0;
  double dCpu = 0;
  while ((lMaxFrames < 0 || lFrames < lMaxFrames) && std::fread(vFrame.data(), 1, uiFrameBytes, pIn) == uiFrameBytes) {
    LumoPicture sPic{iWidth, iHeight, iWidth, 0, vFrame.data(), vFrame.data() + iWidth * iHeight,
                     vFrame.data() + static_cast<size_t>(iWidth) * iHeight * 5 / 4};
    int32_t iLength = 0;
    LumoFrameInfo sInfo{};
    if (std::find(vKeyAt.begin(), vKeyAt.end(), lFrames) != vKeyAt.end()) pOps->pfControl(pHandle, 0, nullptr);
    const double dStart = ThreadCpuSeconds();
    pOps->pfEncode(pHandle, &sPic, vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(vOutput.size()));
    dCpu += ThreadCpuSeconds() - dStart;
    if (iLength > 0 && std::fwrite(vOutput.data(), 1, static_cast<size_t>(iLength), pOut) != static_cast<size_t>(iLength)) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
    if (pFrameLog != nullptr) {
      // The first NAL unit after any parameter sets tells the picture type.
      int32_t iType = 0;
      for (int32_t i = 0; i + 4 < iLength; ++i) {
        if (vOutput[i] == 0 && vOutput[i + 1] == 0 && vOutput[i + 2] == 1) {
          iType = vOutput[i + 3] & 0x1F;
          if (iType == 1 || iType == 5) break;
        }
      }
      std::fprintf(pFrameLog, "%ld %d %d\n", lFrames, iLength, iType);
    }
    iTotalBytes += iLength;
    lSkipped += iLength == 0 ? 1 : 0;
    iLargest = std::max<int64_t>(iLargest, iLength);
    ++lFrames;
  }
  pOps->pfClose(&pHandle);
  if (pFrameLog != nullptr) std::fclose(pFrameLog);
  if (pTrace != nullptr) std::fclose(pTrace);
  std::fclose(pIn);
  std::fclose(pOut);
  if (lFrames == 0) {
    std::fprintf(stderr, "no whole frame in the input\n");
    return 1;
  }
  const double dKbps = static_cast<double>(iTotalBytes) * 8.0 * dFps / static_cast<double>(lFrames) / 1000.0;
  std::printf("frames=%ld cpu_seconds=%.3f fps=%.2f bytes=%lld kbps=%.1f skipped=%ld largest=%lld\n", lFrames, dCpu,
              dCpu > 0 ? static_cast<double>(lFrames) / dCpu : 0.0, static_cast<long long>(iTotalBytes), dKbps,
              lSkipped, static_cast<long long>(iLargest));
  return 0;
}
