#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <opencv2/core.hpp>

#include "kzwm/src/WatermarkPatterns.h"
#include "kzwm/src/WatermarkRules.h"

namespace KZWM {

// The state and rules that every watermarker shares: key book, text rules,
// modes, strength levels and the pattern store. A watermarker owns one and
// delegates its setters to it; its embedding asks getPattern once per frame
// and counts the frames it marked with advanceFrame. Not thread-safe: used
// from the thread that marks the frames.
class WatermarkState {
 public:
  // Which text rules setWatermark applies: the DWT-DCT watermarker's (drop a
  // prefix up to "-", cut digits to 11, draw the text at once) or the DFT and
  // asynchronous watermarkers' (the text as given, drawn on first use).
  enum class TextRules { Trimmed, Whole };
  // Which column of the strength table setStrength reads.
  enum class StrengthTable { DwtDct, Dft };

  struct Options {
    TextRules textRules;
    StrengthTable strengthTable;
    // 1 for the DWT-DCT patterns, 2 for the DFT's.
    int channels;
    // The asynchronous watermarker keeps a level outside 1..3 as given.
    bool keepInvalidLevel;
  };

  explicit WatermarkState(const Options& options);
  WatermarkState(const WatermarkState&) = delete;
  WatermarkState& operator=(const WatermarkState&) = delete;

  // Prints "invalid cipher key\n" / "get keyBook failed\n" on standard output.
  void setKey(uint32_t key);
  // Prints "invalid watermark Str\n" on standard output for an invalid text.
  void setWatermark(const std::string& text);
  void setMode(uint32_t mode);
  void setStrength(int level);

  // The pattern for a frame whose size is already rounded down to multiples
  // of 4, or null when the frame stays unmarked. Valid until the next setter
  // call or lookup. Logs "invalid frame type\n" when the mode is neither 1 nor 2.
  const cv::Mat* getPattern(int width4, int height4);
  void advanceFrame() { ++_frameCounter; }

  uint32_t key() const { return _key; }
  const std::string& text() const { return _text; }
  int kind() const { return _kind; }
  uint32_t mode() const { return _mode; }
  int level() const { return _level; }
  float strength() const { return _strength; }
  uint32_t frameCounter() const { return _frameCounter; }
  int channels() const { return _options.channels; }
  // A working-table entry by name, or null.
  const PatternEntry* workingEntry(const std::string& name) const;
  const PatternEntry* glyphEntry(const std::string& name) const;

 private:
  void setWatermarkTrimmed(const std::string& text);
  void setWatermarkWhole(std::string text);
  const cv::Mat* symbolPattern(uint32_t sizeKey, int width4, int height4);
  const cv::Mat* textPattern(uint32_t sizeKey, int width4, int height4);

  const Options _options;
  uint32_t _key = 0;
  std::string _text;
  int _kind = 0;
  uint32_t _mode = 1;
  int _level = 0;
  float _strength = 0.0f;
  uint32_t _frameCounter = 0;
  std::map<std::string, PatternEntry> _glyphs;
  std::map<std::string, PatternEntry> _working;
};

}  // namespace KZWM
