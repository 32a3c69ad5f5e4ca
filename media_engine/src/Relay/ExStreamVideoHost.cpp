#include "media_engine/src/Relay/ExStreamVideoHost.h"

namespace KZRL {

ExStreamVideoHost::ExStreamVideoHost(const std::string& name) : _name(name) {}

ExStreamVideoHost::~ExStreamVideoHost() = default;

}  // namespace KZRL
