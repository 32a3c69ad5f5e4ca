/*
 * Appends each reported summary, error code and reply to its own list under one mutex, so a test
 * can look while the ping thread is still reporting. Order is kept within a list, not between the
 * three.
 */
#pragma once

// A result handler that keeps everything a ping reports, for the ping tests.

#include <mutex>
#include <vector>

#include "NetTool/src/IPing.h"

namespace NNT {
namespace test {

class PingRecorder : public IPingResultHandler {
 public:
  void onPingFinished(const PingSummary& summary) override {
    std::lock_guard<std::mutex> lock(_lock);
    _summaries.push_back(summary);
  }
  void onPingError(int code) override {
    std::lock_guard<std::mutex> lock(_lock);
    _errors.push_back(code);
  }
  void onPingReply(const PingReply& reply) override {
    std::lock_guard<std::mutex> lock(_lock);
    _replies.push_back(reply);
  }

  // Returns a copy: a reference would be read after the lock is gone, while a callback may be
  // growing the vector.
  std::vector<PingSummary> summaries() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _summaries;
  }
  std::vector<int> errors() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _errors;
  }
  std::vector<PingReply> replies() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _replies;
  }
  size_t replyCount() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _replies.size();
  }

 private:
  mutable std::mutex _lock;
  std::vector<PingSummary> _summaries;
  std::vector<int> _errors;
  std::vector<PingReply> _replies;
};

}  // namespace test
}  // namespace NNT
