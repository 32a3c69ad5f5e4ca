#pragma once

// The content-to-receiver client manager: content sent to a receiver box on
// the local network outside a call. Only its construction and the tasks the
// service facade posts are declared so far; the chains, parameters and
// scenes come with its own work. Every task runs on "KZSRV_PROC".

#include <cstdint>
#include <string>
#include <vector>

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;

class ContentApClientManager {
 public:
  ContentApClientManager(KZMessageProcessor* processor, IKZServiceListener* listener);
  virtual ~ContentApClientManager();
  ContentApClientManager(const ContentApClientManager&) = delete;
  ContentApClientManager& operator=(const ContentApClientManager&) = delete;

 protected:
  KZMessageProcessor* _processor;  // not owned
  IKZServiceListener* _listener;   // not owned
};

}  // namespace KZSERVICE
