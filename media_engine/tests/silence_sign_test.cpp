// The silence-sign stage: one photo encoded as JPEG and posted to the
// testbed's application server (testbed/face_server.py) over HTTP and
// HTTPS, its answer read with every key's kind checked, and exactly one
// result per photo whatever happens.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Utils.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AISilenceSignProcessor.h"
#include "media_engine/src/AI/AIVideoProcessorCallbacks.h"
#include "media_engine/tests/FaceServerTestSupport.h"

namespace {

using KZSERVICE::AI_SilenceSignResult;

// Each row checks the outcome and also what is left in the result. Where the outcome is not kRead,
// the image id and the ids must be empty, even if a good value came first: in "user id as text"
// the 7 ahead of "8" must not stay behind.
TEST(SilenceSignAnswerTest, ReadsTheFirstCompleteEntryAndRefusesWrongKinds) {
  using Outcome = KZAI::SilenceSignAnswer;
  struct Row {
    const char* what;
    const char* answer;
    Outcome outcome;
    const char* imageId;
    std::vector<int32_t> ids;
  };
  // In "first complete entry" the reader passes over a, which has no userInfos, takes b although
  // its fileName is a number, and stops before c. In the wide id row 4294967297 is 2^32 + 1, so
  // its low 32 bits are 1, while -2 comes through unchanged.
  const Row rows[] = {
      {"ids of the users that have one",
       R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"x","userInfos":[{"userId":7},{"name":"n"}]}]})",
       Outcome::kRead, "x", {7}},
      {"first complete entry",
       R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"a"},{"fileName":1,"imageId":"b","userInfos":[{"userId":3},{"userId":4}]},)"
       R"({"fileName":"0.jpg","imageId":"c","userInfos":[{"userId":5}]}]})",
       Outcome::kRead, "b", {3, 4}},
      {"wide id keeps its low 32 bits",
       R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"w","userInfos":[{"userId":4294967297},{"userId":-2}]}]})",
       Outcome::kRead, "w", {1, -2}},
      {"no users", R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"e","userInfos":[{}]}]})", Outcome::kRead,
       "e", {}},
      {"no complete entry", R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"x"}]})", Outcome::kNoEntry, "",
       {}},
      {"no content", R"({"status":0})", Outcome::kNoEntry, "", {}},
      {"no status", R"({"content":[]})", Outcome::kNoStatus, "", {}},
      {"not JSON", "<html>", Outcome::kNoStatus, "", {}},
      {"error status", R"({"status":3})", Outcome::kErrorStatus, "", {}},
      {"status as text", R"({"status":"0"})", Outcome::kUnusable, "", {}},
      {"error message as number", R"({"status":3,"errorMsg":5})", Outcome::kUnusable, "", {}},
      {"content as object", R"({"status":0,"content":{"fileName":"0.jpg"}})", Outcome::kUnusable, "", {}},
      {"image id as number",
       R"({"status":0,"content":[{"fileName":"0.jpg","imageId":5,"userInfos":[{"userId":7}]}]})", Outcome::kUnusable,
       "", {}},
      {"user infos as ids", R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"x","userInfos":[7]}]})",
       Outcome::kUnusable, "", {}},
      {"user id as text",
       R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"x","userInfos":[{"userId":7},{"userId":"8"}]}]})",
       Outcome::kUnusable, "", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AI_SilenceSignResult result;
    // The caller owns this flag. It is set beforehand to show that reading an answer leaves it
    // alone, whatever the outcome.
    result.last = true;
    EXPECT_EQ(KZAI::readSilenceSignAnswer(row.answer, result), row.outcome);
    EXPECT_EQ(result.imageId, row.imageId);
    EXPECT_EQ(result.faceIds, row.ids);
    EXPECT_TRUE(result.last);
  }
  KZPLAT::LogCapture log;
  AI_SilenceSignResult result;
  KZAI::readSilenceSignAnswer(R"({"status":4,"errorMsg":"no such key"})", result);
  // The text is matched as it stands, spelling included, so the log line and this string have to
  // change together.
  EXPECT_TRUE(log.contains("whole picuture fr fail error code: 4. error msg no such key"));
}

