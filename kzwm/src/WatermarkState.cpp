#include "kzwm/src/WatermarkState.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "kzplat/src/Log.h"

namespace KZWM {

namespace {

constexpr uint32_t kTextMode = 1;
constexpr uint32_t kSymbolMode = 2;
constexpr int kDigitText = 1;
constexpr int kMailText = 2;
constexpr size_t kMaxDigitTextTrimmed = 11;
constexpr size_t kMaxMailName = 15;
constexpr int kFramesPerSymbol = 5;

// Strength by level 1..3; each the float nearest to the fraction.
constexpr float kDwtDctStrengths[3] = {static_cast<float>(0.1 / 255.0),
                                       static_cast<float>(0.2 / 255.0),
                                       static_cast<float>(0.3 / 255.0)};
constexpr float kDftStrengths[3] = {static_cast<float>(0.05 / 255.0),
                                    static_cast<float>(0.1 / 255.0),
                                    static_cast<float>(0.3 / 255.0)};

// The frame size follows the decoded stream, which a peer controls: a stream
// that keeps changing its size must not grow the cache without end. Past the
// bound every scaled copy goes; the unscaled image stays.
const cv::Mat* cacheScaled(PatternEntry& entry, uint32_t sizeKey, cv::Mat scaled) {
  if (entry.sizes.size() >= kMaxCachedSizes) {
    const uint32_t reference = patternSizeKey(kReferenceWidth, kReferenceHeight);
    for (auto it = entry.sizes.begin(); it != entry.sizes.end();) {
      it = it->first == reference ? std::next(it) : entry.sizes.erase(it);
    }
  }
  return &(entry.sizes[sizeKey] = std::move(scaled));
}

std::string mailName(const std::string& text) {
  return text.substr(0, text.find('@')).substr(0, kMaxMailName);
}

}  // namespace

WatermarkState::WatermarkState(const Options& options)
    : _options(options), _glyphs(makeGlyphTable(options.channels)) {}

void WatermarkState::setKey(uint32_t key) {
  if (key - 1u > kMaxWatermarkKey - 1u) {
    printf("invalid cipher key\n");
    return;
  }
  if (key == _key) return;
  KeyBook book;
  if (!findKeyBook(key, book)) {
    printf("get keyBook failed\n");
    return;
  }
  // The glyph table is never changed and caches only the unscaled image.
  for (int i = 0; i < 10; ++i) {
    const PatternEntry& glyph = _glyphs.at(std::string(1, static_cast<char>('0' + i)));
    _working[std::string(1, static_cast<char>('0' + book[i]))] = makePatternEntry(glyph.image.clone());
  }
  _working["S"] = makePatternEntry(_glyphs.at("S").image.clone());
  _key = key;
}

void WatermarkState::setWatermark(const std::string& text) {
  if (_options.textRules == TextRules::Trimmed) {
    setWatermarkTrimmed(text);
  } else {
    setWatermarkWhole(text);
  }
}

void WatermarkState::setWatermarkTrimmed(const std::string& text) {
  std::string copy = text;
  if (copy.find('@') == std::string::npos) {
    const size_t dash = copy.find('-');
    if (dash != std::string::npos) copy.erase(0, dash + 1);
  }
  std::string cleaned;
  if (isDigitText(copy)) {
    _kind = kDigitText;
    cleaned = copy.substr(0, kMaxDigitTextTrimmed);
    _text = cleaned;
  } else if (isMailText(text)) {
    _kind = kMailText;
    cleaned = mailName(text);
    _text = cleaned;
  } else {
    printf("invalid watermark Str\n");
    _kind = 0;
    cleaned = text;
  }
  if (_mode == kTextMode) {
    // Drawn now so that the first frame does not pay for it. A text that
    // yields no image leaves no entry: the lookup then finds none to draw.
    const cv::Mat image = makeTextImage(_text, _options.channels);
    if (!image.empty()) _working[_text] = makePatternEntry(image);
  } else if (_mode == kSymbolMode) {
    _text = "S" + cleaned;
  }
}

void WatermarkState::setWatermarkWhole(std::string text) {
  if (isDigitText(text)) {
    _kind = kDigitText;
  } else if (isMailText(text)) {
    _kind = kMailText;
    text = mailName(text);
  } else {
    printf("invalid watermark Str\n");
    _kind = 0;
  }
  if (_mode == kTextMode) {
    _text = std::move(text);
  } else if (_mode == kSymbolMode) {
    _text = "S" + text;
  }
}

void WatermarkState::setMode(uint32_t mode) {
  _mode = (mode == kTextMode || mode == kSymbolMode) ? mode : 0;
}

void WatermarkState::setStrength(int level) {
  const float* column =
      _options.strengthTable == StrengthTable::DwtDct ? kDwtDctStrengths : kDftStrengths;
  if (level >= 1 && level <= 3) {
    _level = level;
    _strength = column[level - 1];
  } else {
    _level = _options.keepInvalidLevel ? level : 0;
    _strength = 0.0f;
  }
}

const cv::Mat* WatermarkState::getPattern(int width4, int height4) {
  const uint32_t sizeKey = patternSizeKey(width4, height4);
  if (_mode == kSymbolMode) return symbolPattern(sizeKey, width4, height4);
  if (_mode == kTextMode) {
    if (_kind != kDigitText && _kind != kMailText) return nullptr;
    return textPattern(sizeKey, width4, height4);
  }
  KZPLAT::log("ME", KZPLAT::kLogDebug, "invalid frame type\n");
  return nullptr;
}

const cv::Mat* WatermarkState::symbolPattern(uint32_t sizeKey, int width4, int height4) {
  // An empty text (set in text mode, then the mode changed) has no symbol to
  // cycle over; a symbol without a working entry (no key yet, or a letter)
  // has nothing to draw.
  if (_text.empty()) return nullptr;
  const size_t index = (_frameCounter / kFramesPerSymbol) % _text.size();
  const auto found = _working.find(std::string(1, _text[index]));
  if (found == _working.end()) return nullptr;
  PatternEntry& entry = found->second;
  const auto cached = entry.sizes.find(sizeKey);
  if (cached != entry.sizes.end()) return &cached->second;
  const int side = std::max(width4, height4) / 10;
  if (side <= 0 || entry.image.empty()) return nullptr;
  cv::Mat scaled;
  cv::resize(entry.image, scaled, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  return cacheScaled(entry, sizeKey, std::move(scaled));
}

const cv::Mat* WatermarkState::textPattern(uint32_t sizeKey, int width4, int height4) {
  if (_text.empty()) return nullptr;
  auto found = _working.find(_text);
  if (found == _working.end()) {
    const cv::Mat image = makeTextImage(_text, _options.channels);
    if (image.empty()) return nullptr;
    found = _working.emplace(_text, makePatternEntry(image)).first;
  }
  PatternEntry& entry = found->second;
  const auto cached = entry.sizes.find(sizeKey);
  if (cached != entry.sizes.end()) return &cached->second;
  const int cols = static_cast<int>(static_cast<float>(entry.image.cols) *
                                    (static_cast<float>(width4) / kReferenceWidth));
  const int rows = static_cast<int>(static_cast<float>(entry.image.rows) *
                                    (static_cast<float>(height4) / kReferenceHeight));
  // A frame too small for the text to keep a pixel stays unmarked: resize
  // rejects an empty target size with an exception.
  if (cols <= 0 || rows <= 0 || entry.image.empty()) return nullptr;
  cv::Mat scaled;
  cv::resize(entry.image, scaled, cv::Size(cols, rows), 0, 0, cv::INTER_LINEAR);
  return cacheScaled(entry, sizeKey, std::move(scaled));
}

const PatternEntry* WatermarkState::workingEntry(const std::string& name) const {
  const auto found = _working.find(name);
  return found == _working.end() ? nullptr : &found->second;
}

const PatternEntry* WatermarkState::glyphEntry(const std::string& name) const {
  const auto found = _glyphs.find(name);
  return found == _glyphs.end() ? nullptr : &found->second;
}

}  // namespace KZWM
