#include "kzfd/src/ModelReader.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "kzfd/src/DetectorLog.h"

namespace KZFD {

namespace {

constexpr size_t kZipLocalHeaderSize = 30;
constexpr size_t kNpyPrefixSize = 11;
constexpr size_t kNpyHeaderMaxText = 255;

[[noreturn]] void failNpyHeader() { throw std::runtime_error("parse_npy_header: malformed header"); }

uint16_t littleEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Bytes between the file position and the end; the position is kept.
// Bounds every allocation by what the file can actually supply.
uint64_t bytesLeft(FILE* file) {
  const long here = ftell(file);
  if (here < 0 || fseek(file, 0, SEEK_END) != 0) return 0;
  const long end = ftell(file);
  if (fseek(file, here, SEEK_SET) != 0 || end < here) return 0;
  return static_cast<uint64_t>(end - here);
}

// A decimal dimension: blanks, digits, blanks; nothing else.
uint32_t parseDimension(const std::string& text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  uint64_t value = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
    value = value * 10 + static_cast<uint64_t>(text[at] - '0');
    if (value > std::numeric_limits<uint32_t>::max()) failNpyHeader();
  }
  while (at < text.size() && text[at] == ' ') ++at;
  if (digits == 0 || at != text.size()) failNpyHeader();
  return static_cast<uint32_t>(value);
}

}  // namespace

