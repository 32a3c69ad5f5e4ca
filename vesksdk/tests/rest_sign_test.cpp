// Request signing against an independent transcription in Python (hashlib,
// hmac, urllib): testbed/rest_sign.py computes the URL the client must send.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "vesksdk/src/RestAPI.h"
#include "vesksdk/src/RestSign.h"

namespace {

using VeskSDK::RestAPI;

std::string restSignScript() { return KZPLAT::test::sourceTreePath(__FILE__, "../../testbed/rest_sign.py"); }

// One URL to sign. uriOrBase is the whole URL for the "sign" scheme and the part in front of path
// for the hmac scheme. The optionals keep an absent value apart from a present but empty one,
// because an empty body can be refused where an absent one is signed.
struct SignCase {
  const char* what;
  bool hmac;
  std::string uriOrBase;
  std::string path;                  // hmac only
  std::optional<std::string> query;  // hmac only
  std::optional<std::string> body;
};

const char kSignTestKey[] = "conf-ctrl key";

// Turns an absent value into a null pointer and an empty one into "". The pointer belongs to the
// optional's string, so it holds only while the case lives unchanged.
const char* signOpt(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

std::string signCaseResult(const SignCase& c) {
  if (!c.hmac) return RestAPI::signUri(c.uriOrBase, signOpt(c.body));
  return VeskSDK::signUriWithHmac(c.uriOrBase, c.path, signOpt(c.query), signOpt(c.body), kSignTestKey);
}

// The oracle's URL for every case, in order; empty when it could not run.
std::vector<std::string> signOracle(const std::vector<SignCase>& cases) {
  std::vector<KZPLAT::GenericMap> rows;
  for (const SignCase& c : cases) {
    KZPLAT::GenericMap row;
    row.setString("kind", c.hmac ? "hmac" : "sign");
    if (c.hmac) {
      row.setString("base", c.uriOrBase);
      row.setString("path", c.path);
      row.setString("key", kSignTestKey);
      if (c.query) row.setString("query", *c.query);
    } else {
      row.setString("uri", c.uriOrBase);
    }
    // An absent body leaves its key out of the row, so the script can tell it from an empty
    // string, as signOpt does for the C++ side.
    if (c.body) row.setString("body", *c.body);
    rows.push_back(row);
  }
  KZPLAT::GenericMap all;
  all.setObjectArray("cases", rows);
  KZPLAT::test::TempDir dir("vesk-sign");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(dir.file("cases.json")) << KZPLAT::genericMapToJson(all);
  std::string out;
  if (KZPLAT::test::runCommand("/usr/bin/python3 " + restSignScript() + " " + dir.file("cases.json"), &out) != 0) {
    return {};
  }
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string signParam(const std::string& url, const std::string& name) {
  const size_t at = url.find(name + "=");
  return at == std::string::npos ? "<none>" : url.substr(at + name.size() + 1);
}

// A case with query "a=N" whose signature holds both "+" and "/".
SignCase signCaseWithPlusAndSlash(bool hmac) {
  // Tries a=0, a=1 and so on. Whether base64 text holds the two characters depends on the digest,
  // so a query picked by hand could miss them. Key and order are fixed, so each run finds the same
  // n.
  for (int n = 0; n < 10000; ++n) {
    const std::string q = "a=" + std::to_string(n);
    SignCase c = hmac ? SignCase{"hmac with + and /", true, "https://cc.example/api/rest/external/v1/",
                                 "conferenceControl/1/mainImage", q, std::nullopt}
                      : SignCase{"sign with + and /", false, "https://h.example/p?" + q, "", std::nullopt,
                                 std::nullopt};
    const std::string sig = signParam(signCaseResult(c), hmac ? "signature" : "sign");
    // The hmac scheme percent-encodes its value, so there the characters show up as %2B and %2F.
    const bool plus = sig.find(hmac ? "%2B" : "+") != std::string::npos;
    const bool slash = sig.find(hmac ? "%2F" : "/") != std::string::npos;
    if (plus && slash) return c;
  }
  // The empty uriOrBase marks the failure; the caller asserts on it before it uses the case.
  return SignCase{"none found", hmac, "", "", std::nullopt, std::nullopt};
}

TEST(RestSign, BothSchemesMatchAnIndependentImplementation) {
  // 300 bytes go past the 100 that count and 40 stay below, so the cases cover a cut body and a
  // whole one in both schemes.
  const std::string body300 = std::string(150, 'x') + std::string(150, 'y');
  const std::string body40(40, 'z');
  const std::string base = "https://cc.example/api/rest/external/v1/";
  const std::string chair = "conferenceControl/9/mainImage";
  // The checks after the oracle pick cases 2, 3 and 5 by position, so a new case belongs at the
  // end of this list.
  std::vector<SignCase> cases = {
      {"GET, path only", false, "https://h.example/p", "", std::nullopt, std::nullopt},
      {"GET with query", false, "https://h.example/p?a=1", "", std::nullopt, std::nullopt},
      {"port in host", false, "https://h.example:8443/api/rest/v3/en/user/1/config?securityKey=k", "",
       std::nullopt, std::nullopt},
      {"300-byte body", false, "https://h.example/api/rest/v3/en/sdk/login", "", std::nullopt, body300},
      {"40-byte body", false, "https://h.example/api/rest/v3/en/sdk/login", "", std::nullopt, body40},
      {"present empty body", false, "https://h.example/p?a=1", "", std::nullopt, ""},
      {"chairman, empty body", true, base, chair, "enterpriseId=e1", ""},
      {"chairman, absent body", true, base, chair, "enterpriseId=e1", std::nullopt},
      {"chairman, 300-byte body", true, base, chair, "enterpriseId=e1", body300},
      {"chairman, 40-byte body", true, base, chair, "enterpriseId=e1", body40},
      {"no query", true, base, chair, std::nullopt, "{\"id\":1,\"type\":2}"},
  };
  const std::vector<SignCase> special = {signCaseWithPlusAndSlash(false), signCaseWithPlusAndSlash(true)};
  ASSERT_FALSE(special[0].uriOrBase.empty());
  ASSERT_FALSE(special[1].uriOrBase.empty());
  cases.insert(cases.end(), special.begin(), special.end());
  const std::vector<std::string> want = signOracle(cases);
  // Must stop the test on a short list, since the loop below reads want[i] for each case.
  ASSERT_EQ(want.size(), cases.size()) << "the oracle did not run";
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(signCaseResult(cases[i]), want[i]) << cases[i].what;

  // Port and host never enter the digest; the empty body leaves the value empty.
  EXPECT_EQ(signParam(signCaseResult(cases[2]), "sign"),
            signParam(RestAPI::signUri("https://other/api/rest/v3/en/user/1/config?securityKey=k", nullptr), "sign"));
  // A refused digest is logged; the host's standard output stays its own.
  {
    // Both captures begin before the signing call, so they see its output. Case 5 has a present
    // body of length 0, a combination that computeSignDigest refuses in the digest test below.
    KZPLAT::LogCapture logged;
    testing::internal::CaptureStdout();
    const std::string refused = signCaseResult(cases[5]);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(signParam(refused, "sign"), "");
    EXPECT_EQ(refused, "https://h.example/p?a=1&sign=");
    EXPECT_TRUE(logged.contains("VeskSDK::RestAPI::signUri : resultLen = 0"));
  }
  // Only the first 100 body bytes count.
  EXPECT_EQ(RestAPI::signUri(cases[3].uriOrBase, body300.c_str()),
            RestAPI::signUri(cases[3].uriOrBase, body300.substr(0, 100).c_str()));
  // "sign" carries base64 raw, "signature" percent-encoded.
  const std::string sign = signParam(signCaseResult(special[0]), "sign");
  EXPECT_NE(sign.find('+'), std::string::npos);
  EXPECT_NE(sign.find('/'), std::string::npos);
  // A 32-byte digest is ten groups of three bytes with two left over, so its base64 form ends in
  // one "=".
  EXPECT_EQ(sign.back(), '=');
  const std::string signature = signParam(signCaseResult(special[1]), "signature");
  EXPECT_NE(signature.find("%2B"), std::string::npos);
  EXPECT_NE(signature.find("%2F"), std::string::npos);
  EXPECT_EQ(signature.substr(signature.size() - 3), "%3D");
}

TEST(RestSign, UrlEncodeOfEveryByteMatchesQuotePlus) {
  std::string all;
  // Byte 0 is part of the input, so the encoder has to go by the string's length and not stop at a
  // terminator.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string want = KZPLAT::test::commandOutput(
      "/usr/bin/python3 -c \"import sys, urllib.parse; "
      "sys.stdout.write(urllib.parse.quote_plus(bytes(range(256)), safe=''))\"");
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(VeskSDK::urlEncode(all), want);
  EXPECT_EQ(VeskSDK::urlEncode("a b/c"), "a+b%2Fc");
  // Encoding works on bytes, not characters: the two UTF-8 bytes of one letter become two escapes.
  EXPECT_EQ(VeskSDK::urlEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(VeskSDK::urlEncode(""), "");
}

TEST(RestSign, DigestRefusesBadArgumentsAndLeavesOutputs) {
  const char data[] = "/p";
  const char body[] = "b";
  struct Row {
    const char* what;
    const char* data;
    size_t dataLength;
    const char* body;
    size_t bodyLength;
    bool outputs;
  };
  // Each row breaks one rule alone. "no data" keeps the length 2, for example, so the null pointer
  // must be what causes the refusal.
  const Row rows[] = {
      {"no data", nullptr, 2, nullptr, 0, true},       {"empty data", data, 0, nullptr, 0, true},
      {"absent body with length", data, 2, nullptr, 1, true}, {"present body, length 0", data, 2, body, 0, true},
      {"no outputs", data, 2, body, 1, false},
  };
  for (const Row& r : rows) {
    std::unique_ptr<uint8_t[]> digest;
    // 77 is a marker: a refused call must leave it in place, just as it must leave the digest
    // pointer null.
    size_t length = 77;
    EXPECT_EQ(VeskSDK::computeSignDigest(r.data, r.dataLength, r.body, r.bodyLength, r.outputs ? &digest : nullptr,
                                         r.outputs ? &length : nullptr),
              -1)
        << r.what;
    EXPECT_EQ(digest, nullptr) << r.what;
    EXPECT_EQ(length, 77u) << r.what;
  }
  std::unique_ptr<uint8_t[]> digest;
  size_t length = 0;
  // The same data with a body and its true length succeeds, so the refusals above come from the
  // broken argument and not from the data.
  ASSERT_EQ(VeskSDK::computeSignDigest(data, 2, body, 1, &digest, &length), 0);
  EXPECT_EQ(length, 32u);
  EXPECT_NE(digest, nullptr);
}

}  // namespace
