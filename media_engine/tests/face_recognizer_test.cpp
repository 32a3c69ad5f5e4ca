// The face recognizer: detection on reduced frames with boxes clamped to
// the image, and recognition requests against the testbed's application
// server (testbed/face_server.py) over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kzfd/src/DetectorLog.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Utils.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/FaceRecognizer.h"
#include "media_engine/src/AI/FaceThumbnail.h"
#include "media_engine/tests/FaceServerTestSupport.h"

namespace {

using KZFD::CFaceInfo;
using KZME::AIFaceRect;

CFaceInfo faceBox(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
  CFaceInfo face;
  face.x1 = x1;
  face.y1 = y1;
  face.x2 = x2;
  face.y2 = y2;
  // The five landmarks lie on the box's diagonal at 1/6 to 5/6 of its sides, stored as x and y in
  // turn. A box from 0 to 60 gets 10, 20, 30, 40 and 50 on both axes.
  for (int k = 0; k < 5; ++k) {
    face.landmarks[2 * k] = x1 + (x2 - x1) * (k + 1) / 6;
    face.landmarks[2 * k + 1] = y1 + (y2 - y1) * (k + 1) / 6;
  }
  return face;
}

// Scripted detector: answers with the boxes `script` gives for the image
// size it is handed, and records what it was told.
struct FaceDetectorRecord {
  std::function<std::vector<CFaceInfo>(int, int)> script;
  std::vector<std::string> calls;
  // Both sizes stay 0 until detect is called. Several tests rely on this to show that the detector
  // was never asked.
  int width = 0;
  int height = 0;
};

// The recognizer owns its detector through a unique_ptr, so the test cannot reach it afterwards.
// The record is shared instead: a test can change the script or read the calls while the
// recognizer holds the detector.
class ScriptedFaceDetector : public KZFD::CFaceDector {
 public:
  explicit ScriptedFaceDetector(std::shared_ptr<FaceDetectorRecord> record) : _record(std::move(record)) {}
  // The size is noted even when there is no script. Faces are appended, so whatever the caller
  // already had in the list stays.
  void detect(const unsigned char*, int width, int height, std::vector<CFaceInfo>& faces) override {
    _record->width = width;
    _record->height = height;
    if (_record->script) {
      for (const CFaceInfo& face : _record->script(width, height)) faces.push_back(face);
    }
  }
  void setMinFaceSize(int size) override { _record->calls.push_back("minFaceSize " + std::to_string(size)); }
  // Stride calls leave no trace, so the expected call lists in the settings test say nothing about
  // them.
  void setStride(int) override {}
  void setScaleFactor(float factor) override { _record->calls.push_back("scale " + std::to_string(factor)); }
  void setThresholds(const std::vector<float>& t) override {
    // to_string prints floats with six decimals, which is why the expected texts read 0.500000 and
    // not 0.5.
    std::string text = "thresholds";
    for (float v : t) text += " " + std::to_string(v);
    _record->calls.push_back(text);
  }
  void setPreciseMode(bool precise) override { _record->calls.push_back("precise " + std::to_string(precise)); }

 private:
  std::shared_ptr<FaceDetectorRecord> _record;
};

// A smooth I420 picture (JPEG keeps it well), `spare` bytes short or long.
std::shared_ptr<KZPLAT::Sample> recognizerFrame(int width, int height, int32_t fmt = KZME::kPixelFormatI420,
                                          int spare = 0) {
  // I420 takes one byte of luma per pixel and half as much again for chroma: 640 x 360 needs
  // 345600 bytes. A negative `spare` must not reach into the luma, because the loop below writes
  // width * height bytes whatever the size is.
  const int size = width * height * 3 / 2 + spare;
  auto frame = std::make_shared<KZPLAT::Sample>(uint32_t(size), uint32_t(sizeof(KZME::VideoSampleParam)), 0);
  auto* param = frame->emplaceParam<KZME::VideoSampleParam>();
  param->w = uint16_t(width);
  param->h = uint16_t(height);
  param->fmt = fmt;
  uint8_t* data = frame->getData();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The wave stays between 68 and 188, so nothing is clipped and there are no hard edges.
      data[y * width + x] = uint8_t(128 + 60 * std::sin(x / 23.0) * std::cos(y / 17.0));
    }
  }
  for (int i = width * height; i < size; ++i) data[i] = uint8_t(100 + i % 7);
  return frame;
}

