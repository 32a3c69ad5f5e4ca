#pragma once

// The video relay host of one external-stream client. For now a placeholder
// that keeps its name; every operation does nothing until the external stream
// service builds the host.

#include <string>

#include "media_engine/include/IExStreamHost.h"

namespace KZRL {

class ExStreamVideoHost : public KZME::IExStreamVideoHost {
 public:
  explicit ExStreamVideoHost(const std::string& name);
  ~ExStreamVideoHost() override;

  const std::string& getName() const { return _name; }

  void setCallback(KZME::IExStreamVideoHostCallback* callback) override {}
  void start(const KZME::ExStreamVideoHostParam& param) override {}
  void update(const KZME::ExStreamVideoHostParam& param) override {}
  void stop() override {}
  void requestStream(KZME::IVideoPutHandler* receiver, const KZME::ExStreamVideoRequest& request) override {}
  void releaseStream(KZME::IVideoPutHandler* receiver) override {}
  void requestIDR(KZME::IVideoPutHandler* receiver) override {}
  void setClientMaxStreamCount(int32_t count) override {}

 private:
  std::string _name;
};

}  // namespace KZRL