// What the stage reported, in order: "photo" and "result".
class SilenceSignRecorder : public KZAI::AISilenceSignProcessorCallback {
 public:
  // Does not notify, because waitResults looks only at the results. A test that waits for photos
  // polls events() instead.
  void onPhotoTaken() override {
    std::lock_guard<std::mutex> lock(_lock);
    _events.push_back("photo");
  }
  // The event and the result are added under one lock, so once waitResults has seen a result, its
  // "result" event is in the list too.
  void onSilenceSignResult(const AI_SilenceSignResult& result) override {
    std::lock_guard<std::mutex> lock(_lock);
    _events.push_back("result");
    _results.push_back(result);
    _changed.notify_all();
  }
  // Waits (bounded) for the count-th result.
  bool waitResults(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(_lock);
    // The predicate is checked before sleeping as well, so a result that came in before the call
    // counts. The count covers the recorder's whole life, which is why loops wait for r + 1, and
    // false means the bound passed with too few results.
    return _changed.wait_for(lock, bound, [&] { return _results.size() >= count; });
  }
  // Returns a copy made under the lock, so a test can walk through it while further callbacks
  // append.
  std::vector<AI_SilenceSignResult> results() {
    std::lock_guard<std::mutex> lock(_lock);
    return _results;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(_lock);
    return _events;
  }

 private:
  std::mutex _lock;
  std::condition_variable _changed;
  std::vector<std::string> _events;
  std::vector<AI_SilenceSignResult> _results;
};

// A smooth picture in I420 or NV12 (JPEG keeps it well) and its luma.
std::shared_ptr<KZPLAT::Sample> silenceSignFrame(int width, int height, int32_t fmt = KZME::kPixelFormatI420) {
  // A full luma plane plus two quarter-size chroma planes, or one interleaved plane of the same
  // total: 640x360 gives 230400 + 115200 = 345600 bytes.
  const int size = width * height * 3 / 2;
  auto frame = std::make_shared<KZPLAT::Sample>(uint32_t(size), uint32_t(sizeof(KZME::VideoSampleParam)), 0);
  auto* param = frame->emplaceParam<KZME::VideoSampleParam>();
  param->w = uint16_t(width);
  param->h = uint16_t(height);
  param->fmt = fmt;
  uint8_t* data = frame->getData();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The values stay between 58 and 198, so the cast to a byte never wraps and the picture has
      // no hard edges.
      data[y * width + x] = uint8_t(128 + 70 * std::sin(x / 41.0) * std::cos(y / 29.0));
    }
  }
  // The chroma bytes go from 110 to 139 in runs of 64. The same fill serves both formats because
  // their chroma takes equally many bytes, and the tests compare only luma.
  for (int i = width * height; i < size; ++i) data[i] = uint8_t(110 + (i / 64) % 30);
  return frame;
}

using SilenceServerAnswer = facesrvtest::FaceServerAnswer;
using SilenceServerPart = facesrvtest::FaceServerPart;

// The processor is handed the address of _recorder, so the recorder must outlive it. Tests keep
// the processor in a local variable, which is destroyed at the end of the test body, before
// TearDown and before the members here.
class SilenceSignServerTest : public ::testing::Test {
 protected:
  // The engine configuration is a singleton and the environment belongs to the process, so
  // whatever a test leaves in them would reach the tests that run after it.
  void TearDown() override {
    _server.stop();
    unsetenv("SSL_CERT_FILE");
    unsetenv("CURL_CA_BUNDLE");
    setServer("");
  }
  // The key goes with the address: a server gets "room-key", and an empty address clears both.
  static void setServer(const std::string& server) {
    KZME::EngineConfig::getInstance().setMatrixApplicationServer(server);
    KZME::EngineConfig::getInstance().setSecurityKey(server.empty() ? "" : "room-key");
  }