class FaceRecognizerTest : public ::testing::Test {
 protected:
  // Detection needs a configured server, so even tests that never contact one must set an address.
  // The tests that do send requests replace it with the address of a running server.
  void SetUp() override { setServer("http://127.0.0.1:9"); }
  void TearDown() override { setServer(""); }
  // Address and key live in the process-wide configuration and are set and cleared together, so
  // TearDown must clear them or the next test would inherit them.
  static void setServer(const std::string& server) {
    KZME::EngineConfig::getInstance().setMatrixApplicationServer(server);
    KZME::EngineConfig::getInstance().setSecurityKey(server.empty() ? "" : "face-key");
  }
  std::unique_ptr<KZAI::CFaceRecognizer> makeRecognizer() {
    return std::make_unique<KZAI::CFaceRecognizer>(std::make_unique<ScriptedFaceDetector>(_detector));
  }
  std::shared_ptr<FaceDetectorRecord> _detector = std::make_shared<FaceDetectorRecord>();
};

TEST_F(FaceRecognizerTest, LargeFramesAreReducedBeforeDetection) {
  struct Row {
    int width, height, detWidth, detHeight;
  };
  // The middle row shows that the reduction goes by area and not by fitting both sides into 1280 x
  // 720. 1214 x 758 has 920212 pixels against 921600 and keeps the 8:5 shape to within rounding,
  // though 758 is more than 720. A frame already at that size is left as it is.
  const Row rows[] = {{1920, 1080, 1280, 720}, {1920, 1200, 1214, 758}, {1280, 720, 1280, 720}};
  // The box covers whatever image the detector is given, so the result must be the full range on
  // both axes at each size. Rectangles are reported in ten-thousandths of the image, which makes
  // them independent of the reduction.
  _detector->script = [](int w, int h) { return std::vector<CFaceInfo>{faceBox(0, 0, w, h)}; };
  auto recognizer = makeRecognizer();
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height));
    int32_t detWidth = 0, detHeight = 0;
    std::vector<CFaceInfo> faces;
    KZME::AIParam result;
    ASSERT_TRUE(recognizer->detect(recognizerFrame(row.width, row.height), detWidth, detHeight, faces, result));
    EXPECT_EQ(detWidth, row.detWidth);
    EXPECT_EQ(detHeight, row.detHeight);
    EXPECT_EQ(_detector->width, row.detWidth);
    EXPECT_EQ(_detector->height, row.detHeight);
    EXPECT_EQ(result.type, 1);
    EXPECT_EQ(result.faces, (std::vector<AIFaceRect>{{-1, 0, 0, 10000, 10000}}));
  }
}

TEST_F(FaceRecognizerTest, BoxesAreClampedToTheImageAndSliversDropped) {
  struct Row {
    const char* what;
    CFaceInfo face;
    bool kept;
    AIFaceRect rect;
  };
  // The expected rectangles are left, top, right and bottom after the id. For the first row, 128
  // of 1280 and 72 of 720 are both 1000. Coordinates beyond the image are clamped first: 1500
  // becomes 1280, hence 10000. A box from 1279 to 1400 is one pixel wide after clamping and is
  // dropped.
  const Row rows[] = {
      {"inside", faceBox(128, 72, 640, 360), true, {-1, 1000, 1000, 5000, 5000}},
      {"across left and top", faceBox(-100, -50, 640, 360), true, {-1, 0, 0, 5000, 5000}},
      {"across right and bottom", faceBox(640, 360, 1500, 900), true, {-1, 5000, 5000, 10000, 10000}},
      {"outside right", faceBox(1300, 100, 1400, 200), false, {}},
      {"outside left", faceBox(-200, 100, -20, 200), false, {}},
      {"outside bottom", faceBox(100, 800, 200, 900), false, {}},
      {"outside top", faceBox(100, -300, 200, -10), false, {}},
      {"one pixel at the right edge", faceBox(1279, 100, 1400, 200), false, {}},
      {"inverted", faceBox(600, 300, 500, 400), false, {}},
  };
  std::vector<CFaceInfo> script;
  std::vector<AIFaceRect> expected;
  for (const Row& row : rows) {
    script.push_back(row.face);
    if (row.kept) expected.push_back(row.rect);
  }
  // All boxes go through one call, so the test covers the filtering and the order of the survivors
  // together.
  _detector->script = [&script](int, int) { return script; };
  auto recognizer = makeRecognizer();
  int32_t detWidth = 0, detHeight = 0;
  std::vector<CFaceInfo> faces;
  KZME::AIParam result;
  ASSERT_TRUE(recognizer->detect(recognizerFrame(1280, 720), detWidth, detHeight, faces, result));
  EXPECT_EQ(result.faces, expected);
  ASSERT_EQ(faces.size(), expected.size());
  size_t next = 0;
  for (const Row& row : rows) {
    if (!row.kept) continue;
    SCOPED_TRACE(row.what);
    // The face list keeps the detector's own coordinates and just the result is clamped: the
    // second row still has x1 = -100 here while its rectangle starts at 0. Both lists drop the
    // same boxes and stay in step by index.
    EXPECT_EQ(faces[next].x1, row.face.x1);
    EXPECT_EQ(faces[next].x2, row.face.x2);
    ++next;
  }
  // Nothing usable: no result at all.
  _detector->script = [](int, int) { return std::vector<CFaceInfo>{faceBox(1300, 100, 1400, 200)}; };
  // List and result are emptied first, so that leftovers of the earlier call cannot be taken for
  // new finds.
  faces.clear();
  result = KZME::AIParam();
  EXPECT_FALSE(recognizer->detect(recognizerFrame(1280, 720), detWidth, detHeight, faces, result));
  EXPECT_TRUE(faces.empty());
  EXPECT_TRUE(result.faces.empty());
}

