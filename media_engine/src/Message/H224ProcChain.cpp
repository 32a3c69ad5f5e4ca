#include "media_engine/src/Message/H224ProcChain.h"

namespace KZMG {

H224ProcChain::H224ProcChain(const KZME::H224Param& param, KZME::IMessageProcChainCallbacks* callbacks)
    : _param(param) {}

H224ProcChain::~H224ProcChain() = default;

}  // namespace KZMG