  void startServer(const std::vector<SilenceServerAnswer>& answers, bool tls = false) {
    const std::string url = _server.start(answers, tls);
    // ASSERT_FALSE leaves only this helper. Without an url the configuration is not touched and
    // the calling test carries on, its failure already recorded.
    ASSERT_FALSE(url.empty());
    setServer(url);
  }

  std::vector<SilenceServerPart> nextRequest() { return _server.nextRequest("/ai/face/detectAndRecognize"); }

  std::unique_ptr<KZAI::AISilenceSignProcessor> makeProcessor() {
    auto processor = std::make_unique<KZAI::AISilenceSignProcessor>("AISilenceSign", "sip:room@example.org");
    // The callback is set before start() so that no photo or result can be reported without the
    // recorder seeing it.
    processor->setCallback(&_recorder);
    processor->start();
    return processor;
  }

  KZPLAT::test::TempDir _dir{"silencesign"};
  facesrvtest::FaceServer _server;
  SilenceSignRecorder _recorder;
};

// The second user has a name but no userId, so the ids read from this answer are just 7.
const char* const silenceSignRecognised =
    R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"x","userInfos":[{"userId":7},{"name":"n"}]}]})";

// One processor sends an I420 photo and then an NV12 one. The list holds a single answer, and the
// test counts on the server giving it for both photos.
TEST_F(SilenceSignServerTest, PhotoAndDescriptionReachTheServerInOneRequest) {
  ASSERT_EQ(KZPLAT::test::runCommand("command -v djpeg >/dev/null"), 0) << "djpeg (libjpeg-turbo-progs) is needed";
  startServer({{200, silenceSignRecognised}});
  auto processor = makeProcessor();
  struct Row {
    const char* what;
    int32_t fmt;
  };
  const Row rows[] = {{"I420", KZME::kPixelFormatI420}, {"NV12", KZME::kPixelFormatNV12}};
  for (size_t r = 0; r < 2; ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.what);
    KZPLAT::LogCapture log;
    const auto frame = silenceSignFrame(1920, 1080, row.fmt);
    // Set ahead of putData so that the photo is taken with it. Only the second photo is the last
    // one, so both values are seen in the results.
    processor->setLast(r == 1);
    processor->putData(frame, "ai_silence_sign_sourceId");
    // The server answers once its line (the photo in base64, more than a
    // pipe holds) has been read.
    const std::vector<SilenceServerPart> parts = nextRequest();
    // The parts are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_TRUE(_recorder.waitResults(r + 1));

    EXPECT_EQ(parts[0].name, "metadata");
    EXPECT_EQ(parts[0].filename, "");
    ASSERT_FALSE(parts[0].data.empty());
    // The description is sent with a closing NUL byte, which is cut off before the JSON is parsed.
    EXPECT_EQ(parts[0].data.back(), '\0');
    const KZPLAT::GenericMap body = KZPLAT::jsonToGenericMap(parts[0].data.substr(0, parts[0].data.size() - 1));
    EXPECT_EQ(body.getInteger("version"), 1);
    // The content is JSON text held in a string, not a nested object, so it takes a second parse
    // to get at its keys.
    ASSERT_EQ(body.getType("content"), KZPLAT::GenericMap::kTypeString);
    const KZPLAT::GenericMap content = KZPLAT::jsonToGenericMap(body.getString("content"));
    EXPECT_EQ(content.getString("termUri"), "sip:room@example.org");
    EXPECT_EQ(content.getString("securityKey"), "room-key");
    ASSERT_EQ(content.getObjectArray("faceData").size(), 1u);
    EXPECT_EQ(content.getObjectArray("faceData")[0].getString("fileName"), "0.jpg");
    // The entry holds fileName and nothing else.
    EXPECT_EQ(content.getObjectArray("faceData")[0].size(), 1u);

    EXPECT_EQ(parts[1].name, "0.jpg");
    EXPECT_EQ(parts[1].filename, "0.jpg");
    EXPECT_EQ(parts[1].type, "image/jpeg");
    const std::string file = _dir.file("photo.jpg");
    // The temporary stream closes at the end of this statement, so the photo is completely on disk
    // before djpeg opens it.
    std::ofstream(file, std::ios::binary) << parts[1].data;
    const std::string gray = KZPLAT::test::commandOutput("djpeg -grayscale -pnm " + file);
    const std::string header = "P5\n1920 1080\n255\n";
    // The header is 17 bytes long and each pixel takes one, so 1920x1080 comes to 2073617 bytes.
    // The check also keeps the loop below inside the string.
    ASSERT_EQ(gray.size(), header.size() + 1920u * 1080u);
    ASSERT_EQ(gray.substr(0, header.size()), header);
    double sum = 0;
    for (size_t i = 0; i < 1920u * 1080u; ++i) {
      // The frame starts with its luma rows, packed without padding, so index i is the same pixel
      // in both pictures.
      const double d = double(uint8_t(gray[header.size() + i])) - frame->getData()[i];
      sum += d * d;
    }
    // This is the PSNR of the luma. More than 35 dB means a mean squared error below about 20.6,
    // so a picture with shifted or swapped rows would not pass.
    EXPECT_GT(10 * std::log10(255.0 * 255.0 / (sum / (1920.0 * 1080.0))), 35.0);

    const AI_SilenceSignResult result = _recorder.results().back();
    EXPECT_EQ(result.imageId, "x");
    EXPECT_EQ(result.faceIds, std::vector<int32_t>{7});
    EXPECT_EQ(result.last, r == 1);
    EXPECT_TRUE(log.contains(std::string("AISilenceSignResult: imageId x last ") + (r == 1 ? "1" : "0") +
                             " faceIds [7,]"));
    // The key travels in the request but must not show up in the log.
    EXPECT_FALSE(log.contains("room-key"));
  }
  EXPECT_EQ(_recorder.events(), (std::vector<std::string>{"photo", "result", "photo", "result"}));
}

