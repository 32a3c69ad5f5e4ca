#pragma once

// Reads the face detector's model archives: ZIP files of NumPy ".npy"
// arrays as NumPy's savez writes them, uncompressed. Only that subset is
// accepted; anything outside it is rejected with std::runtime_error before
// the reader reads or allocates past what the file holds.
//
// The reader is generic: it does not examine the element type or byte
// order. It keeps the type descriptor text and the storage order so that
// the code binding an array can check them.
//
// A reader is built and read on one thread.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace KZFD {

struct ModelArray {
  std::unique_ptr<char[]> data;  // the raw element bytes, shape product × wordSize
  std::vector<uint32_t> shape;   // dimensions in stored order
  uint32_t wordSize = 0;         // bytes per element, from the type descriptor
  std::string descr;             // the type descriptor as stored, e.g. "<f4"
  bool fortranOrder = false;     // the header says the data is column-major
};

using ModelArrays = std::map<std::string, ModelArray>;

// Where an archive is read from: a file, or bytes in memory that the host
// handed over. The bytes are only read while the archive is loaded (the
// arrays are copied out), so they need not outlive the reader.
struct ModelSource {
  ModelSource(const std::string& filePath) : path(filePath) {}  // NOLINT: a path is a source
  ModelSource(const char* filePath) : path(filePath ? filePath : "") {}  // NOLINT
  static ModelSource memory(const uint8_t* bytes, size_t length) {
    ModelSource source("");
    source.data = bytes;
    source.size = length;
    source.inMemory = true;
    return source;
  }
  // The path, or a short description of the bytes, for log lines.
  std::string describe() const;

  std::string path;
  const uint8_t* data = nullptr;
  size_t size = 0;
  bool inMemory = false;
};

class CModelReader {
 public:
  // Reads the whole archive. A file that cannot be opened, or no bytes,
  // leave the reader empty (one level-3 log line); a malformed archive
  // throws std::runtime_error.
  explicit CModelReader(const ModelSource& source);
  virtual ~CModelReader();
  CModelReader(const CModelReader&) = delete;
  CModelReader& operator=(const CModelReader&) = delete;

  // false, outputs untouched, when `name` is absent. Otherwise `data` is the
  // stored buffer itself (valid for the reader's life) and `shape` a copy.
  bool getArray(const std::string& name, const char*& data, std::vector<uint32_t>& shape) const;

  // The stored array, nullptr when absent; valid for the reader's life.
  const ModelArray* findArray(const std::string& name) const;

  const std::string& path() const { return _path; }
  const ModelArrays& arrays() const { return _arrays; }

 private:
  std::string _path;
  ModelArrays _arrays;
};

// Every array of the archive at `path`, keyed by entry name without ".npy";
// a later entry of the same name replaces the earlier one. Throws
// std::runtime_error("npz_load: failed fread") on a short read.
ModelArrays npz_load(const std::string& path);

// The same over bytes in memory (none: empty, with a level-3 log line).
ModelArrays npz_load(const uint8_t* data, size_t size);

// The same over an open file (e.g. from fmemopen), positioned at the first
// local header. The caller keeps and closes the file.
ModelArrays npz_load(FILE* file);

// One array from an open file positioned at its ".npy" data.
ModelArray load_the_npy_file(FILE* file);

// Parses the ".npy" header at the file position. `descr` and
// `fortranOrder` receive the type descriptor and storage order.
void parse_npy_header(FILE* file, uint32_t& wordSize, std::vector<uint32_t>& shape,
                      std::string* descr = nullptr, bool* fortranOrder = nullptr);

}  // namespace KZFD