TEST_F(FaceRecognizerTest, FramesItCannotReadAreRefusedUntouched) {
  // The script would report a face for whatever size it got, so an empty result comes from
  // refusing the frame and not from a detector that found nothing.
  _detector->script = [](int w, int h) { return std::vector<CFaceInfo>{faceBox(0, 0, w, h)}; };
  struct Row {
    const char* what;
    std::shared_ptr<KZPLAT::Sample> frame;
  };
  const Row rows[] = {
      {"NV12", recognizerFrame(640, 360, KZME::kPixelFormatNV12)},
      {"shorter than its size", recognizerFrame(640, 360, KZME::kPixelFormatI420, -1)},
      {"odd width", recognizerFrame(641, 360)},
      {"none", nullptr},
  };
  auto recognizer = makeRecognizer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int32_t detWidth = 0, detHeight = 0;
    std::vector<CFaceInfo> faces;
    KZME::AIParam result;
    EXPECT_FALSE(recognizer->detect(row.frame, detWidth, detHeight, faces, result));
    // False means that the frame itself was refused. A request that fails later still returns
    // true, with unnamed faces, as the server tests show.
    EXPECT_FALSE(recognizer->recognize(row.frame, {faceBox(0, 0, 100, 100)}, result, 640, 360));
    EXPECT_EQ(_detector->width, 0);
    EXPECT_TRUE(faces.empty());
    EXPECT_TRUE(result.faces.empty());
  }
}

TEST_F(FaceRecognizerTest, DetectorSettingsAtConstructionThenFromTheProcessor) {
  auto recognizer = makeRecognizer();
  KZME::AIFaceDetectionProcessorParam param;
  param.thresholds = {0.5f, 0.6f, 0.8f};
  param.scaleFactor = 0.7f;
  param.minFaceSize = 40;
  param.preciseMode = false;
  recognizer->updateParam(param);
  // The first four calls come from the constructor and the last four from updateParam. The
  // comparison is on the whole list, so a changed order or an extra call fails as well.
  EXPECT_EQ(_detector->calls,
            (std::vector<std::string>{"thresholds 0.900000 0.700000 0.700000", "scale 0.500000", "minFaceSize 60",
                                      "precise 1", "thresholds 0.500000 0.600000 0.800000", "scale 0.700000",
                                      "minFaceSize 40", "precise 0"}));
  // Without a detector nothing is found and settings go nowhere.
  KZAI::CFaceRecognizer none{std::unique_ptr<KZFD::CFaceDector>()};
  none.updateParam(param);
  int32_t detWidth = 0, detHeight = 0;
  std::vector<CFaceInfo> faces;
  KZME::AIParam result;
  // The server is set and the frame is readable, which leaves the missing detector as the reason
  // for the refusal.
  EXPECT_FALSE(none.detect(recognizerFrame(640, 360), detWidth, detHeight, faces, result));
}

TEST_F(FaceRecognizerTest, DetectorLinesReachThePlatformLogVerbatim) {
  auto recognizer = makeRecognizer();
  struct Row {
    int detectorLevel;
    int level;  // -1: dropped
  };
  // Detector levels are shifted to the platform's: 0 is not logged at all, and 4, above the
  // highest known level, still counts as an error.
  const Row rows[] = {{0, -1}, {1, KZPLAT::kLogInfo}, {2, KZPLAT::kLogWarning}, {3, KZPLAT::kLogError},
                      {4, KZPLAT::kLogError}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.detectorLevel);
    // A new capture for each row keeps the earlier rows' lines out of the count.
    KZPLAT::LogCapture log;
    // The detector's text is not a format: its '%' stays as it is.
    KZFD::log(row.detectorLevel, "%s", "pnet 100%s %n done");
    const std::vector<KZPLAT::LogCapture::Line> lines = log.lines();
    if (row.level < 0) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].tag, "ME");
    EXPECT_EQ(lines[0].level, row.level);
    EXPECT_EQ(lines[0].text, "pnet 100%s %n done");
  }
}

