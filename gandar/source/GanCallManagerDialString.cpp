// The dial-string rules of the call manager: which callee texts may be
// dialled, and the rewriting of telephone numbers into the form the server
// resolves (country code, number, "@TEL").

#include <string>
#include <vector>

#include "gandar/source/ConfigManager.h"
#include "gandar/source/GanCallManager.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kDialStringTag = "GD";
const char* const kDomesticCountryCode = "+86-";

bool contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// Every prefix test goes through here: a text shorter than the prefix
// never matches.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool startsWithAny(const std::string& text, std::initializer_list<const char*> prefixes) {
  for (const char* prefix : prefixes) {
    if (startsWith(text, prefix)) return true;
  }
  return false;
}

bool allDigits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A separator counts only between the address and an extension of at
// least a few digits plus the "@H323" suffix.
bool validH323Separator(size_t position, size_t length) {
  return position != std::string::npos && position > 0 && position + 7 < length;
}

// The number in the server's form: with a star, "*" and the country code in
// front; without, the country code in front and "@TEL" behind.
void toServerForm(std::string& dialString, const std::string& countryCode, bool starFlag) {
  dialString = starFlag ? "*" + countryCode + dialString : countryCode + dialString + "@TEL";
}

}  // namespace

std::string GanCallManager::checkDialString(std::string& dialString) {
  KZPLAT::log(kDialStringTag, KZPLAT::kLogInfo, "Enter, %s, dial string:%s", "Gandar::GanCallManager::checkDialString",
              dialString.c_str());
  if (dialString.size() <= 2) return "SIG:4457";
  for (const char* suffix : {"@SOFT", "@HARD", "@CONFNO", "@VESKNO", "@DESK", "@TORVE", "@TVBOX", "@CLASSCONFNO",
                             "@PSTNGW"}) {
    if (contains(dialString, suffix)) return "STATE:200";
  }
  if (contains(dialString, "@H323")) {
    const size_t length = dialString.size();
    return validH323Separator(dialString.find("##"), length) || validH323Separator(dialString.find("**"), length)
               ? "STATE:200"
               : "SIG:4457";
  }

  // A number. Without a suffix it is either a starred number or a bare
  // address that the server completes with the default area.
  bool starFlag = false;
  if (dialString.find('@') == std::string::npos) {
    if (dialString.find('*') == std::string::npos) {
      if (dialString[0] != '0') dialString.insert(0, "010");
      return "STATE:200";
    }
    starFlag = true;
    dialString.erase(0, 1);
  }

  std::string countryCode = kDomesticCountryCode;
  if (startsWith(dialString, "+")) {
    const size_t hyphen = dialString.size() > 2 ? dialString.find('-', 2) : std::string::npos;
    if (hyphen != std::string::npos) {
      countryCode = dialString.substr(0, hyphen + 1);
      dialString.erase(0, hyphen + 1);
    } else {
      countryCode = "+";
      dialString.erase(0, 1);
    }
  }
  if (contains(dialString, "@TEL")) dialString.erase(dialString.size() - 4);
  if (dialString.size() == 12 && startsWith(dialString, "01")) dialString.erase(0, 1);
  if (!allDigits(dialString)) return "SIG:4459";

  const size_t length = dialString.size();
  if (countryCode != kDomesticCountryCode) {
    if (length < 3 || length > 13) return "SIG:4461";
    toServerForm(dialString, countryCode, starFlag);
    return "STATE:200";
  }
  // Rewriting may have emptied the number ("+86-@TEL").
  if (length == 0) return "SIG:4459";

  if (startsWithAny(dialString, {"400", "800"})) {
    const std::string number = dialString;
    if (starFlag) dialString.insert(0, "*");
    return checkServiceNumber(countryCode, dialString, number, number.substr(0, 3));
  }
  if (length <= 5 && startsWithAny(dialString, {"10", "11", "12", "95", "96"})) return "SIG:4460";
  if (dialString[0] == '0') {
    if (length <= 4) return "SIG:4459";
    // Three-digit area codes begin with 01 or 02, the others have four.
    const std::string local = dialString.substr(dialString[1] == '1' || dialString[1] == '2' ? 3 : 4);
    if (startsWithAny(local, {"10", "11", "12", "95", "96"})) {
      if (starFlag) dialString.insert(0, "*");
      return checkServiceNumber(countryCode, dialString, local, local.substr(0, 2));
    }
    if (startsWithAny(local, {"400", "800"})) {
      if (starFlag) dialString.insert(0, "*");
      return checkServiceNumber(countryCode, dialString, local, local.substr(0, 3));
    }
    if (local.size() >= 6 && local.size() <= 8) {
      toServerForm(dialString, countryCode, starFlag);
      return "STATE:200";
    }
    return "SIG:4459";
  }
  if (dialString[0] == '1') {
    if (length != 11) return "SIG:4459";
    toServerForm(dialString, countryCode, starFlag);
    return "STATE:200";
  }
  return "SIG:4460";
}

std::string GanCallManager::checkServiceNumber(const std::string& countryCode, std::string& dialString,
                                               const std::string& dialNumString, const std::string& prefix) {
  const char* const fn = "Gandar::GanCallManager::checkServiceNumber";
  KZPLAT::log(kDialStringTag, KZPLAT::kLogInfo, "Enter, %s, countryCode:%s, dialString:%s, dialNumString:%s, substr:%s",
              fn, countryCode.c_str(), dialString.c_str(), dialNumString.c_str(), prefix.c_str());
  const bool shortCode = prefix == "10" || prefix == "11" || prefix == "12";
  const bool hotline = prefix == "95" || prefix == "96";
  const bool freephone = prefix == "400" || prefix == "800";
  // Only an entry's prefix and length take part: the list holds patterns.
  for (const std::string& entry : ConfigManager::getServiceNumbers()) {
    const bool samePattern = startsWith(entry, prefix) && entry.size() == dialNumString.size();
    if (shortCode && (entry == dialNumString || (samePattern && dialNumString.size() > 3))) {
      dialString = countryCode + dialString + "@TEL";
      KZPLAT::log(kDialStringTag, KZPLAT::kLogInfo, "%s, dialString:%s", fn, dialString.c_str());
      return "STATE:200";
    }
    if (hotline && samePattern) {
      dialString = countryCode + dialString + "@TEL";
      return "STATE:200";
    }
    if (freephone && samePattern) {
      dialString = countryCode + dialNumString + "@TEL";
      return "STATE:200";
    }
  }
  return "SIG:4461";
}

}  // namespace Gandar
