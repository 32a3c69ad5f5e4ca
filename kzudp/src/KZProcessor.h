#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"
#include "kzudp/src/KZUDPInterfaces.h"
#include "kzudp/src/KZUDPStatistics.h"

namespace KZUDP {

class KZUDPMessage;

// Base of the stage parameter records.
class KZProcessorParameter {
 public:
  KZProcessorParameter() = default;
  KZProcessorParameter(std::string name, uint32_t socketId) : name(std::move(name)), socketId(socketId) {}
  virtual ~KZProcessorParameter() = default;

  std::string name;
  uint32_t socketId = 0;
};

class KZAuthProcessorParam : public KZProcessorParameter {
 public:
  using KZProcessorParameter::KZProcessorParameter;
  std::string key;  // the authentication key bytes; never logged
  uint32_t mode = 0;  // 1 SHA-1, 2 SM3
};

class KZMsgProcessorParam : public KZProcessorParameter {
 public:
  using KZProcessorParameter::KZProcessorParameter;
};
class KZPktProcessorParam : public KZProcessorParameter {
 public:
  using KZProcessorParameter::KZProcessorParameter;
};
class KZFECProcessorParam : public KZProcessorParameter {
 public:
  using KZProcessorParameter::KZProcessorParameter;
};
class KZRetransProcessorParam : public KZProcessorParameter {
 public:
  using KZProcessorParameter::KZProcessorParameter;
};
class KZProbeProcessorParam : public KZProcessorParameter {
 public:
  using KZProcessorParameter::KZProcessorParameter;
};
class KZFlowCtrProcessorParam : public KZProcessorParameter {
 public:
  using KZProcessorParameter::KZProcessorParameter;
};

class KZSocketProcessorParam : public KZProcessorParameter {
 public:
  using KZProcessorParameter::KZProcessorParameter;
  IKZRawDataSender* sender = nullptr;  // send side only; not owned
  bool pacingEnable = false;
};

// Base of every KZUDP stage. Stages, their downstream lists and the
// statistics record are used on the network processor's queue only; the
// chain that creates the stages outlives every call into them.
class KZProcessor : public KZPLAT::NoCopy {
 public:
  // The callback and statistics are the socket's and outlive the stage.
  KZProcessor(const KZProcessorParameter& param, IKZUDPCallback* callback, KZUDPStatistics* statistics);
  virtual ~KZProcessor();

  // The transport's tick, platform milliseconds.
  virtual void onTimer(uint64_t nowMs);
  // A packet from `from` (null when it enters the chain here).
  virtual void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) = 0;
  // A received transport message dispatched to this stage by its type.
  virtual void handleMessage(const KZUDPMessage& message);

  // Appends a stage to the downstream list unless it is already there. The
  // stage is not owned and must outlive this one's deliveries.
  void addDownstream(KZProcessor* next);
  // handleData(this, packet) on every downstream stage in list order.
  void deliver(const std::shared_ptr<KZPLAT::Sample>& packet);

  const std::string& getName() const { return _name; }
  uint32_t getSocketId() const { return _socketId; }
  const std::vector<KZProcessor*>& getDownstream() const { return _downstream; }

 protected:
  std::vector<KZProcessor*> _downstream;
  std::string _name;
  uint32_t _socketId = 0;
  KZUDPStatistics* _statistics = nullptr;
  IKZUDPCallback* _callback = nullptr;
};

}  // namespace KZUDP