TEST_F(FaceRecognizerTest, WithoutServerNothingIsDetectedOrSent) {
  setServer("");
  _detector->script = [](int w, int h) { return std::vector<CFaceInfo>{faceBox(0, 0, w, h)}; };
  auto recognizer = makeRecognizer();
  int32_t detWidth = 0, detHeight = 0;
  std::vector<CFaceInfo> faces;
  KZME::AIParam result;
  // The frame is valid and the script would report a face, yet the width checked below stays 0:
  // the missing server stops the call before the detector is asked.
  EXPECT_FALSE(recognizer->detect(recognizerFrame(640, 360), detWidth, detHeight, faces, result));
  EXPECT_FALSE(recognizer->recognize(recognizerFrame(640, 360), {faceBox(0, 0, 100, 100)}, result, 640, 360));
  EXPECT_EQ(_detector->width, 0);
  EXPECT_TRUE(result.faces.empty());
}

// ---- against the application server ----

using facesrvtest::FaceServerAnswer;
using facesrvtest::FaceServerPart;

class FaceServerTest : public FaceRecognizerTest {
 protected:
  // The environment variables are process-wide and must not reach the next test, which would
  // otherwise trust the wrong certificates. The base class then clears the server address and the
  // key.
  void TearDown() override {
    _server.stop();
    unsetenv("SSL_CERT_FILE");
    unsetenv("CURL_CA_BUNDLE");
    FaceRecognizerTest::TearDown();
  }

  // Starts the server (HTTPS when `tls`) and points the configuration at it.
  void startServer(const std::vector<FaceServerAnswer>& answers, bool tls = false) {
    const std::string url = _server.start(answers, tls);
    // A failed ASSERT leaves this helper but not the test that called it. The configuration then
    // keeps the address from SetUp.
    ASSERT_FALSE(url.empty());
    setServer(url);
  }

  // The next request the server took.
  std::vector<FaceServerPart> nextRequest(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return _server.nextRequest("/ai/face/recognize", bound);
  }

  KZPLAT::test::TempDir _dir{"facesrv"};
  facesrvtest::FaceServer _server;
};

// Peak signal-to-noise ratio in decibels for 8-bit samples. Identical images would divide by zero,
// so they return 99. An error of 1 on each sample gives about 48 dB.
double recognizerLumaPsnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

