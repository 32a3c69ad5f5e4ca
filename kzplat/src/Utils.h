#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Text and number helpers shared by every component. None keeps state; all
// may be called from any thread.
namespace KZPLAT {

// Standard base64 with "=" padding and a line feed after every 72 output
// characters; the line feed after the final block is dropped, so up to 54
// input bytes give one line and a multiple of 54 bytes ends with a line feed.
// Null data or length 0 give the empty text.
std::string base64Encode(const void* data, size_t length);

// Decodes `text` into `buffer`, skipping every character outside the
// alphabet (line feeds and "=" among them). Writes at most `bufferLength`
// bytes and returns the number written; a short buffer receives the first
// `bufferLength` decoded bytes.
size_t base64Decode(const std::string& text, void* buffer, size_t bufferLength);

// Decimal text ("%ld").
std::string intToString(int32_t value);
// Decimal text ("%lld").
std::string int64ToString(int64_t value);

// An optional leading "-", then value = value * 10 + (code - '0') for every
// further character; no validation, so the text is expected to hold digits
// only ("" and "-" give 0). The result saturates at INT32_MIN / INT32_MAX.
int32_t stringToInt(const std::string& text);

// The text's bytes, unchanged.
std::vector<uint8_t> stringToBytes(const std::string& text);

// "%02X " per byte (each byte followed by a blank); "NULL" for null data.
std::string hexDump(const void* data, size_t length);

// Cuts `text` at every character found in `delimiters`; with `trim` the
// blanks (spaces only) at both ends of every part go; without `keepEmpty`
// empty parts are dropped. The empty text gives one empty part with
// `keepEmpty`, none without.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiters,
                                     bool trim, bool keepEmpty);

// The value as a default-configured std::ostringstream writes it
// (a double has six significant digits: 0.5 -> "0.5", 1.0 -> "1").
std::string toString(int32_t value);
std::string toString(uint64_t value);
std::string toString(double value);

}  // namespace KZPLAT
