#pragma once

// The local video preview of one external-stream client. For now a
// placeholder that keeps its session id; every operation does nothing until
// the external stream service builds the preview.

#include "media_engine/include/IExStreamPreview.h"

namespace KZRL {

class ExStreamVideoPreview : public KZME::IExStreamVideoPreview {
 public:
  explicit ExStreamVideoPreview(int id);
  ~ExStreamVideoPreview() override;

  int getId() const { return _id; }

  void start(const KZME::ExStreamVideoPreviewParam& param) override {}
  void stop() override {}
  void setPtsSource(KZME::IPtsSource* source) override {}

 private:
  int _id;
};

}  // namespace KZRL