TEST_F(FaceServerTest, RequestCarriesMetadataThenFacesInTextOrder) {
  ASSERT_EQ(KZPLAT::test::runCommand("command -v djpeg >/dev/null"), 0) << "djpeg (libjpeg-turbo-progs) is needed";
  startServer({{200, R"({"status":0})"}});
  auto recognizer = makeRecognizer();
  const auto frame = recognizerFrame(1280, 720);
  // Face 0 gives a 300 x 252 cut (sent at 160 x 134); the ten small ones are
  // sent as cut.
  std::vector<CFaceInfo> faces{faceBox(100, 100, 350, 310)};
  // Each small face is 60 x 60 and its cut is 72 x 72, the same growth by a fifth that turns the
  // 250 x 210 face into 300 x 252. Having more than ten faces makes text order differ from number
  // order in the names.
  for (int i = 1; i <= 10; ++i) faces.push_back(faceBox(100 * i, 500, 100 * i + 60, 560));
  KZME::AIParam result;
  ASSERT_TRUE(recognizer->recognize(frame, faces, result, 1280, 720));
  const std::vector<FaceServerPart> parts = nextRequest();
  // One metadata part and eleven pictures.
  ASSERT_EQ(parts.size(), 12u);

  EXPECT_EQ(parts[0].name, "metadata");
  EXPECT_EQ(parts[0].filename, "");
  EXPECT_EQ(parts[0].type, "application/octet-stream");
  ASSERT_FALSE(parts[0].data.empty());
  // The metadata is sent with a closing zero byte, which has to be removed before the text is
  // parsed.
  EXPECT_EQ(parts[0].data.back(), '\0');
  const KZPLAT::GenericMap body = KZPLAT::jsonToGenericMap(parts[0].data.substr(0, parts[0].data.size() - 1));
  EXPECT_EQ(body.getInteger("version"), 1);
  // The content is a JSON text stored as a string inside the outer JSON, so it takes a second
  // parse.
  const KZPLAT::GenericMap content = KZPLAT::jsonToGenericMap(body.getString("content"));
  EXPECT_EQ(content.getString("securityKey"), "face-key");
  EXPECT_EQ(content.getString("termUri"), "");
  const std::vector<KZPLAT::GenericMap>& faceData = content.getObjectArray("faceData");
  ASSERT_EQ(faceData.size(), 11u);
  EXPECT_EQ(faceData[0].getString("fileName"), "0.jpg");
  EXPECT_EQ(faceData[0].getInteger("x"), 100);
  EXPECT_EQ(faceData[0].getInteger("y"), 100);
  // The metadata describes the face box itself, 350 - 100 = 250 wide, and not the larger 300 pixel
  // cut that the picture shows.
  EXPECT_EQ(faceData[0].getInteger("width"), 250);
  EXPECT_EQ(faceData[0].getInteger("height"), 210);

  // Names sort as text, so 10.jpg comes before 2.jpg. The picture parts and the faceData entries
  // must both follow this order, since they are compared index by index.
  const std::vector<std::string> names{"0.jpg", "1.jpg", "10.jpg", "2.jpg", "3.jpg", "4.jpg",
                                       "5.jpg", "6.jpg", "7.jpg",  "8.jpg", "9.jpg"};
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const FaceServerPart& part = parts[i + 1];
    EXPECT_EQ(part.name, names[i]);
    EXPECT_EQ(part.filename, names[i]);
    EXPECT_EQ(part.type, "image/jpeg");
    EXPECT_EQ(faceData[i].getString("fileName"), names[i]);
    const std::string file = _dir.file(names[i]);
    std::ofstream(file, std::ios::binary) << part.data;
    // Eleven bytes are just enough for "P6", the size and a line end when the size is 160 134.
    // With 72 72 the header is two characters shorter, so the first two digits of the maximum
    // value 255 follow.
    const std::string header = KZPLAT::test::commandOutput("djpeg -pnm " + file + " | head -c 11");
    EXPECT_EQ(header, i == 0 ? "P6\n160 134\n" : "P6\n72 72\n25");
  }

  // The big face's luma survives the cut, the reduction and the codec.
  KZAI::FaceCut cut = KZAI::planFaceCut(faces[0], 1280, 720, 1280, 720);
  ASSERT_EQ(cut.cutWidth, 300);
  ASSERT_EQ(cut.cutHeight, 252);
  // The reference is built with the same cut and scale functions, applied to the original frame,
  // so the comparison below measures what encoding and decoding lose.
  std::vector<uint8_t> cutImage(size_t(KZAI::cutBufferSize(cut)));
  KZAI::copyI420Cut(frame->getData(), 1280, 720, cut, cutImage.data());
  std::vector<uint8_t> thumb(KZAI::kThumbnailBufferSize);
  ASSERT_TRUE(KZAI::scaleCutToThumbnail(cutImage.data(), 300, 252, thumb.data(), 160, 134));
  // The grayscale output holds luma alone, one byte per pixel: 160 * 134 = 21440 bytes after the
  // header. Its size and header are checked first, because the comparison reads that many bytes
  // past the header.
  const std::string gray = KZPLAT::test::commandOutput("djpeg -grayscale -pnm " + _dir.file("0.jpg"));
  const std::string pgmHeader = "P5\n160 134\n255\n";
  ASSERT_EQ(gray.size(), pgmHeader.size() + 160u * 134u);
  ASSERT_EQ(gray.substr(0, pgmHeader.size()), pgmHeader);
  // 40 dB corresponds to a mean squared error of about 6.5. A picture cut at the wrong place or
  // scaled differently would fall well below it.
  EXPECT_GT(recognizerLumaPsnr(reinterpret_cast<const uint8_t*>(gray.data()) + pgmHeader.size(), thumb.data(), 160 * 134),
            40.0);

  ASSERT_EQ(result.faces.size(), 11u);
  for (const AIFaceRect& rect : result.faces) EXPECT_EQ(rect.id, -1);
  // The values are cut off, not rounded to nearest: 100 of 720 is 1388.9 and gives 1388.
  EXPECT_EQ(result.faces[0], (AIFaceRect{-1, 781, 1388, 2734, 4305}));
}

