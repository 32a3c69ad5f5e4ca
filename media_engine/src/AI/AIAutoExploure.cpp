/*
 * Holds the parameters and name it is given and writes a log line at each point of its life. No
 * state changes in start or stop, so they may repeat or come in either order.
 */
#include "media_engine/src/AI/AIAutoExploure.h"

#include <utility>

#include "kzplat/src/Log.h"

namespace KZAI {

namespace {
const char* const autoExposureLogTag = "ME";
}  // namespace

AIAutoExploure::AIAutoExploure(std::unique_ptr<KZME::AIAutoExploureProcessorParam> param, std::string name)
    : _param(std::move(param)), _name(std::move(name)) {
  KZPLAT::log(autoExposureLogTag, KZPLAT::kLogInfo, "autoexp::construct");
}

AIAutoExploure::~AIAutoExploure() { KZPLAT::log(autoExposureLogTag, KZPLAT::kLogInfo, "autoexp::destruct"); }

// Neither argument is read or kept, so a null frame gets the same answer.
bool AIAutoExploure::putData(const std::shared_ptr<KZPLAT::Sample>&, const std::string&) { return false; }

void AIAutoExploure::start() { KZPLAT::log(autoExposureLogTag, KZPLAT::kLogInfo, "autoexp::start"); }

void AIAutoExploure::stop() { KZPLAT::log(autoExposureLogTag, KZPLAT::kLogInfo, "autoexp::stop"); }

}  // namespace KZAI
