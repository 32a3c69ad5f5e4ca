/*
 * Fills the calculator input from the settings and resources, resets it and prints it for the log.
 * load writes only what it reads from there, so it can run again without losing the call's state.
 * reset runs load and then clears the per-call fields.
 */
#include "service/src/layoutex/LayoutCalcParamEx.h"

#include "kzplat/src/Assert.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/util/KZServiceSettings.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {

constexpr int32_t layoutExMaxVisible = 55;

}  // namespace

void LayoutCalcParamEx::load() {
  const SDKSettings& settings = SDKSettingsManager::getInstance().settings();
  type = settings.get<int>(SettingsKey::KEY_SYS_TYPE);
  screenNum = static_cast<int32_t>(settings.get<unsigned int>(SettingsKey::screenNum));
  // This limit comes from the codec resources and not from the settings; a content session
  // replaces it with 1 right after load.
  visableNum = CodecResourceManager::getInstance()->getMaxVideoRecvNumber();
  cse = settings.get<bool>(SettingsKey::streamContentEnabled);
  mode = KZServiceSettings::getLayoutMode(settings, SettingsKey::layoutMode);
  uires = getLayoutUIResources();
  // With an empty list the count is 0, and the calculators then go by the visible count alone.
  resourceNum = static_cast<int32_t>(uires.size());
  loaded = true;
  // Reported as programming errors; the values are used as they are.
  if (mode == KZServiceSettings::kLayoutModeNone) KZPLAT::assertFailed("..\\..\\src\\layoutex\\LayoutCalculatorBaseEx", 65);
  // A limit of 0 or 56 is reported, 1 and 55 are not.
  if (visableNum == 0 || visableNum > layoutExMaxVisible) {
    KZPLAT::assertFailed("..\\..\\src\\layoutex\\LayoutCalculatorBaseEx", 66);
  }
}

void LayoutCalcParamEx::reset(const VideoCapability& capLimit) {
  load();
  ssrc = 0;
  // A bandwidth of 0 marks it as not yet known; updateDecoderParam then fills in its starting
  // value.
  bw = 0;
  cspid = 0;
  participantNum = 0;
  cmd = 0;
  ice = false;
  obv = false;
  auo = false;
  cshow = false;
  csa = false;
  wboard = false;
  caplimit = capLimit;
}

std::string LayoutCalcParamEx::toString() const {
  auto flag = [](bool v) { return std::string(v ? "1" : "0"); };
  // The key "mode" appears twice in the line: first the number from the settings, later the custom
  // layout's own mode text.
  std::string out = "type:" + std::to_string(type) + ", mode:" + std::to_string(mode) +
                    ", screenNum:" + std::to_string(screenNum) + ", visableNum:" + std::to_string(visableNum) +
                    ", resourceNum:" + std::to_string(resourceNum) + ", cse:" + flag(cse) + ", csa:" + flag(csa) +
                    ", cshow:" + flag(cshow) + ", cspid:" + std::to_string(cspid) + ", wboard:" + flag(wboard) +
                    ", cmd:" + std::to_string(cmd) + ", ice:" + flag(ice) + ", obv:" + flag(obv) +
                    ", auo:" + flag(auo) + ", ssrc:" + std::to_string(ssrc) + ", bw:" + std::to_string(bw) +
                    ", caplimit:" + caplimit.toString() + ", mode:" + custom.layoutMode +
                    ", immediate:" + flag(custom.immediate) + ", req:[";
  for (size_t i = 0; i < custom.req.size(); ++i) {
    if (i != 0) out += ",";
    out += "{" + KZSERVICE::toString(custom.req[i]) + "}";
  }
  out += "]";
  // The UI resource list is printed together with the current layout only; without that pointer
  // just resourceNum tells of it.
  if (curlayout != nullptr) {
    out += ", curlayout:{";
    for (size_t i = 0; i < curlayout->size(); ++i) {
      if (i != 0) out += ",";
      out += std::to_string((*curlayout)[i]._pid);
    }
    out += "}, uires:{";
    for (size_t i = 0; i < uires.size(); ++i) {
      if (i != 0) out += ",";
      out += std::to_string(uires[i]);
    }
    out += "}";
  }
  return out;
}

}  // namespace KZSERVICE
