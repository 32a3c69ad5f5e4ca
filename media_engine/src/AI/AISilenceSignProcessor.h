#pragma once

// The stage of the silence-sign chain: silence sign signs in the people in
// the room by face recognition of one still photo during a call. For each
// sign-in request the chain hands it one full-size camera picture; the stage
// encodes it as JPEG and posts it with a JSON description to the
// application server's "/ai/face/detectAndRecognize", which answers with the
// user ids it recognised and an image id. Every request ends in exactly one
// result, empty when anything failed.
//
// Threads: onProcessData (encoding, onPhotoTaken) runs on the stage's queue
// ("AISilenceSign"); the blocking request, the answer and the result on
// "AISilenceSignProcessor workqueue", which alone uses the transfer. setLast
// and setCallback on the owner's thread; the stop request and `last` are
// atomics because the request loop and the chain read them on other
// threads.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/AI/AIHttpTransfer.h"
#include "media_engine/src/AI/AISilenceSignResult.h"
#include "media_engine/src/AI/I420JpegEncoder.h"

namespace KZAI {

class AISilenceSignProcessorCallback;

// How an answer of the server was read.
enum class SilenceSignAnswer {
  kNoStatus,     // no "status": nothing read
  kErrorStatus,  // a status other than 0 (logged)
  kNoEntry,      // status 0 without an entry of file name, user infos and image id
  kUnusable,     // a key of another kind than the answer defines
  kRead,         // image id and ids taken from the first entry
};

// Reads the server's answer into `result` (its `last` untouched). Only kRead
// changes faceIds and imageId. Any thread.
SilenceSignAnswer readSilenceSignAnswer(const std::string& answer, KZSERVICE::AI_SilenceSignResult& result);

class AISilenceSignProcessor : public KZME::ThreadedProcessor {
 public:
  // Longest answer kept; a longer one fails the request.
  static constexpr size_t kMaxAnswerBytes = 1 << 20;
  // The whole request, answer included.
  static constexpr long kTransferTimeoutMs = 60000;
  static constexpr int kJpegQuality = 90;

  // Server and key from the engine configuration, read now; the terminal
  // URI goes into every request. Starts the request queue.
  AISilenceSignProcessor(const std::string& name, const std::string& termUri);
  // Stops the stage, ends a request in progress, then the request queue
  // (dropped requests free their photos); the transfer goes last.
  ~AISilenceSignProcessor() override;

  // Not owned; may be null.
  void setCallback(AISilenceSignProcessorCallback* callback) { _callback = callback; }
  // Whether the next photo is the last of the series.
  void setLast(bool last) { _last = last; }

  // On the stage's queue: encodes the frame (I420, or converted to it),
  // raises onPhotoTaken and queues the request. A frame it cannot read is
  // still answered with onPhotoTaken and an empty result.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // On the stage's queue during stop: every later or running request ends
  // (empty result). Never withdrawn.
  void onStop() override;

  // On "AISilenceSignProcessor workqueue": one request with the photo (null:
  // none could be taken, only the empty result is reported). The task owns
  // the photo, so a dropped task frees it.
  void doSilenceSign(std::shared_ptr<uint8_t> jpeg, unsigned long jpegSize, bool last);

 private:
  // The frame as a whole I420 picture, or empty.
  KZME::SamplePtr toI420(const KZME::SamplePtr& sample);

  const std::string _termUri;
  std::string _serverAddress;
  std::string _securityKey;
  std::unique_ptr<AIHttpTransfer> _transfer;
  I420JpegEncoder _encoder;
  std::atomic<AISilenceSignProcessorCallback*> _callback{nullptr};
  std::atomic<bool> _last{false};
  std::atomic<bool> _stopRequested{false};
  // Last member: it stops (in the destructor) before anything it uses goes.
  KZPLAT::WorkQueue _signQueue{"AISilenceSignProcessor workqueue"};
};

}  // namespace KZAI