TEST_F(FaceServerTest, AnswersNameFacesOnlyWhenWhollyUsable) {
  // Three faces by size: 0.jpg small, 1.jpg large, 2.jpg middling.
  const std::vector<CFaceInfo> faces{faceBox(10, 10, 50, 50), faceBox(200, 200, 400, 400), faceBox(600, 100, 700, 200)};
  // Rectangles for a 1280 x 720 image; for the small face 10 of 1280 is 78 and 50 of 720 is 694.
  const AIFaceRect small{-1, 78, 138, 390, 694};
  const AIFaceRect large{-1, 1562, 2777, 3125, 5555};
  const AIFaceRect middle{-1, 4687, 1388, 5468, 2777};
  auto named = [](AIFaceRect r, int32_t id) {
    r.id = id;
    return r;
  };
  // Faces without a name come out by size, largest first, whatever their order in the request. The
  // areas are 40000, 10000 and 1600 pixels.
  const std::vector<AIFaceRect> unnamed{large, middle, small};
  // Each row pairs one server answer with the faces it must lead to. `logged` is a text the log
  // must contain; null means that the log is not checked.
  struct Row {
    const char* what;
    FaceServerAnswer answer;
    std::vector<AIFaceRect> expected;
    const char* logged;
  };
  // The prefix leaves the array and the object open, so each row that uses it closes them itself
  // with "]}".
  const std::string ok = R"({"status":0,"content":[)";
  // In the first row the two named faces come before the larger unnamed one, still by size among
  // themselves. An entry counts only with succeed true, a usable id and a known file name. The 404
  // row carries a body that would otherwise name a face, so the status code alone must rule it
  // out. The long answer is one byte over the limit, and the last one is held for 5 seconds.
  const std::vector<Row> rows{
      {"ids applied, named first",
       {200, ok + R"({"fileName":"2.jpg","succeed":true,"userId":7},{"fileName":"0.jpg","succeed":true,"userId":9}]})"},
       {named(middle, 7), named(small, 9), large},
       nullptr},
      {"refused, unnamed or unknown",
       {200, ok + R"({"fileName":"2.jpg","succeed":false,"userId":7},{"fileName":"0.jpg","succeed":true,"userId":-1},)"
                  R"({"fileName":"5.jpg","succeed":true,"userId":3}]})"},
       unnamed,
       nullptr},
      {"status 0 without content", {200, R"({"status":0})"}, unnamed, nullptr},
      {"error status with message",
       {200, R"({"status":3,"errorMsg":"no such key"})"},
       unnamed,
       "CFaceRecognizer fail error code: 3. error msg no such key"},
      {"error status alone", {200, R"({"status":4})"}, unnamed, "CFaceRecognizer fail error code: 4. error msg "},
      {"wrong kinds",
       {200, R"({"status":0,"content":[{"fileName":2,"succeed":"yes","userId":"7"}]})"},
       unnamed,
       nullptr},
      {"status of the wrong kind", {200, R"({"status":"0","content":{}})"}, unnamed, nullptr},
      {"not found", {404, ok + R"({"fileName":"2.jpg","succeed":true,"userId":7}]})"}, unnamed, "retCode: 404"},
      {"empty body", {200, ""}, unnamed, "retCode: 200"},
      {"answer too long", {200, std::string(KZAI::CFaceRecognizer::kMaxAnswerBytes + 1, ' ')}, unnamed,
       "curl_easy_perform() failed: Failed writing"},
      {"too slow", {200, ok + R"({"fileName":"2.jpg","succeed":true,"userId":7}]})", 5}, unnamed,
       "curl_easy_perform() failed: Timeout"},
  };
  // Answers are given out one per request in this order, so each row must send exactly one request
  // to stay paired with its own answer.
  std::vector<FaceServerAnswer> answers;
  for (const Row& row : rows) answers.push_back(row.answer);
  startServer(answers);
  auto recognizer = makeRecognizer();
  const auto frame = recognizerFrame(1280, 720);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KZPLAT::LogCapture log;
    KZME::AIParam result;
    const auto began = std::chrono::steady_clock::now();
    // Even a failed or unusable answer returns true: the faces were found, they just stay unnamed.
    EXPECT_TRUE(recognizer->recognize(frame, faces, result, 1280, 720));
    // The limit is shorter than the 5 seconds the last answer is held, so that row passes only if
    // the client gives up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(4));
    // Taking the request here, one metadata part and three pictures, keeps the next row from
    // reading this one.
    EXPECT_EQ(nextRequest().size(), 4u);
    EXPECT_EQ(result.faces, row.expected);
    if (row.logged) {
      EXPECT_TRUE(log.contains(row.logged));
    }
  }
}

