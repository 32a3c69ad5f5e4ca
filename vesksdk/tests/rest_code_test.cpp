// Server refusals to result codes and result codes to the callback's error
// numbers, as one table.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "vesksdk/src/RestAPI.h"

namespace {

using VeskSDK::RestAPI;

// Records onError only; the other slots are not reached here.
class RestErrorRecorder : public VeskSDK::RestApiCallback {
 public:
  void onGetExUserIdResponse(int32_t, VeskSDK::RestExUserIdResponse) override {}
  void onLoginResponse(int32_t, VeskSDK::RestLoginResponse) override {}
  void onServerConfigResponse(VeskSDK::RestServerConfigResponse) override {}
  void onUserConfigChanged(VeskSDK::RestUserConfig) override {}
  void onGetCallUriResponse(int32_t, VeskSDK::RestGetCallUriResponse) override {}
  void onValidateCalleePasswordResponse(int32_t, VeskSDK::RestGetCallUriResponse) override {}
  void onError(int32_t error) override { errors.push_back(error); }
  std::vector<int32_t> errors;
};

struct RestCodeRow {
  long status;
  std::string answer;
  int32_t code;
  int32_t error;  // onError's number for the code
};

void PrintTo(const RestCodeRow& row, std::ostream* os) {
  *os << "status " << row.status << ", answer '" << row.answer << "'";
}

// Takes long long so that the table can also write a number beyond 32 bits, such as 4118 + 2^32 =
// 4294971414.
std::string restErrorAnswer(long long errorCode) { return "{\"errorCode\":" + std::to_string(errorCode) + "}"; }

std::vector<RestCodeRow> restCodeRows() {
  // Statuses in the 200s give code 0 whatever the body holds, even errorCode 4118, which gives
  // 1044 under status 400.
  std::vector<RestCodeRow> rows = {
      {200, "", 0, 3}, {204, "", 0, 3}, {299, "not json", 0, 3}, {201, restErrorAnswer(4118), 0, 3},
  };
  const std::pair<int, int32_t> badRequest[] = {
      {467, 1039},   {639, 1034},   {640, 1035},    {641, 1036},   {2004, 1040},   {2009, 1041},
      {2025, 1042},  {2030, 1002},  {2034, 1003},   {2037, 1004},  {3069, 1043},   {3080, 1006},
      {3903, 1007},  {3904, 1008},  {4118, 1044},   {60001, 1045}, {80003, 1046},  {90002, 1037},
      {90003, 1038}, {600001, 1033}, {700001, 1009}, {700002, 1009}, {700003, 1010}, {2001, 1001},
  };
  for (const auto& m : badRequest) {
    // Three codes have an error number of their own: 1044 gives 7, 1045 gives 1 and 1046 gives 6.
    // The others share 3. So errorCode 80003 under status 400 becomes 1046 and reaches the host as
    // 6.
    rows.push_back({400, restErrorAnswer(m.first), m.second, m.second == 1044 ? 7 : m.second == 1045 ? 1 :
                                                                  m.second == 1046 ? 6 : 3});
  }
  // The status takes part in the choice: 2009 is 1041 under 400 but 1032 here, while 600001 is
  // 1033 under both. The last two rows, 4118 and 467, have a code of their own under 400 and fall
  // back to 1013 here.
  const std::pair<int, int32_t> forbidden[] = {
      {2001, 1014}, {2008, 1015}, {2009, 1032}, {2018, 1017}, {2024, 1018}, {2030, 1019}, {2032, 1020},
      {2033, 1021}, {2034, 1022}, {2035, 1023}, {2036, 1024}, {2040, 1025}, {2043, 1026}, {3080, 1027},
      {4101, 1028}, {4102, 1029}, {4103, 1030}, {4104, 1031}, {600001, 1033}, {4118, 1013}, {467, 1013},
  };
  for (const auto& m : forbidden) rows.push_back({403, restErrorAnswer(m.first), m.second, 3});
  // Fallbacks and edges. A 400 without a usable errorCode gives 1001 and a 403 gives 1013, while
  // 401 and 410 keep their code even with 4118 in the body. 199 and 300 lie just outside the
  // success range and give 1047.
  const std::vector<RestCodeRow> others = {
      {400, "", 1001, 3},
      {400, "{\"other\":4118}", 1001, 3},
      {400, "not json", 1001, 3},
      // Another JSON type counts as absent; a wide integer keeps its low 32 bits.
      {400, "{\"errorCode\":\"4118\"}", 1001, 3},
      {400, "{\"errorCode\":4118.0}", 1001, 3},
      {400, restErrorAnswer(4118LL + (1LL << 32)), 1044, 7},
      {403, "not json", 1013, 3},
      {403, "", 1013, 3},
      {401, "", 1012, 3},
      {401, restErrorAnswer(4118), 1012, 3},
      {410, restErrorAnswer(4118), 1011, 3},
      {500, "", 1047, 3},
      {404, restErrorAnswer(4118), 1047, 3},
      {199, "", 1047, 3},
      {300, "", 1047, 3},
      {0, "", 1047, 3},
  };
  rows.insert(rows.end(), others.begin(), others.end());
  return rows;
}

class RestCode : public ::testing::TestWithParam<RestCodeRow> {};

TEST_P(RestCode, StatusAndAnswerGiveCodeAndErrorNumber) {
  const RestCodeRow& row = GetParam();
  EXPECT_EQ(RestAPI::toRestApiCode(row.status, row.answer), row.code);
  RestErrorRecorder recorder;
  RestAPI client("h", "c", "k", &recorder, nullptr);
  client.notifyError(row.code);
  // Compares the whole list, so a missing or a second onError call fails as well as a wrong
  // number. notifyError must have called back by the time it returns.
  EXPECT_EQ(recorder.errors, std::vector<int32_t>{row.error});
}

INSTANTIATE_TEST_SUITE_P(StatusTable, RestCode, ::testing::ValuesIn(restCodeRows()),
                         [](const ::testing::TestParamInfo<RestCodeRow>& info) {
                           // gtest needs unique names, and status with code is not enough: 700001
                           // and 700002 both give 400 and 1009. The index tells them apart; the
                           // first 400 row becomes Row4_Status400_Code1039.
                           return "Row" + std::to_string(info.index) + "_Status" +
                                  std::to_string(info.param.status) + "_Code" + std::to_string(info.param.code);
                         });

}  // namespace
