#pragma once

// The face detector's three stage networks and the layers they are built
// from. Each network reads one model archive at construction and is then
// either loaded for its whole life or unloaded (every forward pass a no-op).
// Kernel sizes and channel counts come from the archive: any set whose
// shapes chain is accepted; one that does not chain, or whose arrays are
// not little-endian 4-byte floats in C order of the expected rank, leaves
// the network unloaded.
//
// Tensors are row-major; activations are {batch, rows, cols, channels},
// kernels {kernel rows, kernel cols, input channels, output channels},
// fully connected weights {inputs, outputs}. A network is used on one
// thread (its detector's caller).

#include <string>
#include <vector>

#include <unsupported/Eigen/CXX11/Tensor>

#include "kzfd/src/ModelReader.h"

namespace KZFD {

using Tensor1 = Eigen::Tensor<float, 1, Eigen::RowMajor>;
using Tensor2 = Eigen::Tensor<float, 2, Eigen::RowMajor>;
using Tensor3 = Eigen::Tensor<float, 3, Eigen::RowMajor>;
using Tensor4 = Eigen::Tensor<float, 4, Eigen::RowMajor>;

enum class PaddingType { VALID, SAME };

// Pooling geometry along one axis of length n, window k, stride 2.
struct PoolSize {
  long out = 0;
  long before = 0;  // padding cells before the first input cell
  long after = 0;
};
PoolSize poolOutputSize(long n, long k, PaddingType padding);

// Layers. Those returning bool leave `out` untouched and log at level 3 when
// the shapes do not fit ("computed output size would be negative" when the
// input is smaller than the window).
bool conv(const Tensor4& input, const Tensor4& kernel, const Tensor1& bias, Tensor4& out);
bool convPRelu(const Tensor4& input, const Tensor4& kernel, const Tensor1& bias, const Tensor1& alpha,
               Tensor4& out);
void addBias(Tensor4& x, const Tensor1& bias);
void addBias(Tensor2& x, const Tensor1& bias);
void prelu(Tensor4& x, const Tensor1& alpha);
void prelu(Tensor2& x, const Tensor1& alpha);
bool maxPool(const Tensor4& input, long window, PaddingType padding, Tensor4& out);
// Flattens each sample and multiplies by `weights`, then adds `bias`.
bool fullyConnected(const Tensor4& input, const Tensor2& weights, const Tensor1& bias, Tensor2& out);
bool fullyConnected(const Tensor2& input, const Tensor2& weights, const Tensor1& bias, Tensor2& out);
// Over the last axis.
void softmax(Tensor4& x);
void softmax(Tensor2& x);

class CNet {
 public:
  virtual ~CNet();
  CNet(const CNet&) = delete;
  CNet& operator=(const CNet&) = delete;

  // True when every required name is in the archive (an empty list: true).
  virtual bool checkModel() = 0;

  bool isLoaded() const { return _loaded; }
  const std::vector<std::string>& requiredNames() const { return _requiredNames; }

 protected:
  struct ConvWeights {
    Tensor4 weights;
    Tensor1 biases;
    Tensor1 alphas;
  };
  struct FcWeights {
    Tensor2 weights;
    Tensor1 biases;
    Tensor1 alphas;
  };

  // Reads the archive; a malformed one throws std::runtime_error.
  explicit CNet(const ModelSource& source);

  bool hasRequiredNames() const;
  // Binds name to tensor when the stored array is a little-endian 4-byte
  // float array in C order of the tensor's rank with no empty dimension.
  template <int Rank>
  bool bind(const std::string& name, Eigen::Tensor<float, Rank, Eigen::RowMajor>& tensor);
  bool bindConv(const std::string& layer, bool withAlphas, ConvWeights& conv);
  bool bindFc(const std::string& layer, bool withAlphas, FcWeights& fc);
  // Called by the subclass constructor: sets _loaded from checkModel and
  // then from binding every weight and checking that the layers chain.
  void finishConstruction();
  virtual bool loadWeights() = 0;
  bool rejectModel(const char* reason);

  CModelReader _reader;
  bool _loaded = false;
  std::vector<std::string> _requiredNames;
};

// Proposal network, fully convolutional, one image at a time.
class CPNet : public CNet {
 public:
  explicit CPNet(const ModelSource& source);
  ~CPNet() override;
  bool checkModel() override;
  // input {1, rows, cols, 1}; on success probability {R', C', 2} (index 1 =
  // face) and regression {R', C', 4}. Outputs untouched otherwise.
  void forward(const Tensor4& input, Tensor3& probability, Tensor3& regression);

 private:
  bool loadWeights() override;

  ConvWeights _conv1, _conv2, _conv3;
  ConvWeights _conv4_1, _conv4_2, _conv4_3;  // conv4_3 is bound but not used
};

// Refinement network on batches of 24×24 crops.
class CRNet : public CNet {
 public:
  explicit CRNet(const ModelSource& source);
  ~CRNet() override;
  bool checkModel() override;
  // input {N, 24, 24, 1}; probability {N, 2}, regression {N, 4}, landmark {N, 10}.
  void forward(const Tensor4& input, Tensor2& probability, Tensor2& regression, Tensor2& landmark);

 private:
  bool loadWeights() override;

  ConvWeights _conv1, _conv2, _conv3;
  FcWeights _fc1, _cls, _bbox, _landmark;
};

// Output network on batches of 48×48 crops.
class CONet : public CNet {
 public:
  explicit CONet(const ModelSource& source);
  ~CONet() override;
  bool checkModel() override;
  // input {N, 48, 48, 1}; probability {N, 2}, regression {N, 4}, landmark {N, 10}.
  void forward(const Tensor4& input, Tensor2& probability, Tensor2& regression, Tensor2& landmark);

 private:
  bool loadWeights() override;

  ConvWeights _conv1, _conv2, _conv3, _conv4;
  FcWeights _fc1, _cls, _bbox, _landmark;
};

}  // namespace KZFD
