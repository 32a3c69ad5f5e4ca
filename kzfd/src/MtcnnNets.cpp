/*
 * Runs the layers of three convolutional networks on Eigen tensors, along with the load step that
 * decides whether a network may run. Each network constructor lists the arrays it needs and then
 * calls finishConstruction, which checks the names, copies the weights out of the archive and
 * tests that consecutive layers fit. The forward passes rely on that: addBias and prelu check no
 * lengths themselves, so the checks in conv, convPRelu, fullyConnected and the load step must stay
 * ahead of them. A pass keeps its results in local tensors and hands them over only once its last
 * layer has succeeded.
 */
#include "kzfd/src/MtcnnNets.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kzfd/src/DetectorLog.h"

namespace KZFD {

namespace {

using Index = Eigen::Index;
using ContractDims = Eigen::array<Eigen::IndexPair<Index>, 1>;

const char* const kNegativeOutputSize = "computed output size would be negative";

// The spatial size of an activation as a model's fixed input passes through
// its layers, to check at load time that the layers chain.
struct Extent {
  // conv and pool change both sizes in place, so their calls must follow the order of the layers
  // in the network's forward pass.
  long rows;
  long cols;
  // An unpadded convolution with stride 1 loses kernel - 1 cells along each axis: 24 rows under a
  // 3-row kernel become 22. The sizes change even when the result is false, so an Extent is of no
  // use after a failure.
  bool conv(const Tensor4& kernel) {
    rows -= kernel.dimension(0) - 1;
    cols -= kernel.dimension(1) - 1;
    return rows > 0 && cols > 0;
  }
  // The window test comes before poolOutputSize because the VALID formula there assumes that the
  // window fits. With a window of 3, 22 cells become 11 under SAME and 9 cells become 4 under
  // VALID.
  bool pool(long window, PaddingType padding) {
    if (padding == PaddingType::VALID && (rows < window || cols < window)) return false;
    rows = poolOutputSize(rows, window, padding).out;
    cols = poolOutputSize(cols, window, padding).out;
    return rows > 0 && cols > 0;
  }
};

// Kernel axis 2 must equal the incoming channels, and axis 3 must match the number of biases and
// of alphas. Pass nullptr as alpha for a layer without PReLU; a negative outputChannels accepts
// any count.
bool convChains(const Tensor4& kernel, const Tensor1& bias, const Tensor1* alpha,
                Index inputChannels, Index outputChannels = -1) {
  const Index out = kernel.dimension(3);
  if (kernel.dimension(2) != inputChannels || bias.dimension(0) != out) return false;
  if (alpha && alpha->dimension(0) != out) return false;
  return outputChannels < 0 || out == outputChannels;
}

// The same test for a dense layer, whose weights are {inputs, outputs}. For a network's first
// dense layer, `inputs` is rows * cols * channels of the last activation, so kernels that leave a
// different spatial size are caught here too.
bool fcChains(const Tensor2& weights, const Tensor1& bias, const Tensor1* alpha, Index inputs,
              Index outputs = -1) {
  const Index out = weights.dimension(1);
  if (weights.dimension(0) != inputs || bias.dimension(0) != out) return false;
  if (alpha && alpha->dimension(0) != out) return false;
  return outputs < 0 || out == outputs;
}

}  // namespace

// SAME yields one output per two cells, rounded up, and pads just enough for the last window: k -
// 2 cells for even n, k - 1 for odd n. With k = 3, n = 22 gives out 11, before 0, after 1, while n
// = 23 gives out 12, before 1, after 1. VALID pads nothing and is meaningful only for n >= k,
// which callers must test themselves.
PoolSize poolOutputSize(long n, long k, PaddingType padding) {
  PoolSize size;
  if (padding == PaddingType::VALID) {
    size.out = (n - k + 2) / 2;
  } else {
    size.out = (n + 1) / 2;
    const long total = std::max(0L, k - ((n + 1) % 2) - 1);
    // An odd padding cell goes to the end. maxPool places its windows by `before`, so swapping the
    // two halves would shift the cells each output sees.
    size.before = total / 2;
    size.after = total - size.before;
  }
  return size;
}

// Reshapes the bias to {1, 1, 1, channels} and repeats it over every sample, row and column. Its
// length must equal the last dimension of x, which conv has checked before calling.
void addBias(Tensor4& x, const Tensor1& bias) {
  const Eigen::array<Index, 4> along{1, 1, 1, bias.dimension(0)};
  const Eigen::array<Index, 4> times{x.dimension(0), x.dimension(1), x.dimension(2), 1};
  x += bias.reshape(along).broadcast(times);
}

void addBias(Tensor2& x, const Tensor1& bias) {
  const Eigen::array<Index, 2> along{1, bias.dimension(0)};
  const Eigen::array<Index, 2> times{x.dimension(0), 1};
  x += bias.reshape(along).broadcast(times);
}

// Keeps positive values and multiplies negative ones by their channel's alpha: with alpha 0.25, 3
// stays 3 and -2 becomes -0.5. Each result depends only on the same element of x, so it can be
// written back in place.
void prelu(Tensor4& x, const Tensor1& alpha) {
  const Eigen::array<Index, 4> along{1, 1, 1, alpha.dimension(0)};
  const Eigen::array<Index, 4> times{x.dimension(0), x.dimension(1), x.dimension(2), 1};
  x = x.cwiseMax(0.0f) + alpha.reshape(along).broadcast(times) * x.cwiseMin(0.0f);
}

void prelu(Tensor2& x, const Tensor1& alpha) {
  const Eigen::array<Index, 2> along{1, alpha.dimension(0)};
  const Eigen::array<Index, 2> times{x.dimension(0), 1};
  x = x.cwiseMax(0.0f) + alpha.reshape(along).broadcast(times) * x.cwiseMin(0.0f);
}

// Convolution with stride 1 and no padding, done as one matrix product: each window becomes a row
// of `patches`, and each output channel is a column of weights. This takes memory for every window
// at once, batch * outRows * outCols * window floats, so large inputs are costly.
bool conv(const Tensor4& input, const Tensor4& kernel, const Tensor1& bias, Tensor4& out) {
  const Index batch = input.dimension(0), rows = input.dimension(1), cols = input.dimension(2),
              channels = input.dimension(3);
  const Index kernelRows = kernel.dimension(0), kernelCols = kernel.dimension(1),
              outChannels = kernel.dimension(3);
  if (kernel.dimension(2) != channels || bias.dimension(0) != outChannels) {
    log(3, "input channels %ld do not match the kernel's %ld", static_cast<long>(channels),
        static_cast<long>(kernel.dimension(2)));
    return false;
  }
  const Index outRows = rows - kernelRows + 1, outCols = cols - kernelCols + 1;
  if (outRows < 1 || outCols < 1) {
    log(3, "%s", kNegativeOutputSize);
    return false;
  }
  // Gathers every window into one row so that the whole layer is a single
  // contraction over (kernel rows, kernel cols, input channels).
  const Index window = kernelRows * kernelCols * channels;
  Tensor2 patches(batch * outRows * outCols, window);
  float* to = patches.data();
  const float* from = input.data();
  // One kernel row covers kernelCols * channels consecutive floats of the input, because channels
  // are the innermost axis. A window therefore needs only kernelRows copies.
  const size_t run = static_cast<size_t>(kernelCols * channels) * sizeof(float);
  for (Index b = 0; b < batch; ++b)
    for (Index r = 0; r < outRows; ++r)
      for (Index c = 0; c < outCols; ++c)
        for (Index i = 0; i < kernelRows; ++i, to += kernelCols * channels)
          memcpy(to, from + ((b * rows + r + i) * cols + c) * channels, run);
  // A window is flattened as rows, cols, channels, the order in which the kernel is stored, so the
  // kernel can be viewed as a {window, outChannels} matrix without copying it.
  const Eigen::TensorMap<const Tensor2> weights(kernel.data(), window, outChannels);
  const ContractDims product{Eigen::IndexPair<Index>(1, 0)};
  const Eigen::array<Index, 4> shape{batch, outRows, outCols, outChannels};
  // The rows of `patches` were filled by sample, then row, then column, so the product reshapes
  // directly to the output activation. Changing the loop order above would scramble it.
  out = patches.contract(weights, product).reshape(shape);
  addBias(out, bias);
  return true;
}

// The alpha length is checked here because prelu does not check it. Working in a local tensor
// leaves `out` as it was when conv refuses the shapes.
bool convPRelu(const Tensor4& input, const Tensor4& kernel, const Tensor1& bias, const Tensor1& alpha,
               Tensor4& out) {
  if (alpha.dimension(0) != kernel.dimension(3)) return false;
  Tensor4 result;
  if (!conv(input, kernel, bias, result)) return false;
  prelu(result, alpha);
  out = std::move(result);
  return true;
}

// Max pooling with stride 2. Windows are clipped to the input rather than reading padding cells,
// so padding only shifts the windows and can never win the maximum.
bool maxPool(const Tensor4& input, long window, PaddingType padding, Tensor4& out) {
  const Index batch = input.dimension(0), rows = input.dimension(1), cols = input.dimension(2),
              channels = input.dimension(3);
  const PoolSize alongRows = poolOutputSize(rows, window, padding);
  const PoolSize alongCols = poolOutputSize(cols, window, padding);
  // A window that never fits: truncating division would otherwise give 0
  // for sizes that are really negative.
  const bool fits = padding == PaddingType::SAME ? rows > 0 && cols > 0 : rows >= window && cols >= window;
  if (window < 1 || !fits || alongRows.out < 1 || alongCols.out < 1) {
    log(3, "%s", kNegativeOutputSize);
    return false;
  }
  Tensor4 result(batch, alongRows.out, alongCols.out, channels);
  // Starting from the lowest finite float lets negative activations win; starting from 0 would
  // turn an all-negative window into 0.
  result.setConstant(-std::numeric_limits<float>::max());
  const float* from = input.data();
  float* to = result.data();
  for (Index b = 0; b < batch; ++b)
    for (Index p = 0; p < alongRows.out; ++p)
      for (Index q = 0; q < alongCols.out; ++q, to += channels) {
        // Window p covers rows from 2p - before up to, but not including, 2p - before + window,
        // cut to the input. With 23 rows, window 3 and before 1, p = 0 reads rows 0 and 1, and p =
        // 11 reads rows 21 and 22.
        const Index r0 = std::max<Index>(0, 2 * p - alongRows.before);
        const Index r1 = std::min<Index>(rows, 2 * p - alongRows.before + window);
        const Index c0 = std::max<Index>(0, 2 * q - alongCols.before);
        const Index c1 = std::min<Index>(cols, 2 * q - alongCols.before + window);
        for (Index r = r0; r < r1; ++r)
          for (Index c = c0; c < c1; ++c) {
            const float* cell = from + ((b * rows + r) * cols + c) * channels;
            for (Index ch = 0; ch < channels; ++ch) to[ch] = std::max(to[ch], cell[ch]);
          }
      }
  out = std::move(result);
  return true;
}

// Each row of `input` is one sample. The result is built apart from `out` and moved in at the end,
// so a refused shape leaves `out` alone.
bool fullyConnected(const Tensor2& input, const Tensor2& weights, const Tensor1& bias, Tensor2& out) {
  if (input.dimension(1) != weights.dimension(0) || bias.dimension(0) != weights.dimension(1)) {
    log(3, "fully connected input %ld does not match the weights' %ld", static_cast<long>(input.dimension(1)),
        static_cast<long>(weights.dimension(0)));
    return false;
  }
  const ContractDims product{Eigen::IndexPair<Index>(1, 0)};
  Tensor2 result = input.contract(weights, product);
  addBias(result, bias);
  out = std::move(result);
  return true;
}

// Flattening keeps the row-major order rows, cols, channels, so the weights must have been stored
// for that order; the shape checks cannot detect a different one.
bool fullyConnected(const Tensor4& input, const Tensor2& weights, const Tensor1& bias, Tensor2& out) {
  const Index batch = input.dimension(0);
  const Index flat = input.dimension(1) * input.dimension(2) * input.dimension(3);
  const Eigen::array<Index, 2> shape{batch, flat};
  return fullyConnected(Tensor2(input.reshape(shape)), weights, bias, out);
}

// Subtracting the largest value first makes the largest exponential exp(0) = 1. Scores of {1000,
// 1000} thus become {1, 1} and then {0.5, 0.5} instead of overflowing, and the sum is at least 1
// for finite scores, so the division has no zero case.
void softmax(Tensor4& x) {
  const Index classes = x.dimension(3);
  const Eigen::array<Index, 1> last{3};
  const Eigen::array<Index, 4> keep{x.dimension(0), x.dimension(1), x.dimension(2), 1};
  const Eigen::array<Index, 4> spread{1, 1, 1, classes};
  // The maximum drops the last axis; `keep` puts it back with length 1 and `spread` repeats it per
  // class so that the shapes match again.
  Tensor4 shifted = x - x.maximum(last).reshape(keep).broadcast(spread);
  shifted = shifted.exp();
  x = shifted * shifted.sum(last).inverse().reshape(keep).broadcast(spread);
}

void softmax(Tensor2& x) {
  const Index classes = x.dimension(1);
  const Eigen::array<Index, 1> last{1};
  const Eigen::array<Index, 2> keep{x.dimension(0), 1};
  const Eigen::array<Index, 2> spread{1, classes};
  Tensor2 shifted = x - x.maximum(last).reshape(keep).broadcast(spread);
  shifted = shifted.exp();
  x = shifted * shifted.sum(last).inverse().reshape(keep).broadcast(spread);
}

// --- CNet --------------------------------------------------------------------

CNet::CNet(const ModelSource& source) : _reader(source) {}

CNet::~CNet() = default;

// Tests presence only; the data and shape returned by the reader are dropped, and bind checks type
// and rank later.
bool CNet::hasRequiredNames() const {
  const char* data = nullptr;
  std::vector<uint32_t> shape;
  for (const std::string& name : _requiredNames)
    if (!_reader.getArray(name, data, shape)) return false;
  return true;
}

// Defined in this source file, so the template is instantiated for the ranks used here. A subclass
// elsewhere that calls it directly would need an explicit instantiation.
template <int Rank>
bool CNet::bind(const std::string& name, Eigen::Tensor<float, Rank, Eigen::RowMajor>& tensor) {
  const ModelArray* array = _reader.findArray(name);
  // The weights are copied as they are: only little-endian 4-byte floats
  // in C order of the table's rank can be.
  if (array == nullptr || array->wordSize != 4 || (array->descr != "<f4" && array->descr != "=f4") ||
      array->fortranOrder || array->shape.size() != static_cast<size_t>(Rank))
    return false;
  Eigen::array<Index, Rank> dims;
  for (int i = 0; i < Rank; ++i) {
    // An empty dimension would give a tensor without elements, which the chaining checks and
    // layers are not meant to handle.
    if (array->shape[i] == 0) return false;
    dims[i] = static_cast<Index>(array->shape[i]);
  }
  tensor.resize(dims);
  memcpy(tensor.data(), array->data.get(), static_cast<size_t>(tensor.size()) * sizeof(float));
  return true;
}

// Stops at the first array that does not bind, so `conv` may be partly filled on failure. The
// network then stays unloaded and its forward pass does not touch the weights.
bool CNet::bindConv(const std::string& layer, bool withAlphas, ConvWeights& conv) {
  return bind(layer + "/weights:0", conv.weights) && bind(layer + "/biases:0", conv.biases) &&
         (!withAlphas || bind(layer + "/alphas:0", conv.alphas));
}

bool CNet::bindFc(const std::string& layer, bool withAlphas, FcWeights& fc) {
  return bind(layer + "/weights:0", fc.weights) && bind(layer + "/biases:0", fc.biases) &&
         (!withAlphas || bind(layer + "/alphas:0", fc.alphas));
}

// Must be called from the subclass constructor, after _requiredNames is filled. In the CNet
// constructor the virtual calls would not reach the subclass, and with an empty list the name
// check would pass without testing anything. Weights are bound only when all names are present.
void CNet::finishConstruction() {
  _loaded = checkModel();
  if (_loaded) _loaded = loadWeights();
}

// Returns false so that a caller can log and fail in one return expression.
bool CNet::rejectModel(const char* reason) {
  log(3, "model %s rejected: %s", _reader.path().c_str(), reason);
  return false;
}

// --- CPNet -------------------------------------------------------------------

CPNet::CPNet(const ModelSource& source) : CNet(source) {
  _requiredNames = {"conv1/weights:0",   "conv1/biases:0",   "conv1/alphas:0",   "conv2/weights:0",
                    "conv2/biases:0",    "conv2/alphas:0",   "conv3/weights:0",  "conv3/biases:0",
                    "conv3/alphas:0",    "conv4_1/weights:0", "conv4_1/biases:0", "conv4_2/weights:0",
                    "conv4_2/biases:0",  "conv4_3/weights:0", "conv4_3/biases:0"};
  finishConstruction();
}

CPNet::~CPNet() = default;

bool CPNet::checkModel() { return hasRequiredNames(); }

// Binds first and compares shapes afterwards, since the dimensions are known only once the arrays
// are copied. No spatial size is checked: the network has no dense layer and takes images of
// varying size, so an image that is too small is refused by the layers at run time.
bool CPNet::loadWeights() {
  if (!bindConv("conv1", true, _conv1) || !bindConv("conv2", true, _conv2) || !bindConv("conv3", true, _conv3) ||
      !bindConv("conv4_1", false, _conv4_1) || !bindConv("conv4_2", false, _conv4_2) ||
      !bindConv("conv4_3", false, _conv4_3))
    return rejectModel("an array is not a float32 array of the expected rank");
  const Index c3 = _conv3.weights.dimension(3);
  if (!convChains(_conv1.weights, _conv1.biases, &_conv1.alphas, 1) ||
      !convChains(_conv2.weights, _conv2.biases, &_conv2.alphas, _conv1.weights.dimension(3)) ||
      !convChains(_conv3.weights, _conv3.biases, &_conv3.alphas, _conv2.weights.dimension(3)) ||
      !convChains(_conv4_1.weights, _conv4_1.biases, nullptr, c3, 2) ||
      !convChains(_conv4_2.weights, _conv4_2.biases, nullptr, c3, 4) ||
      !convChains(_conv4_3.weights, _conv4_3.biases, nullptr, c3, 10))
    return rejectModel("the layers do not chain");
  return true;
}

// Each layer reads one of a and b and writes the other, so no layer overwrites its own input. Both
// output convolutions read the same features in b.
void CPNet::forward(const Tensor4& input, Tensor3& probability, Tensor3& regression) {
  if (!_loaded) return;
  // The batch axis is dropped from the results below, which preserves the element count only for a
  // single image.
  if (input.dimension(0) != 1) {
    log(1, "Assert image batch %d is too large", static_cast<int>(input.dimension(0)));
    return;
  }
  Tensor4 a, b;
  if (!convPRelu(input, _conv1.weights, _conv1.biases, _conv1.alphas, a)) return;
  if (!maxPool(a, 2, PaddingType::SAME, b)) return;
  if (!convPRelu(b, _conv2.weights, _conv2.biases, _conv2.alphas, a)) return;
  if (!convPRelu(a, _conv3.weights, _conv3.biases, _conv3.alphas, b)) return;
  Tensor4 cls, box;
  if (!conv(b, _conv4_1.weights, _conv4_1.biases, cls) || !conv(b, _conv4_2.weights, _conv4_2.biases, box)) return;
  softmax(cls);
  const Eigen::array<Index, 3> clsShape{cls.dimension(1), cls.dimension(2), cls.dimension(3)};
  const Eigen::array<Index, 3> boxShape{box.dimension(1), box.dimension(2), box.dimension(3)};
  probability = cls.reshape(clsShape);
  regression = box.reshape(boxShape);
}

// --- CRNet and CONet ---------------------------------------------------------

namespace {

// Arrays of the dense part, which the refinement and output networks have in common. The list is
// built on first use and shared afterwards.
const std::vector<std::string>& headNames() {
  static const std::vector<std::string> names = {
      "fc1/weights:0",  "fc1/biases:0",       "fc1/alphas:0",         "cls_fc/weights:0",
      "cls_fc/biases:0", "bbox_fc/weights:0", "bbox_fc/biases:0",     "landmark_fc/weights:0",
      "landmark_fc/biases:0"};
  return names;
}

// Returns three layers for 3 and all four for any other value. Each layer has three names, so the
// first nine cover conv1 to conv3; keep that grouping when editing the list.
const std::vector<std::string>& convNames(int layers) {
  static const std::vector<std::string> names = {
      "conv1/weights:0", "conv1/biases:0", "conv1/alphas:0", "conv2/weights:0", "conv2/biases:0",
      "conv2/alphas:0",  "conv3/weights:0", "conv3/biases:0", "conv3/alphas:0", "conv4/weights:0",
      "conv4/biases:0",  "conv4/alphas:0"};
  static const std::vector<std::string> three(names.begin(), names.begin() + 9);
  return layers == 3 ? three : names;
}

}  // namespace

CRNet::CRNet(const ModelSource& source) : CNet(source) {
  _requiredNames = convNames(3);
  _requiredNames.insert(_requiredNames.end(), headNames().begin(), headNames().end());
  finishConstruction();
}

CRNet::~CRNet() = default;

bool CRNet::checkModel() { return hasRequiredNames(); }

// Besides matching channels, this follows a 24×24 crop through the layers to learn how many inputs
// fc1 must take. The order of the extent calls and their pool settings must mirror forward; a
// change in one needs the same change in the other.
bool CRNet::loadWeights() {
  if (!bindConv("conv1", true, _conv1) || !bindConv("conv2", true, _conv2) || !bindConv("conv3", true, _conv3) ||
      !bindFc("fc1", true, _fc1) || !bindFc("cls_fc", false, _cls) || !bindFc("bbox_fc", false, _bbox) ||
      !bindFc("landmark_fc", false, _landmark))
    return rejectModel("an array is not a float32 array of the expected rank");
  Extent extent{24, 24};
  const Index c3 = _conv3.weights.dimension(3), f = _fc1.weights.dimension(1);
  // The extent calls run left to right and stop at the first failure, so the fc1 test sees the
  // final size. With kernels of 3, 3 and 2, for example, the side goes 24, 22, 11, 9, 4, 3, and
  // fc1 must take 9 * c3 inputs.
  const bool chains =
      convChains(_conv1.weights, _conv1.biases, &_conv1.alphas, 1) &&
      convChains(_conv2.weights, _conv2.biases, &_conv2.alphas, _conv1.weights.dimension(3)) &&
      convChains(_conv3.weights, _conv3.biases, &_conv3.alphas, _conv2.weights.dimension(3)) &&
      extent.conv(_conv1.weights) && extent.pool(3, PaddingType::SAME) && extent.conv(_conv2.weights) &&
      extent.pool(3, PaddingType::VALID) && extent.conv(_conv3.weights) &&
      fcChains(_fc1.weights, _fc1.biases, &_fc1.alphas, extent.rows * extent.cols * c3) &&
      fcChains(_cls.weights, _cls.biases, nullptr, f, 2) && fcChains(_bbox.weights, _bbox.biases, nullptr, f, 4) &&
      fcChains(_landmark.weights, _landmark.biases, nullptr, f, 10);
  return chains || rejectModel("the layers do not chain");
}

// An empty batch returns without touching the outputs. The crop size is not tested up front; a
// size that flattens to another length is refused by the first fullyConnected.
void CRNet::forward(const Tensor4& input, Tensor2& probability, Tensor2& regression, Tensor2& landmark) {
  if (!_loaded || input.dimension(0) < 1) return;
  Tensor4 a, b;
  if (!convPRelu(input, _conv1.weights, _conv1.biases, _conv1.alphas, a) || !maxPool(a, 3, PaddingType::SAME, b) ||
      !convPRelu(b, _conv2.weights, _conv2.biases, _conv2.alphas, a) || !maxPool(a, 3, PaddingType::VALID, b) ||
      !convPRelu(b, _conv3.weights, _conv3.biases, _conv3.alphas, a))
    return;
  Tensor2 features, cls, box, marks;
  if (!fullyConnected(a, _fc1.weights, _fc1.biases, features)) return;
  prelu(features, _fc1.alphas);
  // Three heads read the same fc1 features: two class scores, four box offsets and ten landmark
  // values. Only the class scores go through softmax.
  if (!fullyConnected(features, _cls.weights, _cls.biases, cls) ||
      !fullyConnected(features, _bbox.weights, _bbox.biases, box) ||
      !fullyConnected(features, _landmark.weights, _landmark.biases, marks))
    return;
  softmax(cls);
  probability = std::move(cls);
  regression = std::move(box);
  landmark = std::move(marks);
}

CONet::CONet(const ModelSource& source) : CNet(source) {
  _requiredNames = convNames(4);
  _requiredNames.insert(_requiredNames.end(), headNames().begin(), headNames().end());
  finishConstruction();
}

CONet::~CONet() = default;

bool CONet::checkModel() { return hasRequiredNames(); }

bool CONet::loadWeights() {
  if (!bindConv("conv1", true, _conv1) || !bindConv("conv2", true, _conv2) || !bindConv("conv3", true, _conv3) ||
      !bindConv("conv4", true, _conv4) || !bindFc("fc1", true, _fc1) || !bindFc("cls_fc", false, _cls) ||
      !bindFc("bbox_fc", false, _bbox) || !bindFc("landmark_fc", false, _landmark))
    return rejectModel("an array is not a float32 array of the expected rank");
  // The same walk as in CRNet, from 48×48 and with one more pool and convolution. With kernels of
  // 3, 3, 3 and 2, for example, the side goes 48, 46, 23, 21, 10, 8, 4, 3, so fc1 must take 9 * c4
  // inputs.
  Extent extent{48, 48};
  const Index c4 = _conv4.weights.dimension(3), f = _fc1.weights.dimension(1);
  const bool chains =
      convChains(_conv1.weights, _conv1.biases, &_conv1.alphas, 1) &&
      convChains(_conv2.weights, _conv2.biases, &_conv2.alphas, _conv1.weights.dimension(3)) &&
      convChains(_conv3.weights, _conv3.biases, &_conv3.alphas, _conv2.weights.dimension(3)) &&
      convChains(_conv4.weights, _conv4.biases, &_conv4.alphas, _conv3.weights.dimension(3)) &&
      extent.conv(_conv1.weights) && extent.pool(3, PaddingType::SAME) && extent.conv(_conv2.weights) &&
      extent.pool(3, PaddingType::VALID) && extent.conv(_conv3.weights) && extent.pool(2, PaddingType::SAME) &&
      extent.conv(_conv4.weights) &&
      fcChains(_fc1.weights, _fc1.biases, &_fc1.alphas, extent.rows * extent.cols * c4) &&
      fcChains(_cls.weights, _cls.biases, nullptr, f, 2) && fcChains(_bbox.weights, _bbox.biases, nullptr, f, 4) &&
      fcChains(_landmark.weights, _landmark.biases, nullptr, f, 10);
  return chains || rejectModel("the layers do not chain");
}

// Follows the pattern of CRNet::forward with a fourth convolution. The pool windows of 3, 3 and 2
// and their padding are fixed here and repeated in loadWeights.
void CONet::forward(const Tensor4& input, Tensor2& probability, Tensor2& regression, Tensor2& landmark) {
  if (!_loaded || input.dimension(0) < 1) return;
  Tensor4 a, b;
  if (!convPRelu(input, _conv1.weights, _conv1.biases, _conv1.alphas, a) || !maxPool(a, 3, PaddingType::SAME, b) ||
      !convPRelu(b, _conv2.weights, _conv2.biases, _conv2.alphas, a) || !maxPool(a, 3, PaddingType::VALID, b) ||
      !convPRelu(b, _conv3.weights, _conv3.biases, _conv3.alphas, a) || !maxPool(a, 2, PaddingType::SAME, b) ||
      !convPRelu(b, _conv4.weights, _conv4.biases, _conv4.alphas, a))
    return;
  Tensor2 features, cls, box, marks;
  if (!fullyConnected(a, _fc1.weights, _fc1.biases, features)) return;
  prelu(features, _fc1.alphas);
  if (!fullyConnected(features, _cls.weights, _cls.biases, cls) ||
      !fullyConnected(features, _bbox.weights, _bbox.biases, box) ||
      !fullyConnected(features, _landmark.weights, _landmark.biases, marks))
    return;
  softmax(cls);
  probability = std::move(cls);
  regression = std::move(box);
  landmark = std::move(marks);
}

}  // namespace KZFD
