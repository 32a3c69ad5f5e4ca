#pragma once

// The audio relay host of one external-stream client. For now a placeholder
// that keeps its name; every operation does nothing until the external stream
// service builds the host.

#include <string>

#include "media_engine/include/IExStreamHost.h"

namespace KZRL {

class ExStreamAudioHost : public KZME::IExStreamAudioHost {
 public:
  explicit ExStreamAudioHost(const std::string& name);
  ~ExStreamAudioHost() override;

  const std::string& getName() const { return _name; }

  void setCallback(KZME::IExStreamAudioHostCallback* callback) override {}
  void start(const KZME::BasicParam& param) override {}
  void update(const KZME::BasicParam& param) override {}
  void stop() override {}
  void updatePreview(KZME::IAudioPutHandler* preview) override {}
  void updateSender(KZME::IAudioPutHandler* sender) override {}

 private:
  std::string _name;
};

}  // namespace KZRL