void parse_npy_header(FILE* file, uint32_t& wordSize, std::vector<uint32_t>& shape, std::string* descr,
                      bool* fortranOrder) {
  // Magic string, version, header length and the header's first character:
  // the header text is read up to its newline instead.
  unsigned char prefix[kNpyPrefixSize];
  if (fread(prefix, 1, sizeof prefix, file) != sizeof prefix)
    throw std::runtime_error("parse_npy_header: failed fread");

  std::string header;
  for (;;) {
    const int c = getc(file);
    if (c == EOF) throw std::runtime_error("parse_npy_header: failed fread");
    if (header.size() == kNpyHeaderMaxText)
      throw std::runtime_error("parse_npy_header: header too long");
    header.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }

  const size_t open = header.find('(');
  const size_t close = header.find(')');
  if (open == std::string::npos || close == std::string::npos || close < open) failNpyHeader();
  std::string dims = header.substr(open + 1, close - open - 1);
  // "(5,)" is the one-dimensional form.
  if (!dims.empty() && dims.back() == ',') dims.pop_back();
  if (dims.empty()) failNpyHeader();  // zero dimensions: outside what we accept
  std::vector<uint32_t> parsed;
  size_t start = 0;
  for (;;) {
    const size_t comma = dims.find(',', start);
    parsed.push_back(parseDimension(dims.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }

  // 'descr': '<f4' — the byte-order mark sits 9 characters after "descr",
  // the word size starts 2 after the mark and ends at the closing quote.
  const size_t key = header.find("descr");
  if (key == std::string::npos || key + 11 >= header.size()) failNpyHeader();
  const size_t quote = header.find('\'', key + 11);
  if (quote == std::string::npos || quote == key + 11) failNpyHeader();
  uint64_t size = 0;
  for (size_t at = key + 11; at < quote; ++at) {
    if (header[at] < '0' || header[at] > '9') failNpyHeader();
    size = size * 10 + static_cast<uint64_t>(header[at] - '0');
    if (size > std::numeric_limits<uint32_t>::max()) failNpyHeader();
  }
  if (size == 0) failNpyHeader();

  wordSize = static_cast<uint32_t>(size);
  shape = std::move(parsed);
  if (descr) *descr = header.substr(key + 9, quote - (key + 9));
  if (fortranOrder) {
    *fortranOrder = false;
    const size_t order = header.find("fortran_order");
    if (order != std::string::npos) {
      size_t at = header.find(':', order);
      if (at != std::string::npos) {
        ++at;
        while (at < header.size() && header[at] == ' ') ++at;
        *fortranOrder = header.compare(at, 4, "True") == 0;
      }
    }
  }
}

ModelArray load_the_npy_file(FILE* file) {
  ModelArray array;
  parse_npy_header(file, array.wordSize, array.shape, &array.descr, &array.fortranOrder);
  uint64_t count = 1;
  for (uint32_t dim : array.shape) {
    count *= dim;
    if (count > std::numeric_limits<uint32_t>::max()) throw std::runtime_error("load_the_npy_file: failed fread");
  }
  // Both factors fit in 32 bits, so the product cannot overflow; what the
  // header asks for must already be in the file before anything is allocated.
  const uint64_t bytes = count * array.wordSize;
  if (bytes > bytesLeft(file)) throw std::runtime_error("load_the_npy_file: failed fread");
  array.data = std::make_unique<char[]>(static_cast<size_t>(bytes));
  if (count > 0 && fread(array.data.get(), array.wordSize, static_cast<size_t>(count), file) != count)
    throw std::runtime_error("load_the_npy_file: failed fread");
  return array;
}

ModelArrays npz_load(FILE* file) {
  ModelArrays arrays;
  unsigned char local[kZipLocalHeaderSize];
  if (fread(local, 1, sizeof local, file) != sizeof local) throw std::runtime_error("npz_load: failed fread");
  // Any other record (the central directory's 0x50 0x4B 0x01 0x02) ends the entries.
  while (local[2] == 0x03 && local[3] == 0x04) {
    // The array is parsed straight after the local header, so its bytes must
    // be there as they are: no compression, no trailing data descriptor.
    if (littleEndian16(local + 8) != 0) throw std::runtime_error("npz_load: compressed entry");
    if (littleEndian16(local + 6) & 0x0008) throw std::runtime_error("npz_load: entry with data descriptor");

    const uint16_t nameLength = littleEndian16(local + 26);
    if (nameLength < 4) throw std::runtime_error("npz_load: entry name too short");
    std::string name(nameLength, '\0');
    if (fread(name.data(), 1, nameLength, file) != nameLength) throw std::runtime_error("npz_load: failed fread");
    name.erase(name.size() - 4);  // ".npy"

    const uint16_t extraLength = littleEndian16(local + 28);
    if (extraLength != 0 && (extraLength > bytesLeft(file) || fseek(file, extraLength, SEEK_CUR) != 0))
      throw std::runtime_error("npz_load: failed fread");

    arrays[name] = load_the_npy_file(file);

    if (fread(local, 1, sizeof local, file) != sizeof local) throw std::runtime_error("npz_load: failed fread");
  }
  return arrays;
}

// The archive of an open stream, which is closed afterwards, also when the
// archive is refused.
static ModelArrays npzLoadAndClose(FILE* file) {
  struct Closer {
    FILE* file;
    ~Closer() { fclose(file); }
  } closer{file};
  return npz_load(file);
}

ModelArrays npz_load(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    log(3, "npz_load: Error! Unable to open file %s!\n", path.c_str());
    return {};
  }
  return npzLoadAndClose(file);
}

ModelArrays npz_load(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) {
    log(3, "npz_load: Error! No archive bytes!\n");
    return {};
  }
  // Read-only stream over the caller's bytes: fmemopen does not write in
  // mode "rb".
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (file == nullptr) {
    log(3, "npz_load: Error! Unable to read %zu archive bytes!\n", size);
    return {};
  }
  return npzLoadAndClose(file);
}

std::string ModelSource::describe() const {
  return inMemory ? "<" + std::to_string(size) + " bytes in memory>" : path;
}

CModelReader::CModelReader(const ModelSource& source) : _path(source.describe()) {
  _arrays = source.inMemory ? npz_load(source.data, source.size) : npz_load(source.path);
}

CModelReader::~CModelReader() = default;

bool CModelReader::getArray(const std::string& name, const char*& data, std::vector<uint32_t>& shape) const {
  const ModelArray* array = findArray(name);
  if (array == nullptr) return false;
  data = array->data.get();
  shape = array->shape;
  return true;
}

const ModelArray* CModelReader::findArray(const std::string& name) const {
  const auto found = _arrays.find(name);
  return found == _arrays.end() ? nullptr : &found->second;
}

}  // namespace KZFD