TEST_F(FaceServerTest, StopEndsAHeldRequestAndResumeLetsTheNextThrough) {
  const std::string named = R"({"status":0,"content":[{"fileName":"0.jpg","succeed":true,"userId":5}]})";
  // The first answer is held for 30 seconds and the second goes out at once.
  startServer({{200, named, 30}, {200, named}});
  auto recognizer = makeRecognizer();
  const auto frame = recognizerFrame(640, 360);
  const std::vector<CFaceInfo> faces{faceBox(100, 100, 200, 200)};
  KZPLAT::LogCapture log;
  // The lambda refers to locals of the test. If an ASSERT below returns early, the destructor of
  // the future waits for the thread, so those locals are not destroyed under it.
  auto held = std::async(std::launch::async, [&] {
    KZME::AIParam result;
    recognizer->recognize(frame, faces, result, 640, 360);
    return result;
  });
  // Waiting until the server has the request makes sure that the stop hits a transfer in progress
  // and not a call that has yet to begin.
  ASSERT_EQ(nextRequest().size(), 2u);
  const auto stoppedAt = std::chrono::steady_clock::now();
  recognizer->stop();
  // The answer is held 30 s: a return well before that is the stop's doing,
  // with room for a loaded runner.
  ASSERT_EQ(held.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - stoppedAt, std::chrono::seconds(15));
  // A stopped request still delivers the face that was found, without an id.
  const KZME::AIParam unnamedResult = held.get();
  ASSERT_EQ(unnamedResult.faces.size(), 1u);
  EXPECT_EQ(unnamedResult.faces[0].id, -1);
  EXPECT_TRUE(log.contains("CFaceRecognizer::sendHttpPost still_running 1 _stopped 1"));

  // The stop lasts until it is lifted; after this the same recognizer can send again and gets the
  // second answer.
  recognizer->resume();
  KZME::AIParam result;
  EXPECT_TRUE(recognizer->recognize(frame, faces, result, 640, 360));
  ASSERT_EQ(result.faces.size(), 1u);
  EXPECT_EQ(result.faces[0].id, 5);
}

TEST_F(FaceServerTest, OnlyATrustedCertificateCarriesTheKey) {
  const std::string named = R"({"status":0,"content":[{"fileName":"0.jpg","succeed":true,"userId":5}]})";
  // One answer is enough for two rows, because the first row fails in the TLS handshake and never
  // gets to send a request.
  startServer({{200, named}}, true);
  const auto frame = recognizerFrame(640, 360);
  const std::vector<CFaceInfo> faces{faceBox(100, 100, 200, 200)};
  struct Row {
    const char* what;
    std::string caFile;
    int32_t id;
  };
  const Row rows[] = {{"another CA", KZPLAT::test::testCa().otherCa, -1},
                      {"the server's CA", KZPLAT::test::testCa().ca, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The variable is set before the row's recognizer is made, so its connection is set up under
    // that CA file.
    setenv("SSL_CERT_FILE", row.caFile.c_str(), 1);
    unsetenv("CURL_CA_BUNDLE");  // it would come first
    KZPLAT::LogCapture log;
    auto recognizer = makeRecognizer();
    KZME::AIParam result;
    EXPECT_TRUE(recognizer->recognize(frame, faces, result, 640, 360));
    ASSERT_EQ(result.faces.size(), 1u);
    EXPECT_EQ(result.faces[0].id, row.id);
    // The curl failure must be logged for the untrusted server and must be absent for the trusted
    // one.
    EXPECT_EQ(log.contains("CFaceRecognizer curl_easy_perform() failed: "), row.id == -1);
  }
}

}  // namespace

// ---- with the model detector ----

#include "kzfd/tests/NpzTestSupport.h"