// The same processor takes all the photos, so each row also shows that the outcome before it did
// not stop the stage.
TEST_F(SilenceSignServerTest, EveryPhotoEndsInOneResultCarryingItsLast) {
  struct Row {
    const char* what;
    SilenceServerAnswer answer;
    bool last;
    const char* imageId;
    std::vector<int32_t> ids;
    const char* logged;
  };
  // The 404 row carries a body that would read well, so the HTTP status alone must be enough to
  // drop it. The last row is one byte longer than kMaxAnswerBytes allows.
  const std::vector<Row> rows{
      {"recognised", {200, silenceSignRecognised}, true, "x", {7}, "resp {"},
      {"error status without message", {200, R"({"status":3})"}, false, "", {},
       "whole picuture fr fail error code: 3. error msg "},
      {"not found", {404, silenceSignRecognised}, true, "", {}, "curl_easy_perform() failed: retCode: 404"},
      {"wrong kinds",
       {200, R"({"status":0,"content":[{"fileName":"0.jpg","imageId":"x","userInfos":[{"userId":"7"}]}]})"},
       false, "", {}, "AISilenceSignResult: imageId  last 0 faceIds []"},
      {"answer too long", {200, std::string(KZAI::AISilenceSignProcessor::kMaxAnswerBytes + 1, ' ')}, true, "", {},
       "curl_easy_perform() failed: Failed writing"},
  };
  std::vector<SilenceServerAnswer> answers;
  // The answers are queued in row order, so request r gets the answer of row r.
  for (const Row& row : rows) answers.push_back(row.answer);
  startServer(answers);
  auto processor = makeProcessor();
  const auto frame = silenceSignFrame(640, 360);
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.what);
    KZPLAT::LogCapture log;
    processor->setLast(row.last);
    processor->putData(frame, "ai_silence_sign_sourceId");
    EXPECT_EQ(nextRequest().size(), 2u);
    ASSERT_TRUE(_recorder.waitResults(r + 1));
    const AI_SilenceSignResult result = _recorder.results().back();
    EXPECT_EQ(result.imageId, row.imageId);
    EXPECT_EQ(result.faceIds, row.ids);
    EXPECT_EQ(result.last, row.last);
    EXPECT_TRUE(log.contains(row.logged));
  }
  // A frame it cannot read still ends in a photo and an empty result.
  auto odd = silenceSignFrame(640, 360);
  // Only the declared width becomes odd; the buffer keeps the size made for 640 pixels.
  odd->getParam<KZME::VideoSampleParam>()->w = 641;
  processor->setLast(true);
  processor->putData(odd, "ai_silence_sign_sourceId");
  ASSERT_TRUE(_recorder.waitResults(rows.size() + 1));
  EXPECT_TRUE(_recorder.results().back().imageId.empty());
  EXPECT_TRUE(_recorder.results().back().last);
  EXPECT_EQ(_recorder.events().size(), 2 * (rows.size() + 1));
}

