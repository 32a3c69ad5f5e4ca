#pragma once

// The local audio preview of one external-stream client. For now a
// placeholder that keeps its session id; every operation does nothing until
// the external stream service builds the preview.

#include "media_engine/include/IExStreamPreview.h"

namespace KZRL {

class ExStreamAudioPreview : public KZME::IExStreamAudioPreview {
 public:
  explicit ExStreamAudioPreview(int id);
  ~ExStreamAudioPreview() override;

  int getId() const { return _id; }

  void start(const KZME::ExStreamAudioPreviewParam& param) override {}
  void stop() override {}
  KZME::IPtsSource* getPtsSource() override { return nullptr; }

 private:
  int _id;
};

}  // namespace KZRL
