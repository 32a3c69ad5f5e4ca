#include "media_engine/src/Relay/ExStreamAudioHost.h"

namespace KZRL {

ExStreamAudioHost::ExStreamAudioHost(const std::string& name) : _name(name) {}

ExStreamAudioHost::~ExStreamAudioHost() = default;

}  // namespace KZRL
