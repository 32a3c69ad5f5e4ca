// Encodes a raw I420 file through the wrapper's entry points at a fixed QP,
// one thread, as the video send chain would, and reports the encoder's CPU
// time per frame and the achieved bitrate. The compare script runs it.
//
//   lumo_yuv_encode <input.yuv> <width> <height> <fps> <qp> <output.264> [frames] [cabac]
//
// With "cabac" the stream is High profile with CABAC, else CAVLC.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "h264enc/wrapper/LumoEncoder.h"

namespace {

double ThreadCpuSeconds() {
  timespec sNow{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &sNow);
  return static_cast<double>(sNow.tv_sec) + static_cast<double>(sNow.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: %s input.yuv width height fps qp output.264 [frames] [cabac]\n", argv[0]);
    return 2;
  }
  const int32_t iWidth = std::atoi(argv[2]);
  const int32_t iHeight = std::atoi(argv[3]);
  const double dFps = std::atof(argv[4]);
  const int32_t iQp = std::atoi(argv[5]);
  const long lMaxFrames = argc > 7 ? std::atol(argv[7]) : -1;
  const bool bCabac = argc > 8 && std::string(argv[8]) == "cabac";
  if (iWidth < 16 || iHeight < 16 || iWidth > 4096 || iHeight > 2304 || (iWidth & 1) || (iHeight & 1) ||
      dFps <= 0 || iQp < 0 || iQp > 51) {
    std::fprintf(stderr, "bad size, rate or QP\n");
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
  sParams.iUsageMode = 1;
  sParams.uiWidth = static_cast<uint16_t>(iWidth);
  sParams.uiHeight = static_cast<uint16_t>(iHeight);
  sParams.iBitrates[0] = iQp;  // 0..51: fixed QP
  sParams.dFrameRates[0] = dFps;
  sParams.iIntraPeriod = 0;
  sParams.uiCabac = bCabac ? 1 : 0;
  const LumoEncoderOps* pOps = lumo_encoder_ops();
  void* pHandle = nullptr;
  if (pOps->pfCreate(&pHandle, &sParams, nullptr) != 0) {
    std::fprintf(stderr, "encoder creation failed\n");
    return 1;
  }
  const size_t uiFrameBytes = static_cast<size_t>(iWidth) * iHeight * 3 / 2;
  std::vector<uint8_t> vFrame(uiFrameBytes);
  std::vector<uint8_t> vOutput(uiFrameBytes * 2);
  long lFrames = 0;
  int64_t iTotalBytes = 0;
  double dCpu = 0;
  while ((lMaxFrames < 0 || lFrames < lMaxFrames) && std::fread(vFrame.data(), 1, uiFrameBytes, pIn) == uiFrameBytes) {
    LumoPicture sPic{iWidth, iHeight, iWidth, 0, vFrame.data(), vFrame.data() + iWidth * iHeight,
                     vFrame.data() + static_cast<size_t>(iWidth) * iHeight * 5 / 4};
    int32_t iLength = 0;
    LumoFrameInfo sInfo{};
    const double dStart = ThreadCpuSeconds();
    pOps->pfEncode(pHandle, &sPic, vOutput.data(), &iLength, &sInfo, static_cast<int32_t>(vOutput.size()));
    dCpu += ThreadCpuSeconds() - dStart;
    if (iLength > 0 && std::fwrite(vOutput.data(), 1, static_cast<size_t>(iLength), pOut) != static_cast<size_t>(iLength)) {
      std::fprintf(stderr, "write failed\n");
      return 1;
    }
    iTotalBytes += iLength;
    ++lFrames;
  }
  pOps->pfClose(&pHandle);
  std::fclose(pIn);
  std::fclose(pOut);
  if (lFrames == 0) {
    std::fprintf(stderr, "no whole frame in the input\n");
    return 1;
  }
  const double dKbps = static_cast<double>(iTotalBytes) * 8.0 * dFps / static_cast<double>(lFrames) / 1000.0;
  std::printf("frames=%ld cpu_seconds=%.3f fps=%.2f bytes=%lld kbps=%.1f\n", lFrames, dCpu,
              dCpu > 0 ? static_cast<double>(lFrames) / dCpu : 0.0, static_cast<long long>(iTotalBytes), dKbps);
  return 0;
}
