/*
 * Checks the log filter and the .npz reader against small generated archives. Well-formed ones
 * come from Python's zipfile and from the test writers and must load to identical bytes; broken
 * ones must throw a runtime_error whose text names the step that gave up. A file that cannot be
 * opened instead yields an empty reader and a log line. Log level and callback are shared state,
 * which DetectorLogLines sets and resets around a test.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "kzfd/src/DetectorLog.h"
#include "kzfd/src/ModelReader.h"
#include "kzfd/tests/DetectorTestLog.h"
#include "kzfd/tests/NpzTestSupport.h"
#include "kzplat/tests/TestSupport.h"

using namespace KZFD;
using KZFD::test::DetectorLogLines;
using KZFD::test::NpyArray;

namespace {

TEST(DetectorLogTest, LevelCallbackAndBound) {
  DetectorLogLines capture;
  setLogLevel(2);
  log(1, "dropped %d", 1);
  // With the level at 2, a message of level 1 is dropped and one of level 2 passes, so the
  // threshold itself is included.
  log(2, "kept %s", "two");
  setLogLevel(1);
  log(1, "%s", std::string(20000, 'x').c_str());
  const auto lines = DetectorLogLines::lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::make_pair(2u, std::string("kept two")));
  // The 20000 characters arrive cut to 12399; the count of two lines above rules out a split.
  EXPECT_EQ(lines[1].second.size(), 12399u);

  setLogCallback(nullptr);
  log(4, "nobody listens");
  EXPECT_EQ(DetectorLogLines::lines().size(), 2u);
}

class ModelReaderTest : public ::testing::Test {
 protected:
  // The counter gives each call its own path, model1.npz, then model2.npz, so archives do not
  // overwrite each other. EXPECT_TRUE is used because a failing ASSERT returns without a value,
  // which a function returning a string cannot do.
  std::string write(const std::string& bytes) {
    const std::string path = dir.file("model" + std::to_string(++files) + ".npz");
    EXPECT_TRUE(KZFD::test::writeFile(path, bytes));
    return path;
  }
  // Turns the outcome of loading into comparable text: the exception's message, or "no error" when
  // construction succeeds. Other exception types are not caught, so they fail the test instead of
  // passing for a rejection.
  static std::string runtimeError(const std::string& path) {
    try {
      CModelReader reader(path);
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no error";
  }

  KZPLAT::test::TempDir dir{"kzfd"};
  DetectorLogLines capture;
  int files = 0;
};

// Writes the same four arrays as `writeNpz` below with Python's zipfile
// (stored entries, Zip64 extra fields) and headers packed with struct.
const char* const kPythonNpzWriter = R"(
import struct, sys, zipfile
def npy(descr, shape, data):
    text = '(' + ', '.join(str(d) for d in shape) + (',' if len(shape) == 1 else '') + ')'
    d = "{'descr': '%s', 'fortran_order': False, 'shape': %s, }" % (descr, text)
    d += ' ' * ((64 - (10 + len(d) + 1) % 64) % 64) + '\n'
    return b'\x93NUMPY\x01\x00' + struct.pack('<H', len(d)) + d.encode('latin1') + data
arrays = [
    ('a', '<f4', (5,), struct.pack('<5f', *[i * 0.5 for i in range(5)])),
    ('b', '<f4', (3, 4), struct.pack('<12f', *[i - 6.25 for i in range(12)])),
    ('conv1/weights:0', '<f4', (2, 2, 1, 3), struct.pack('<12f', *[i / 8.0 for i in range(12)])),
    ('half', '<i2', (2, 3), struct.pack('<6h', *range(-3, 3))),
]
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for name, descr, shape, data in arrays:
        info = zipfile.ZipInfo(name + '.npy', date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_STORED
        with z.open(info, 'w', force_zip64=True) as f:
            f.write(npy(descr, shape, data))
)";

// Must stay in step with the Python script: same names, shapes, types and values. The floats are
// small multiples of 1/8, exact in binary, so both sides produce the same bits and can be compared
// byte for byte.
std::vector<NpyArray> writerAgreementArrays() {
  std::vector<float> a, b, w;
  for (int i = 0; i < 5; ++i) a.push_back(i * 0.5f);
  for (int i = 0; i < 12; ++i) b.push_back(i - 6.25f);
  for (int i = 0; i < 12; ++i) w.push_back(i / 8.0f);
  NpyArray half{"half", {2, 3}, "", "<i2"};
  for (int16_t v = -3; v < 3; ++v) half.data.append(reinterpret_cast<const char*>(&v), 2);
  return {KZFD::test::floatArray("a", {5}, a), KZFD::test::floatArray("b", {3, 4}, b),
          KZFD::test::floatArray("conv1/weights:0", {2, 2, 1, 3}, w), half};
}

TEST_F(ModelReaderTest, IndependentWritersLoadAlike) {
  const std::string script = dir.file("writer.py"), fromPython = dir.file("python.npz");
  ASSERT_TRUE(KZFD::test::writeFile(script, kPythonNpzWriter));
  ASSERT_EQ(KZPLAT::test::runCommand("/usr/bin/python3 " + script + " " + fromPython + " 2>&1"), 0);
  const std::vector<NpyArray> expected = writerAgreementArrays();
  // The second pass writes 0xFFFFFFFF in the 32-bit size fields and the real sizes in a 20-byte
  // extra field, which the reader must get past to find the array.
  for (bool zip64 : {false, true}) {
    const std::string ours = dir.file(zip64 ? "ours64.npz" : "ours.npz");
    ASSERT_TRUE(KZFD::test::writeNpz(ours, expected, {zip64, true}));
    // Our archive is a valid ZIP file to Python's reader too (names, CRCs).
    EXPECT_EQ(KZPLAT::test::commandOutput("/usr/bin/python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                                          "print(z.testzip(), sorted(z.namelist()))\" " + ours + " 2>&1"),
              "None ['a.npy', 'b.npy', 'conv1/weights:0.npy', 'half.npy']\n");
    CModelReader python(fromPython), own(ours);
    ASSERT_EQ(python.arrays().size(), expected.size());
    ASSERT_EQ(own.arrays().size(), expected.size());
    for (const NpyArray& want : expected) {
      SCOPED_TRACE(want.name);
      for (const CModelReader* reader : {&python, &own}) {
        const ModelArray* got = reader->findArray(want.name);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->shape, want.shape);
        EXPECT_EQ(got->wordSize, want.name == "half" ? 2u : 4u);
        EXPECT_EQ(got->descr, want.descr);
        EXPECT_FALSE(got->fortranOrder);
        EXPECT_EQ(std::string(got->data.get(), want.data.size()), want.data);
      }
    }
  }
  // getArray hands out the stored buffer itself.
  CModelReader reader(fromPython);
  const char* data = nullptr;
  // A stale shape of another length shows that getArray replaces the contents rather than
  // appending; the failed lookup below must leave them alone.
  std::vector<uint32_t> shape{9, 9, 9};
  ASSERT_TRUE(reader.getArray("b", data, shape));
  EXPECT_EQ(data, reader.findArray("b")->data.get());
  EXPECT_EQ(shape, (std::vector<uint32_t>{3, 4}));
  EXPECT_FALSE(reader.getArray("c", data, shape));
  EXPECT_EQ(shape, (std::vector<uint32_t>{3, 4}));
}

TEST_F(ModelReaderTest, RepeatedNameLaterWins) {
  const std::string path = write(KZFD::test::npzBytes(
      {KZFD::test::floatArray("w", {2}, {1, 2}), KZFD::test::floatArray("w", {1, 3}, {7, 8, 9})}));
  CModelReader reader(path);
  ASSERT_EQ(reader.arrays().size(), 1u);
  // The two arrays differ in shape as well as values, so an old shape kept with new data would
  // show; index 2 exists only in the later one.
  EXPECT_EQ(reader.findArray("w")->shape, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(reinterpret_cast<const float*>(reader.findArray("w")->data.get())[2], 9.0f);
}

TEST_F(ModelReaderTest, MissingFileGivesEmptyReaderAndOneLine) {
  const std::string path = dir.file("absent.npz");
  CModelReader reader(path);
  EXPECT_TRUE(reader.arrays().empty());
  const char* data = nullptr;
  std::vector<uint32_t> shape;
  EXPECT_FALSE(reader.getArray("conv1/weights:0", data, shape));
  const auto lines = DetectorLogLines::lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 3u);
  EXPECT_EQ(lines[0].second, "npz_load: Error! Unable to open file " + path + "!\n");
}

// A valid one-entry archive with its header text, entry name or local
// header changed.
std::string archiveWith(const std::string& header, const std::string& data = std::string(8, '\0'),
                        const std::string& name = "w.npy") {
  // Only the data of this array reaches the archive, since the given header replaces the
  // dictionary its shape would produce. That text is written without padding or a newline, so
  // callers supply their own newline; the length fields and CRC still fit it.
  NpyArray array{"w", {2}, data};
  return KZFD::test::npzBytesOfEntries({{name, KZFD::test::npyBytes(array, &header)}});
}

TEST_F(ModelReaderTest, MalformedArchivesAreRejected) {
  const std::string good = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }\n";
  const std::string valid = archiveWith(good);
  std::string compressed = valid, descriptor = valid;
  // In the local header the flags are at offset 6 and the compression method at offset 8. Method 8
  // is deflate; flag bit 3 says that the sizes follow the data in a descriptor. The central record
  // keeps its old values.
  compressed[8] = 8;
  descriptor[6] |= 0x08;
  // Here 184 - 22 - 46 - 5 - 8 = 103, which equals 30 (local header) + 5 (name) + 10 (npy prefix)
  // + 58 (header text).
  const size_t dataStart = valid.size() - 22 - 46 - 5 - 8;  // end record, central record, name, data
  // The cuts follow that layout: 32 falls in the entry name (30 to 34), 40 in the npy prefix (35
  // to 44), 60 in the header text before its newline at 102. The shape (30,) asks for 120 bytes
  // where 81 remain, directory and end record included; a count of 20 would still fit in the file.
  // 65536 × 65537 exceeds 2^32 by 65536, so a 32-bit product would wrap to that small count.
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"empty file", "", "npz_load: failed fread"},
      {"no central directory", KZFD::test::npzBytes({KZFD::test::floatArray("w", {2}, {1, 2})}, {false, false}),
       "npz_load: failed fread"},
      {"short name", archiveWith(good, std::string(8, '\0'), "a"), "npz_load: entry name too short"},
      {"name cut", valid.substr(0, 32), "npz_load: failed fread"},
      {"npy prefix cut", valid.substr(0, 40), "parse_npy_header: failed fread"},
      {"header without newline", valid.substr(0, 60), "parse_npy_header: failed fread"},
      {"data cut", valid.substr(0, dataStart + 5), "load_the_npy_file: failed fread"},
      {"compressed entry", compressed, "npz_load: compressed entry"},
      {"data descriptor", descriptor, "npz_load: entry with data descriptor"},
      {"no (", archiveWith("{'descr': '<f4', 'shape': 2,), }\n"), "parse_npy_header: malformed header"},
      {"no )", archiveWith("{'descr': '<f4', 'shape': (2, }\n"), "parse_npy_header: malformed header"},
      {") before (", archiveWith("{'descr': '<f4', ) 'shape': (2, }\n"), "parse_npy_header: malformed header"},
      {"no descr", archiveWith("{'type': '<f4', 'shape': (2,), }\n"), "parse_npy_header: malformed header"},
      {"descr at the end", archiveWith("{'shape': (2,), 'descr\n"), "parse_npy_header: malformed header"},
      {"word size not a number", archiveWith("{'descr': '<fX', 'shape': (2,), }\n"),
       "parse_npy_header: malformed header"},
      {"word size 0", archiveWith("{'descr': '<f0', 'shape': (2,), }\n"), "parse_npy_header: malformed header"},
      {"shape ()", archiveWith("{'descr': '<f4', 'shape': (), }\n"), "parse_npy_header: malformed header"},
      {"dimension not a number", archiveWith("{'descr': '<f4', 'shape': (x,), }\n"),
       "parse_npy_header: malformed header"},
      {"empty dimension", archiveWith("{'descr': '<f4', 'shape': (2, , 3), }\n"),
       "parse_npy_header: malformed header"},
      {"dimension over 32 bits", archiveWith("{'descr': '<f4', 'shape': (4294967296,), }\n"),
       "parse_npy_header: malformed header"},
      {"header over 255 characters", archiveWith("{'descr': '<f4', 'shape': (2,), " + std::string(240, ' ') + "}\n"),
       "parse_npy_header: header too long"},
      {"34 GB asked of a small file", archiveWith("{'descr': '<f8', 'shape': (65535, 65535), }\n"),
       "load_the_npy_file: failed fread"},
      {"count over 32 bits", archiveWith("{'descr': '<f4', 'shape': (65536, 65537), }\n"),
       "load_the_npy_file: failed fread"},
      {"count × word size past the end", archiveWith("{'descr': '<f4', 'shape': (30,), }\n"),
       "load_the_npy_file: failed fread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(runtimeError(write(c.bytes)), c.error);
  }
  // The well-formed archive the cases are cut from loads, and a header of
  // exactly 255 characters is still accepted.
  EXPECT_EQ(CModelReader(write(valid)).arrays().size(), 1u);
  std::string longest = "{'descr': '<f4', 'shape': (2,), }";
  // The text has 33 characters, so 222 blanks go in before the closing brace; the newline added
  // below does not count toward the 255.
  longest.insert(longest.size() - 1, std::string(255 - longest.size(), ' '));
  EXPECT_EQ(CModelReader(write(archiveWith(longest + "\n"))).arrays().size(), 1u);
}

TEST_F(ModelReaderTest, ReadsFromMemoryStream) {
  const std::string bytes = KZFD::test::npzBytes({KZFD::test::floatArray("x", {1, 2, 3}, {1, 2, 3, 4, 5, 6})});
  std::string copy = bytes;
  // The stream reads from the buffer in place, so the copy has to outlive it.
  FILE* file = fmemopen(copy.data(), copy.size(), "rb");
  ASSERT_NE(file, nullptr);
  const ModelArrays arrays = npz_load(file);
  // The caller opened the stream and closes it; the arrays are inspected afterwards, so they must
  // not depend on it.
  fclose(file);
  ASSERT_EQ(arrays.count("x"), 1u);
  EXPECT_EQ(arrays.at("x").shape, (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
