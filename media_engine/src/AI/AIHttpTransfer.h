#pragma once

// One multipart POST to the application server at a time, through a libcurl
// easy handle driven by a multi handle so that a stop request ends the wait
// within about 100 ms. The server's certificate and host name are verified
// (the platform's trust rule): security keys and photos of the room travel
// on this connection.
//
// Threads: post runs on one thread at a time (the owner's request queue);
// the stop flag it is handed may be set from any thread.

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "kzplat/src/NoCopy.h"

namespace KZAI {

// One part of the form. The bytes are copied into the form; fileName and
// type may be null (the part then has none).
struct AIFormPart {
  const char* name = nullptr;
  const char* fileName = nullptr;
  const char* type = nullptr;
  const char* data = nullptr;
  size_t size = 0;
};

// What the owner's log lines say about a transfer.
struct AIHttpTransferTexts {
  // Put before "curl_easy_perform() failed: ..." and before the line of a
  // completion read after a stop ("" for none).
  const char* failurePrefix = "";
  // Names the wait loop in the line of an unfinished transfer:
  // "<loopName> still_running %d _stopped %d".
  const char* loopName = "";
  // Level of the line of an HTTP error status or an empty answer.
  int statusFailureLevel = 0;
};

class AIHttpTransfer : public KZPLAT::NoCopy {
 public:
  // Posts to `url`; the whole transfer is limited to `timeoutMs`, an answer
  // longer than `maxAnswerBytes` fails the transfer. `texts` must live as
  // long as the transfer (static texts).
  AIHttpTransfer(const std::string& url, long timeoutMs, size_t maxAnswerBytes, const AIHttpTransferTexts& texts);
  ~AIHttpTransfer();

  // Sends the parts in order. True when the transfer ended with a 2xx status
  // and a non-empty answer, which is appended to `response`. A set `stop`
  // ends the transfer (false) within about 100 ms.
  bool post(const std::vector<AIFormPart>& parts, const std::atomic<bool>& stop, std::string& response);

 private:
  struct AnswerSink {
    std::string* text = nullptr;
    size_t limit = 0;
  };
  static size_t onAnswerBytes(char* data, size_t size, size_t count, void* user);

  CURL* _curl = nullptr;
  CURLM* _multi = nullptr;
  const size_t _maxAnswerBytes;
  const AIHttpTransferTexts _texts;
  const char* const _logTag = "ME";
};

}  // namespace KZAI
