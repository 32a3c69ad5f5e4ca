// The library's public header on its own, as another component includes
// it: what a caller uses is declared, and no internal module comes along.
// This file is built outside the unity batches, so nothing that another
// test includes can stand in for the public header here.

#include <gtest/gtest.h>
#include <string.h>

#include "audio_enhancement/source/audio_enhancement.h"

// Each name below belongs to one internal header. Had the public header
// brought that header in, declaring the same name again as a variable would
// not compile.
[[maybe_unused]] static const int AELogRoute_Get = 0;
[[maybe_unused]] static const int AlignedMalloc = 0;
[[maybe_unused]] static const int QpcTime = 0;
[[maybe_unused]] static const int Beamformer_CreateOfType = 0;
[[maybe_unused]] static const int ClockDrift_Create = 0;
[[maybe_unused]] static const int Clip_Create = 0;
[[maybe_unused]] static const int Agc_CreateGain = 0;
[[maybe_unused]] static const int EC_Create = 0;
[[maybe_unused]] static const int EDE_Create = 0;
[[maybe_unused]] static const int ES_Create = 0;
[[maybe_unused]] static const int FilterBank_CreateWindow = 0;
[[maybe_unused]] static const int HD_Create = 0;
[[maybe_unused]] static const int FloorTracker_Update = 0;
[[maybe_unused]] static const int LevelWindow_Push = 0;
[[maybe_unused]] static const int MicSel_Create = 0;
[[maybe_unused]] static const int NC_Create = 0;
[[maybe_unused]] static const int NE_Create = 0;
[[maybe_unused]] static const int NS_Create = 0;
[[maybe_unused]] static const int PitchDetector_Create = 0;
[[maybe_unused]] static const int SL_Create = 0;
[[maybe_unused]] static const int WPE_Create = 0;
[[maybe_unused]] static const int AELog_Init = 0;
[[maybe_unused]] static const int QM_Create = 0;
[[maybe_unused]] static const int TsStats_Create = 0;
[[maybe_unused]] static const int DataPreprocess_Create = 0;
[[maybe_unused]] static const int AudioEnhancementImpl_Free = 0;

// The calls a caller makes, through the public header alone: an instance
// from creation to a processed frame, the log callback, the resampler the
// media engine converts with, and the diagnosis entry points the service
// hands its tasks.
TEST(AePublicHeaderTest, CallerInterfaceIsComplete) {
  AudioEnhancement_SetLogCallback(nullptr);
  AudioEnhancementConfig config;
  memset(&config, 0, sizeof config);
  config.sampleRate = 48000;
  config.frameLen = 10;
  config.windowType = 2;
  config.spkHistoryLen = -1;
  config.arrayProcessingParam = -1;
  config.lowFreqHz = 100;
  config.highFreqHz = 20000;
  config.forthDelay = config.backDelay = -1;
  const PCMFormat mono = PcmFormat_Make(PCM_FORMAT_IEEE_FLOAT, 48000, 1);
  AudioEnhancementHandle* h = AudioEnhancement_Create(&mono, &mono, &mono, &config);
  ASSERT_NE(h, nullptr);
  float in[480] = {}, out[480];
  AudioEnhancementBuffer mic{0, 480, in};
  EXPECT_EQ(AudioEnhancement_PutMicData(h, &mic), S_OK);
  AudioEnhancementBuffer frame{0, 0, out};
  EXPECT_EQ(AE_Process(h, &frame), S_OK);
  EXPECT_EQ(frame.frameCount, 480u);
  AudioEnhancement_Delete(h);

  AudioResample* resampler = nullptr;
  const PCMFormat pcm16 = PcmFormat_Make(PCM_FORMAT_PCM, 16000, 1);
  ASSERT_EQ(AudioResample_Create(&resampler, &mono, &pcm16, AUDIO_RESAMPLE_QUALITY_MEDIUM, AUDIO_RESAMPLE_FLOAT32),
            S_OK);
  AudioResample_Destroy(&resampler);
  bool (*const process)(const char*, char*, bool, bool, bool) = &AudioDiagnose_Process;
  bool (*const processCommon)(const char*, const char*, char*, bool, bool, bool) = &AudioDiagnose_ProcessCommon;
  EXPECT_TRUE(process && processCommon);
}
