#include "vesksdk/src/SdkStatistics.h"

#include <utility>
#include <vector>

#include "kzplat/src/GenericMap.h"

namespace VeskSDK {

namespace {

// Statistics readers: a missing key (or one of another kind) leaves the
// text empty and the integer 0.
std::string statText(const KZPLAT::GenericMap& map, const char* key) {
  return map.getType(key) == KZPLAT::GenericMap::kTypeString ? map.getString(key) : std::string();
}
int32_t statInteger(const KZPLAT::GenericMap& map, const char* key) {
  return map.getType(key) == KZPLAT::GenericMap::kTypeInteger ? static_cast<int32_t>(map.getInteger(key)) : 0;
}
// The elements of a list; a single object stands for a list of one: over
// the private transport the audio of the call comes as one summary object
// rather than a list of streams.
std::vector<const KZPLAT::GenericMap*> statElements(const KZPLAT::GenericMap& map, const char* key) {
  std::vector<const KZPLAT::GenericMap*> elements;
  if (map.getType(key) == KZPLAT::GenericMap::kTypeObjectArray) {
    for (const KZPLAT::GenericMap& element : map.getObjectArray(key)) elements.push_back(&element);
  } else if (map.getType(key) == KZPLAT::GenericMap::kTypeObject) {
    elements.push_back(&map.getObject(key));
  }
  return elements;
}

void readAudioStats(const KZPLAT::GenericMap& part, const char* key, bool local, SDKArray<SDKAudioStats>* out) {
  const std::vector<const KZPLAT::GenericMap*> elements = statElements(part, key);
  out->resize(static_cast<uint32_t>(elements.size()));
  for (uint32_t i = 0; i < out->size(); ++i) {
    const KZPLAT::GenericMap& element = *elements[i];
    SDKAudioStats& entry = (*out)[i];
    entry.codecType = statText(element, "codecType").c_str();
    entry.disName = local ? "local" : statText(element, "disName").c_str();
    entry.actBw = statInteger(element, "actBw");
  }
}

void readVideoStats(const KZPLAT::GenericMap& part, const char* key, bool local, SDKArray<SDKVideoStats>* out) {
  const std::vector<const KZPLAT::GenericMap*> elements = statElements(part, key);
  out->resize(static_cast<uint32_t>(elements.size()));
  for (uint32_t i = 0; i < out->size(); ++i) {
    const KZPLAT::GenericMap& element = *elements[i];
    SDKVideoStats& entry = (*out)[i];
    entry.codecType = statText(element, "codecType").c_str();
    entry.disName = local ? "local" : statText(element, "disName").c_str();
    entry.actBw = statInteger(element, "actBw");
    entry.frameRate = statInteger(element, "frameRate");
    entry.resolution = statText(element, "resolution").c_str();
  }
}

// A part ("people" or "content") absent from the text gives empty lists.
void readStreamStats(const KZPLAT::GenericMap& root, const char* key, SDKStreamStats* out) {
  static const KZPLAT::GenericMap kNoPart;
  const KZPLAT::GenericMap& part =
      root.getType(key) == KZPLAT::GenericMap::kTypeObject ? root.getObject(key) : kNoPart;
  readAudioStats(part, "audioRxInfo", false, &out->audioRx);
  readAudioStats(part, "audioTxInfo", true, &out->audioTx);
  readVideoStats(part, "videoRxInfo", false, &out->videoRx);
  readVideoStats(part, "videoTxInfo", true, &out->videoTx);
}

}  // namespace

void readStatistics(const std::string& text, SDKStatistics* stats) {
  // Outside a conference (or for text that is not JSON) the parts are
  // missing: their lists come back empty and the network figures stay.
  const KZPLAT::GenericMap root = KZPLAT::jsonToGenericMap(text);
  readStreamStats(root, "people", &stats->people);
  readStreamStats(root, "content", &stats->content);
  if (root.getType("networkInfo") != KZPLAT::GenericMap::kTypeObject) return;
  const KZPLAT::GenericMap& network = root.getObject("networkInfo");
  const std::pair<const char*, int32_t*> figures[] = {
      {"rtt", &stats->rtt},           {"rxLost", &stats->rxLost},         {"rxJitter", &stats->rxJitter},
      {"rxDetectBw", &stats->rxDetectBw}, {"txLost", &stats->txLost},     {"txJitter", &stats->txJitter},
      {"txDetectBw", &stats->txDetectBw}};
  for (const auto& figure : figures) {
    if (network.getType(figure.first) == KZPLAT::GenericMap::kTypeInteger) {
      *figure.second = static_cast<int32_t>(network.getInteger(figure.first));
    }
  }
}

}  // namespace VeskSDK
