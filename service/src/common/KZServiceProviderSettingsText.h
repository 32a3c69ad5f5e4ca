#pragma once

// Text steps of the provider's settings application, kept apart so that
// tests and the fuzz target reach them directly. Pure functions, any thread.

#include <cstdint>
#include <string>

namespace KZSERVICE {
namespace providersettings {

// Turns every backslash-quote into a quote in one left-to-right pass; an
// escaped backslash (two backslashes) is copied unchanged.
std::string unescapeQuotes(const std::string& text);

// The decimal integer at the start of the text: leading blanks and one sign
// skipped, reading up to the first non-digit, 0 without digits. Saturates
// just past the 32-bit range.
int64_t leadingInteger(const std::string& text);

// The smaller of the ceiling rate (units of 1024 bit/s) and the limit
// (bit/s), the rate taken in 64 bits. The result is clamped to the signed
// 32-bit range the bandwidth adaptation takes, so a huge limit arrives as
// the largest rate rather than as a negative one.
int32_t dbaLimit(uint32_t ceilingRate, uint32_t limit);

// The one-line JSON object of the offer's additions, or "" without any.
std::string buildSdpAppend(const std::string& forceSite, const std::string& enableNewRtp);

}  // namespace providersettings
}  // namespace KZSERVICE
