/*
 * Sends a multipart form by HTTP POST and gathers the answer in the caller's string. The
 * constructor puts the lasting options on one easy handle; post adds the form and the answer sink,
 * drives the transfer through the multi handle until it ends or stop is set, judges the outcome
 * and detaches both again. libcurl delivers the answer piece by piece to onAnswerBytes, which
 * enforces the length limit.
 */
#include "media_engine/src/AI/AIHttpTransfer.h"

#include "kzplat/src/CurlTlsTrust.h"
#include "kzplat/src/Log.h"

namespace KZAI {

AIHttpTransfer::AIHttpTransfer(const std::string& url, long timeoutMs, size_t maxAnswerBytes,
                               const AIHttpTransferTexts& texts)
    : _maxAnswerBytes(maxAnswerBytes), _texts(texts) {
  _curl = curl_easy_init();
  if (_curl != nullptr) {
    curl_easy_setopt(_curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(_curl, CURLOPT_TIMEOUT_MS, timeoutMs);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(_curl, CURLOPT_NOSIGNAL, 1L);
    KZPLAT::applyCurlTlsTrust(_curl);
    curl_easy_setopt(_curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(_curl, CURLOPT_TCP_KEEPIDLE, 120L);
    curl_easy_setopt(_curl, CURLOPT_TCP_KEEPINTVL, 60L);
    curl_easy_setopt(_curl, CURLOPT_WRITEFUNCTION, &AIHttpTransfer::onAnswerBytes);
  }
  _multi = curl_multi_init();
}

AIHttpTransfer::~AIHttpTransfer() {
  // post detaches the easy handle before it returns, so nothing is attached to the multi handle
  // here.
  if (_multi != nullptr) curl_multi_cleanup(_multi);
  if (_curl != nullptr) curl_easy_cleanup(_curl);
}

size_t AIHttpTransfer::onAnswerBytes(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<AnswerSink*>(user);
  // The limit counts what the string already holds: with a limit of 1000 and 900 bytes stored, a
  // piece of 100 is taken and one of 101 refused.
  const size_t bytes = size * count;
  // Returning less than was handed over fails the transfer.
  if (sink->text->size() + bytes > sink->limit) return 0;
  sink->text->append(data, bytes);
  return bytes;
}

bool AIHttpTransfer::post(const std::vector<AIFormPart>& parts, const std::atomic<bool>& stop,
                          std::string& response) {
  if (_curl == nullptr || _multi == nullptr) return false;
  curl_mime* form = curl_mime_init(_curl);
  if (form == nullptr) return false;
  for (const AIFormPart& source : parts) {
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, source.name);
    if (source.fileName != nullptr) curl_mime_filename(part, source.fileName);
    // An empty part gets "" because a null pointer would leave it without content instead of with
    // empty content.
    curl_mime_data(part, source.size > 0 ? source.data : "", source.size);
    if (source.type != nullptr) curl_mime_type(part, source.type);
  }
  AnswerSink sink;
  sink.text = &response;
  sink.limit = _maxAnswerBytes;
  curl_easy_setopt(_curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &sink);
  curl_multi_add_handle(_multi, _curl);

  int running = 0;
  curl_multi_perform(_multi, &running);
  while (running > 0 && !stop) {
    // Nothing wakes this wait when stop is set, so its 100 ms cap decides how late the flag is
    // noticed.
    if (curl_multi_wait(_multi, nullptr, 0, 100, nullptr) != CURLM_OK) break;
    curl_multi_perform(_multi, &running);
  }

  bool ok = false;
  // A transfer that completed just as stop was set also counts as unfinished and gives false.
  if (running > 0 || stop) {
    KZPLAT::log(_logTag, KZPLAT::kLogInfo, "%s still_running %d _stopped %d", _texts.loopName, running,
                int(stop.load()));
  } else {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(_multi, &left)) {
      if (stop) {
        KZPLAT::log(_logTag, KZPLAT::kLogInfo, "%scurl_multi_info_read() meet with stop", _texts.failurePrefix);
        break;
      }
      if (message->easy_handle != _curl || message->msg != CURLMSG_DONE) continue;
      if (message->data.result != CURLE_OK) {
        KZPLAT::log(_logTag, KZPLAT::kLogError, "%scurl_easy_perform() failed: %s", _texts.failurePrefix,
                    curl_easy_strerror(message->data.result));
        continue;
      }
      // CURLE_OK speaks only for the transport; by default a 404 ends that way too, so the status
      // is checked separately.
      long status = 0;
      curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status);
      if (status < 200 || status > 299 || response.empty()) {
        KZPLAT::log(_logTag, _texts.statusFailureLevel, "%scurl_easy_perform() failed: retCode: %d",
                    _texts.failurePrefix, int(status));
      } else {
        ok = true;
      }
    }
  }
  // Also abandons a transfer still under way. It must come before the form is freed, and the next
  // post can add the handle again only after it.
  curl_multi_remove_handle(_multi, _curl);
  // The handle keeps its other options; nothing may point at the form or
  // the answer once they are gone.
  curl_easy_setopt(_curl, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(_curl, CURLOPT_WRITEDATA, nullptr);
  curl_mime_free(form);
  return ok;
}

}  // namespace KZAI
