#pragma once

// Builds model archives for tests: ".npy" arrays in a ZIP archive written
// the way NumPy's savez writes them (stored entries, optional Zip64-style
// extra field, central directory), and random weight sets whose shapes
// chain through the face detector's networks. Header-only: other
// components' tests include it by its path.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace KZFD {
namespace test {

struct NpyArray {
  std::string name;  // without ".npy"
  std::vector<uint32_t> shape;
  std::string data;  // raw element bytes
  std::string descr = "<f4";
  bool fortranOrder = false;
};

inline NpyArray floatArray(const std::string& name, std::vector<uint32_t> shape, const std::vector<float>& values) {
  NpyArray array{name, std::move(shape), std::string(values.size() * sizeof(float), '\0')};
  memcpy(&array.data[0], values.data(), array.data.size());
  return array;
}

inline std::vector<float> floatsOf(const NpyArray& array) {
  std::vector<float> values(array.data.size() / sizeof(float));
  memcpy(values.data(), array.data.data(), values.size() * sizeof(float));
  return values;
}

// The header's shape text: "(5,)", "(3, 4)", "()".
inline std::string npyShapeText(const std::vector<uint32_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  if (shape.size() == 1) text += ",";
  return text + ")";
}

// A version 1.0 ".npy" file; `headerText` replaces the dictionary when set.
inline std::string npyBytes(const NpyArray& array, const std::string* headerText = nullptr) {
  std::string dict = headerText ? *headerText
                                : "{'descr': '" + array.descr + "', 'fortran_order': " +
                                      (array.fortranOrder ? "True" : "False") +
                                      ", 'shape': " + npyShapeText(array.shape) + ", }";
  if (!headerText) {
    // Padded with blanks so that the data starts on a 64-byte boundary.
    while ((10 + dict.size() + 1) % 64 != 0) dict += ' ';
    dict += '\n';
  }
  std::string out("\x93NUMPY\x01\x00", 8);
  out += static_cast<char>(dict.size() & 0xFF);
  out += static_cast<char>((dict.size() >> 8) & 0xFF);
  return out + dict + array.data;
}

inline uint32_t zipCrc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

struct NpzOptions {
  bool zip64Extra = false;        // local headers carry a Zip64 extra field with the sizes
  bool centralDirectory = true;   // false: the file ends right after the last array
};

// One stored entry's raw bytes in an archive, for archives built by hand.
struct NpzEntry {
  std::string name;  // with ".npy"
  std::string payload;
};

inline std::string npzBytesOfEntries(const std::vector<NpzEntry>& entries, const NpzOptions& options = {}) {
  auto put16 = [](std::string& out, uint32_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
  };
  auto put32 = [&](std::string& out, uint32_t value) {
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
  };
  auto put64 = [&](std::string& out, uint64_t value) {
    put32(out, static_cast<uint32_t>(value));
    put32(out, static_cast<uint32_t>(value >> 32));
  };
  std::string out, central;
  for (const NpzEntry& entry : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc = zipCrc32(entry.payload);
    const uint64_t size = entry.payload.size();
    std::string extra;
    if (options.zip64Extra) {
      put16(extra, 0x0001);
      put16(extra, 16);
      put64(extra, size);
      put64(extra, size);
    }
    const uint32_t storedSize = options.zip64Extra ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    auto header = [&](std::string& to, bool local) {
      put32(to, local ? 0x04034B50u : 0x02014B50u);
      if (!local) put16(to, options.zip64Extra ? 45 : 20);
      put16(to, options.zip64Extra ? 45 : 20);
      put16(to, 0);  // flags
      put16(to, 0);  // stored
      put16(to, 0);  // time
      put16(to, 0x21);  // date: 1980-01-01
      put32(to, crc);
      put32(to, storedSize);
      put32(to, storedSize);
      put16(to, static_cast<uint32_t>(entry.name.size()));
      put16(to, static_cast<uint32_t>(extra.size()));
      if (!local) {
        put16(to, 0);  // comment
        put16(to, 0);  // disk
        put16(to, 0);  // internal attributes
        put32(to, 0);  // external attributes
        put32(to, offset);
      }
      to += entry.name + extra;
    };
    header(out, true);
    out += entry.payload;
    header(central, false);
  }
  if (!options.centralDirectory) return out;
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out += central;
  put32(out, 0x06054B50u);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint32_t>(entries.size()));
  put16(out, static_cast<uint32_t>(entries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, centralOffset);
  put16(out, 0);
  return out;
}

inline std::string npzBytes(const std::vector<NpyArray>& arrays, const NpzOptions& options = {}) {
  std::vector<NpzEntry> entries;
  for (const NpyArray& array : arrays) entries.push_back({array.name + ".npy", npyBytes(array)});
  return npzBytesOfEntries(entries, options);
}

inline bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

inline bool writeNpz(const std::string& path, const std::vector<NpyArray>& arrays, const NpzOptions& options = {}) {
  return writeFile(path, npzBytes(arrays, options));
}

// The shape of a stage network's weight set: kernel sides (rows = cols)
// and output channels of each conv layer (P-Net and R-Net use three, O-Net
// four) and the size of fc1's output (R-Net and O-Net).
enum class NetKind { PNet, RNet, ONet };

struct NetShape {
  std::vector<uint32_t> kernels;
  std::vector<uint32_t> channels;
  uint32_t fcSize = 8;
};

// The usual MTCNN sizes.
inline NetShape usualNetShape(NetKind kind) {
  switch (kind) {
    case NetKind::PNet: return {{3, 3, 3}, {10, 16, 32}, 0};
    case NetKind::RNet: return {{3, 3, 2}, {28, 48, 64}, 128};
    case NetKind::ONet: return {{3, 3, 3, 2}, {32, 64, 64, 128}, 256};
  }
  return {};
}

// The spatial side after the conv and pooling layers for the network's
// fixed input (24 for R-Net, 48 for O-Net); 0 or less when they do not fit.
inline long netFlattenSide(NetKind kind, const NetShape& shape) {
  auto same = [](long n) { return (n + 1) / 2; };
  auto valid = [](long n, long k) { return n < k ? 0 : (n - k + 2) / 2; };
  long n = kind == NetKind::RNet ? 24 : 48;
  n = same(n - shape.kernels[0] + 1);
  n = valid(n - shape.kernels[1] + 1, 3);
  n = n - shape.kernels[2] + 1;
  if (kind == NetKind::ONet) n = same(n) - shape.kernels[3] + 1;
  return n;
}

// A random weight set for `kind` in binding order; values in [-1, 1].
inline std::vector<NpyArray> randomNetWeights(NetKind kind, const NetShape& shape, std::mt19937& rng) {
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<NpyArray> arrays;
  auto add = [&](const std::string& name, std::vector<uint32_t> dims) {
    size_t count = 1;
    for (uint32_t d : dims) count *= d;
    std::vector<float> values(count);
    for (float& v : values) v = value(rng);
    arrays.push_back(floatArray(name, std::move(dims), values));
  };
  uint32_t in = 1;
  const size_t convLayers = kind == NetKind::ONet ? 4 : 3;
  for (size_t i = 0; i < convLayers; ++i) {
    const std::string layer = "conv" + std::to_string(i + 1);
    const uint32_t k = shape.kernels[i], out = shape.channels[i];
    add(layer + "/weights:0", {k, k, in, out});
    add(layer + "/biases:0", {out});
    add(layer + "/alphas:0", {out});
    in = out;
  }
  if (kind == NetKind::PNet) {
    const char* heads[] = {"conv4_1", "conv4_2", "conv4_3"};
    const uint32_t outs[] = {2, 4, 10};
    for (int h = 0; h < 3; ++h) {
      add(std::string(heads[h]) + "/weights:0", {1, 1, in, outs[h]});
      add(std::string(heads[h]) + "/biases:0", {outs[h]});
    }
    return arrays;
  }
  const long side = netFlattenSide(kind, shape);
  const uint32_t flat = static_cast<uint32_t>(side > 0 ? side * side * in : 1);
  add("fc1/weights:0", {flat, shape.fcSize});
  add("fc1/biases:0", {shape.fcSize});
  add("fc1/alphas:0", {shape.fcSize});
  const char* heads[] = {"cls_fc", "bbox_fc", "landmark_fc"};
  const uint32_t outs[] = {2, 4, 10};
  for (int h = 0; h < 3; ++h) {
    add(std::string(heads[h]) + "/weights:0", {shape.fcSize, outs[h]});
    add(std::string(heads[h]) + "/biases:0", {outs[h]});
  }
  return arrays;
}


// --- Blob weights --------------------------------------------------------
//
// Hand-built archives under which the detector finds white squares on a
// black frame. P-Net averages its window (box filters, PReLU slopes 1) and
// passes any mostly bright window. R-Net and O-Net slide one large kernel
// set over their crop (20 of 24, 44 of 48 pixels: 5×5 placements that the
// max pools reduce to the best one per channel) and score a bright centre
// against a dark surround: one channel per crop edge reads whether some row
// or column near that edge is dark, one reads the centre's darkest
// placement. A crop framing a square with a margin of one or two pixels
// scores 2, one inside the square (no dark edge) 0, and larger crops fall
// off as their centre darkens. Box regression is zero; the landmarks sit at
// `blobLandmarkOffsets` of each final box (x = w·offset + x1 − 1).

inline const std::vector<float>& blobLandmarkOffsets() {
  static const std::vector<float> offsets{0.3f, 0.35f, 0.7f, 0.35f, 0.5f, 0.55f, 0.35f, 0.75f, 0.65f, 0.75f};
  return offsets;
}

// Face logit k·(feature − pivot): class head {features, 2} and biases.
inline void addClassHead(std::vector<NpyArray>& arrays, const std::string& layer, bool conv, float k, float pivot) {
  std::vector<uint32_t> shape = conv ? std::vector<uint32_t>{1, 1, 1, 2} : std::vector<uint32_t>{1, 2};
  arrays.push_back(floatArray(layer + "/weights:0", shape, {0.0f, k}));
  arrays.push_back(floatArray(layer + "/biases:0", {2}, {0.0f, -k * pivot}));
}

// A conv layer with zero biases and PReLU slopes 1 (no activation).
inline void addConv(std::vector<NpyArray>& arrays, const std::string& layer, std::vector<uint32_t> shape,
                    const std::vector<float>& kernel) {
  const uint32_t out = shape[3];
  arrays.push_back(floatArray(layer + "/weights:0", std::move(shape), kernel));
  arrays.push_back(floatArray(layer + "/biases:0", {out}, std::vector<float>(out, 0.0f)));
  arrays.push_back(floatArray(layer + "/alphas:0", {out}, std::vector<float>(out, 1.0f)));
}

inline std::vector<float> identityKernel(uint32_t channels) {
  std::vector<float> kernel(channels * channels, 0.0f);
  for (uint32_t c = 0; c < channels; ++c) kernel[c * channels + c] = 1.0f;
  return kernel;
}

// side×side×1×5 in {rows, cols, in, out} order: channels 0–3 the negated
// mean of the top row, bottom row, left column and right column; channel 4
// the mean of the whole window.
inline std::vector<float> edgeAndMeanKernel(uint32_t side) {
  std::vector<float> kernel(side * side * 5, 0.0f);
  const float edge = -1.0f / side, mean = 1.0f / static_cast<float>(side * side);
  for (uint32_t r = 0; r < side; ++r)
    for (uint32_t c = 0; c < side; ++c) {
      float* out = &kernel[(r * side + c) * 5];
      if (r == 0) out[0] = edge;
      if (r == side - 1) out[1] = edge;
      if (c == 0) out[2] = edge;
      if (c == side - 1) out[3] = edge;
      out[4] = mean;
    }
  return kernel;
}

inline std::vector<NpyArray> blobNetWeights(NetKind kind) {
  std::vector<NpyArray> arrays;
  if (kind == NetKind::PNet) {
    const std::vector<float> box(9, 1.0f / 9);
    addConv(arrays, "conv1", {3, 3, 1, 1}, box);
    addConv(arrays, "conv2", {3, 3, 1, 1}, box);
    addConv(arrays, "conv3", {3, 3, 1, 1}, box);
    // A window about a third white (mean brightness −0.28) passes 0.9.
    addClassHead(arrays, "conv4_1", true, 10.0f, -0.5f);
    arrays.push_back(floatArray("conv4_2/weights:0", {1, 1, 1, 4}, std::vector<float>(4, 0.0f)));
    arrays.push_back(floatArray("conv4_2/biases:0", {4}, std::vector<float>(4, 0.0f)));
    arrays.push_back(floatArray("conv4_3/weights:0", {1, 1, 1, 10}, std::vector<float>(10, 0.0f)));
    arrays.push_back(floatArray("conv4_3/biases:0", {10}, std::vector<float>(10, 0.0f)));
    return arrays;
  }
  const bool onet = kind == NetKind::ONet;
  const uint32_t side = onet ? 44 : 20;
  addConv(arrays, "conv1", {side, side, 1, 5}, edgeAndMeanKernel(side));
  addConv(arrays, "conv2", {1, 1, 5, 5}, identityKernel(5));
  addConv(arrays, "conv3", {1, 1, 5, 5}, identityKernel(5));
  if (onet) addConv(arrays, "conv4", {1, 1, 5, 5}, identityKernel(5));
  // fc1 neuron 0: dark edges (each up to 1) averaged plus the mean
  // brightness, −2 … 2; neurons 1–4 (PReLU slope 0): how bright each edge
  // is, which the class head takes off, so that a crop with a bright edge
  // (cutting a square, or inside one) loses.
  std::vector<float> fc1(5 * 5, 0.0f);
  for (int e = 0; e < 4; ++e) {
    fc1[e * 5 + 0] = 0.25f;
    fc1[e * 5 + 1 + e] = -1.0f;
  }
  fc1[4 * 5 + 0] = 1.0f;
  arrays.push_back(floatArray("fc1/weights:0", {5, 5}, fc1));
  arrays.push_back(floatArray("fc1/biases:0", {5}, std::vector<float>(5, 0.0f)));
  arrays.push_back(floatArray("fc1/alphas:0", {5}, {1.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
  const float k = 8.0f, pivot = onet ? 0.6f : 0.8f;
  const float p = 0.35f * k;
  arrays.push_back(floatArray("cls_fc/weights:0", {5, 2}, {0, k, 0, -p, 0, -p, 0, -p, 0, -p}));
  arrays.push_back(floatArray("cls_fc/biases:0", {2}, {0.0f, -k * pivot}));
  arrays.push_back(floatArray("bbox_fc/weights:0", {5, 4}, std::vector<float>(20, 0.0f)));
  arrays.push_back(floatArray("bbox_fc/biases:0", {4}, std::vector<float>(4, 0.0f)));
  arrays.push_back(floatArray("landmark_fc/weights:0", {5, 10}, std::vector<float>(50, 0.0f)));
  arrays.push_back(floatArray("landmark_fc/biases:0", {10}, blobLandmarkOffsets()));
  return arrays;
}

// Weights whose outputs do not depend on the image: every face logit is
// `faceLogit`, the regression `regression` and the landmarks `landmarks`.
inline std::vector<NpyArray> constantNetWeights(NetKind kind, float faceLogit, const std::vector<float>& regression,
                                                const std::vector<float>& landmarks = std::vector<float>(10, 0.5f)) {
  std::vector<NpyArray> arrays = blobNetWeights(kind);
  for (NpyArray& array : arrays) {
    const bool head = array.name.rfind("conv4_", 0) == 0 || array.name.find("_fc/") != std::string::npos;
    if (!head) continue;
    std::vector<float> values = floatsOf(array);
    const bool bias = array.name.find("biases") != std::string::npos;
    for (float& v : values) v = 0.0f;
    if (bias && (array.name.rfind("conv4_1", 0) == 0 || array.name.rfind("cls_fc", 0) == 0)) values = {0.0f, faceLogit};
    if (bias && (array.name.rfind("conv4_2", 0) == 0 || array.name.rfind("bbox_fc", 0) == 0)) values = regression;
    if (bias && array.name.rfind("landmark_fc", 0) == 0) values = landmarks;
    array = floatArray(array.name, array.shape, values);
  }
  return arrays;
}

// The three archives at dir/pnet.npz, rnet.npz, onet.npz.
struct DetectorArchives {
  std::string pnet, rnet, onet;
};

inline DetectorArchives writeDetectorArchives(const std::string& dir, const std::vector<NpyArray>& pnet,
                                              const std::vector<NpyArray>& rnet, const std::vector<NpyArray>& onet) {
  DetectorArchives paths{dir + "/pnet.npz", dir + "/rnet.npz", dir + "/onet.npz"};
  writeNpz(paths.pnet, pnet);
  writeNpz(paths.rnet, rnet);
  writeNpz(paths.onet, onet);
  return paths;
}

inline DetectorArchives writeBlobArchives(const std::string& dir) {
  return writeDetectorArchives(dir, blobNetWeights(NetKind::PNet), blobNetWeights(NetKind::RNet),
                               blobNetWeights(NetKind::ONet));
}

// A black frame with white squares (x, y, side), clipped to the frame.
struct BlobSquare {
  int x, y, side;
};

inline std::vector<unsigned char> blobFrame(int width, int height, const std::vector<BlobSquare>& squares) {
  std::vector<unsigned char> frame(static_cast<size_t>(width) * height, 0);
  for (const BlobSquare& s : squares)
    for (int r = std::max(0, s.y); r < std::min(height, s.y + s.side); ++r)
      for (int c = std::max(0, s.x); c < std::min(width, s.x + s.side); ++c) frame[static_cast<size_t>(r) * width + c] = 255;
  return frame;
}

}  // namespace test
}  // namespace KZFD
