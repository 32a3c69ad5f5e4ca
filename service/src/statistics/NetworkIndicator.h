#pragma once

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;

// The call's network quality level for the host. Only its construction so
// far; the statistics work completes the setters and the level update.
class NetworkIndicator {
 public:
  // Neither is owned.
  NetworkIndicator(KZMessageProcessor* msgProcessor, IKZServiceListener* listener)
      : _msgProcessor(msgProcessor), _listener(listener) {}
  NetworkIndicator(const NetworkIndicator&) = delete;
  NetworkIndicator& operator=(const NetworkIndicator&) = delete;

 private:
  KZMessageProcessor* _msgProcessor;  // not owned
  IKZServiceListener* _listener;      // not owned
};

}  // namespace KZSERVICE