// The third value of the answer makes the server hold it back, so the first request is still open
// when stop() is called.
TEST_F(SilenceSignServerTest, StopEndsAHeldRequestWithAnEmptyResult) {
  startServer({{200, silenceSignRecognised, 30}});
  auto processor = makeProcessor();
  processor->setLast(true);
  processor->putData(silenceSignFrame(640, 360), "ai_silence_sign_sourceId");
  // Waiting for the request to arrive makes sure that the first photo is in flight before the
  // second one is put.
  ASSERT_EQ(nextRequest().size(), 2u);
  // A second photo waits behind the held request.
  processor->putData(silenceSignFrame(640, 360), "ai_silence_sign_sourceId");
  // Both events are photos, as no answer has come yet. A photo is therefore reported without
  // waiting for the request ahead of it.
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return _recorder.events().size() == 2; }));
  const auto stoppedAt = std::chrono::steady_clock::now();
  processor->stop();
  ASSERT_TRUE(_recorder.waitResults(2, std::chrono::seconds(5)));
  // The time is taken after both results are in, so the one second covers stop() and the results
  // together. The five seconds above only limit how long a failing run waits.
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(1));
  for (const AI_SilenceSignResult& result : _recorder.results()) {
    EXPECT_TRUE(result.imageId.empty());
    EXPECT_TRUE(result.faceIds.empty());
    EXPECT_TRUE(result.last);
  }
  // Destroying a processor that has already been stopped must work too, and the recorder is still
  // alive here.
  processor.reset();
}

TEST_F(SilenceSignServerTest, OnlyATrustedCertificateCarriesThePhoto) {
  startServer({{200, silenceSignRecognised}}, true);
  struct Row {
    const char* what;
    std::string caFile;
    bool recognised;
  };
  const Row rows[] = {{"another CA", KZPLAT::test::testCa().otherCa, false},
                      {"the server's CA", KZPLAT::test::testCa().ca, true}};
  for (size_t r = 0; r < 2; ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(row.what);
    // The variable is set before the processor is made, and each row makes a new one, so no
    // connection from the earlier row can be reused.
    setenv("SSL_CERT_FILE", row.caFile.c_str(), 1);
    unsetenv("CURL_CA_BUNDLE");  // it would come first
    KZPLAT::LogCapture log;
    auto processor = makeProcessor();
    processor->putData(silenceSignFrame(640, 360), "ai_silence_sign_sourceId");
    // Only a trusted connection carries the request to the server.
    if (row.recognised) {
      EXPECT_EQ(nextRequest().size(), 2u);
    }
    ASSERT_TRUE(_recorder.waitResults(r + 1));
    EXPECT_EQ(_recorder.results().back().imageId, row.recognised ? "x" : "");
    // The failure must be logged in the refused case and must be absent in the accepted one.
    EXPECT_EQ(log.contains("curl_easy_perform() failed: "), !row.recognised);
  }
}

}  // namespace
