#include "media_engine/src/Relay/ExStreamAudioPreview.h"

namespace KZRL {

ExStreamAudioPreview::ExStreamAudioPreview(int id) : _id(id) {}

ExStreamAudioPreview::~ExStreamAudioPreview() = default;

}  // namespace KZRL