namespace {

// A 1920 x 1080 I420 frame whose luma is black with white squares.
std::shared_ptr<KZPLAT::Sample> recognizerBlobFrame(const std::vector<KZFD::test::BlobSquare>& squares) {
  const int width = 1920, height = 1080;
  std::vector<unsigned char> bytes = KZFD::test::blobFrame(width, height, squares);
  // Half as many bytes again are appended for the two chroma planes. The value 128 is neutral, so
  // the picture stays black and white.
  bytes.resize(size_t(width) * height * 3 / 2, 128);
  auto frame = std::make_shared<KZPLAT::Sample>(uint32_t(bytes.size()), uint32_t(sizeof(KZME::VideoSampleParam)), 0);
  auto* param = frame->emplaceParam<KZME::VideoSampleParam>();
  param->w = uint16_t(width);
  param->h = uint16_t(height);
  param->fmt = KZME::kPixelFormatI420;
  frame->writeData(0, bytes.data(), uint32_t(bytes.size()));
  return frame;
}

TEST_F(FaceRecognizerTest, ModelDetectorFramesEachSquareOfAReducedFrame) {
  KZPLAT::test::TempDir models("facemodels");
  KZFD::test::writeBlobArchives(models.path());
  KZAI::CFaceRecognizer recognizer(models.path());
  // Two squares; the 1920 x 1080 frame is reduced to 1280 x 720 (2/3).
  const std::vector<KZFD::test::BlobSquare> squares{{300, 150, 300}, {1200, 450, 240}};
  int32_t detWidth = 0, detHeight = 0;
  std::vector<CFaceInfo> faces;
  KZME::AIParam result;
  ASSERT_TRUE(recognizer.detect(recognizerBlobFrame(squares), detWidth, detHeight, faces, result));
  EXPECT_EQ(detWidth, 1280);
  EXPECT_EQ(detHeight, 720);
  ASSERT_EQ(faces.size(), squares.size());
  ASSERT_EQ(result.faces.size(), squares.size());
  for (const KZFD::test::BlobSquare& square : squares) {
    SCOPED_TRACE(square.x);
    // The square in detector pixels, framed with the slack the reduction's
    // soft edges need, by a face at most twice its side (the recognizer's
    // pyramid halves the picture from step to step).
    const int x1 = square.x * 2 / 3, y1 = square.y * 2 / 3, side = square.side * 2 / 3;
    // For the first square, 300, 150 and 300 become 200, 100 and 200. The face may start at 203,
    // 103 at the latest, must reach at least 396, 296 and be at most 400 wide. Searching the list
    // leaves the order of the faces open.
    const auto framing = std::find_if(faces.begin(), faces.end(), [&](const CFaceInfo& f) {
      return f.x1 <= x1 + 3 && f.y1 <= y1 + 3 && f.x2 >= x1 + side - 4 && f.y2 >= y1 + side - 4 &&
             f.x2 - f.x1 + 1 <= side * 2;
    });
    ASSERT_NE(framing, faces.end());
    // Face and rectangle share an index, so the position found in one list is used in the other.
    const KZME::AIFaceRect& rect = result.faces[size_t(framing - faces.begin())];
    EXPECT_EQ(rect.id, -1);
    // Within two detector pixels of the face.
    EXPECT_NEAR(rect.left, framing->x1 * 10000 / 1280, 16);
    // The height has fewer pixels than the width, so the same two pixels weigh more: 2 * 10000 /
    // 720 is about 28 here, against about 16 for 1280.
    EXPECT_NEAR(rect.top, framing->y1 * 10000 / 720, 28);
    EXPECT_NEAR(rect.right, framing->x2 * 10000 / 1280, 16);
    EXPECT_NEAR(rect.bottom, framing->y2 * 10000 / 720, 28);
  }
  // A black frame has none.
  faces.clear();
  result = KZME::AIParam();
  EXPECT_FALSE(recognizer.detect(recognizerBlobFrame({}), detWidth, detHeight, faces, result));
  EXPECT_TRUE(faces.empty());
}

// The host's model archives stand over the folder beside the program (which
// here has none): the recognizer's detector is built from the buffers the
// host handed over, and an incomplete set leaves it without detection.
TEST_F(FaceRecognizerTest, HostModelArchivesReachTheDetector) {
  // The bytes are copied into malloc'ed memory because the string is gone when the lambda returns,
  // and the buffer is then handed over to takeMalloced.
  auto buffer = [](KZFD::test::NetKind kind) {
    const std::string bytes = KZFD::test::npzBytes(KZFD::test::blobNetWeights(kind));
    auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    return KZME::FaceDetectModel::takeMalloced(data, static_cast<int32_t>(bytes.size()));
  };
  // The model sits in the process-wide configuration. The destructor removes it even when an
  // assertion ends the test early, so later tests do not pick it up.
  struct HostModels {
    ~HostModels() { KZME::EngineConfig::getInstance().setFaceDetectModel(KZME::FaceDetectModel()); }
  } restore;
  KZME::FaceDetectModel model;
  model.model[0] = buffer(KZFD::test::NetKind::PNet);
  model.model[1] = buffer(KZFD::test::NetKind::RNet);
  model.model[2] = buffer(KZFD::test::NetKind::ONet);
  KZME::EngineConfig::getInstance().setFaceDetectModel(model);
  const std::vector<KZFD::test::BlobSquare> squares{{600, 300, 300}};
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    if (!complete) {
      // Removing the middle archive while the other two stay shows that two good archives are not
      // enough.
      model.model[1] = KZME::FaceDetectModel::Buffer();
      KZME::EngineConfig::getInstance().setFaceDetectModel(model);
    }
    // A new recognizer is made in each pass, after the model is set, because its detector is built
    // from the buffers present at that time.
    KZAI::CFaceRecognizer recognizer;
    int32_t detWidth = 0, detHeight = 0;
    std::vector<CFaceInfo> faces;
    KZME::AIParam result;
    EXPECT_EQ(recognizer.detect(recognizerBlobFrame(squares), detWidth, detHeight, faces, result), complete);
    EXPECT_EQ(faces.size(), complete ? 1u : 0u);
  }
}

}  // namespace
