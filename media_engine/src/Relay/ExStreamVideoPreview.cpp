#include "media_engine/src/Relay/ExStreamVideoPreview.h"

namespace KZRL {

ExStreamVideoPreview::ExStreamVideoPreview(int id) : _id(id) {}

ExStreamVideoPreview::~ExStreamVideoPreview() = default;

}  // namespace KZRL
