#pragma once

// Sends the keys a user dials during a call. In-band (mode 0) it stands
// before the encoder and mixes 120 ms of tone and gap per key into the
// outgoing 48 kHz PCM; as telephone events (mode 1) it stands after the
// encoder and puts nine event packets per key ahead of the next audio frame.
// Keys come in on the caller's thread, audio on the upstream's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "media_engine/include/Processor.h"

extern "C" {
typedef struct AudioResample AudioResample;
}

namespace KZAF {

// 20 ms frames of two-tone DTMF at 8 kHz from a pair of recursive
// oscillators, 60 ms of tone and 40 ms of silence per key.
class DTMFToneGenerator {
 public:
  static constexpr int kFrameSamples = 160;
  static constexpr int kToneFrames = 3;
  static constexpr int kGapFrames = 2;

  // Row and column coefficients of a key; {0, 0} for a character that is no key.
  static void coefficients(char key, int16_t* row, int16_t* column);

  void load(char key);
  bool done() const { return _done; }
  // Writes the next frame; false (nothing written) once the key is over.
  bool nextFrame(int16_t* out);

 private:
  int16_t oscillate();

  int _toneLeft = 0;
  int _gapLeft = 0;
  bool _done = true;
  char _key = 0;
  int _keyCount = 0;
  int _keyIndex = 0;
  int16_t _rowCoef = 0;
  int16_t _colCoef = 0;
  int32_t _rowY1 = 0, _rowY2 = 0, _colY1 = 0, _colY2 = 0;
};

class DTMFGenerator : public KZME::Processor {
 public:
  static constexpr int kInBand = 0;
  static constexpr int kTelephoneEvent = 1;
  static constexpr int32_t kEventPayloadType = 119;

  DTMFGenerator(int dtmfMode, int sampleRate);
  ~DTMFGenerator() override;

  // Queues the keys of the text: '0'..'9', '*' and '#'; others are skipped.
  void requestSendDMTFSignal(const std::string& keys);
  // The audio input (addData): mixes or inserts what is queued, then
  // delivers the sample.
  void putData(const KZME::SamplePtr& sample, const std::string& fromName) override;

  size_t pendingCountForTest();

 private:
  void queueInBandKey(char key);
  void queueEventKey(char key);
  void mixInBand(const KZME::SamplePtr& sample);

  const int _dtmfMode;
  std::unique_ptr<DTMFToneGenerator> _toneGenerator;
  AudioResample* _resampler = nullptr;
  int _eventSampleRate = 8000;
  uint32_t _eventCounter = 0;
  KZPLAT::Mutex _mutex;
  std::vector<KZME::SamplePtr> _pending;
  // Packets being sent, swapped out of _pending so that neither vector
  // reallocates once both have grown.
  std::vector<KZME::SamplePtr> _sending;
  uint32_t _mixPos = 0;
};

}  // namespace KZAF
