// The DirectShow capture stand-ins: the capture filter of a virtual camera or
// card with its capture pin and streaming thread, the crossbar in front of a
// card, the filter graph and the capture graph builder.

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compat/src/CameraPattern.h"
#include "compat/src/DShowInternal.h"
#include "compat/src/VirtualDevices.h"
#include "kzplat/src/Clock.h"

namespace compat {
namespace dshow {
namespace {

// The size of the capability record GetStreamCaps fills.
constexpr int kStreamCapsBytes = 128;
// Samples a streaming thread keeps for reuse; a picture is dropped when all
// are still held downstream.
constexpr size_t kSamplePool = 6;
// The output pin reports this physical type from get_CrossbarPinInfo; the inputs report the values
// listed in the device's setup instead.
constexpr uint32_t kPhysConnVideoDecoder = 8;

// The three packed RGB subtypes have media subtype GUIDs of their own. Any other value is taken as
// a FOURCC and turned into a GUID, so there is no failure result for an unknown subtype.
GUID subtypeGuid(uint32_t subtype) {
  if (subtype == pattern::kRGB24) return MEDIASUBTYPE_RGB24;
  if (subtype == pattern::kRGB32) return MEDIASUBTYPE_RGB32;
  if (subtype == pattern::kARGB32) return MEDIASUBTYPE_ARGB32;
  return fourccMediaSubtype(subtype);
}

// Used when a type's bitCount is 0. Planar 4:2:0 has 8 bits of luma and 4 of shared chroma per
// pixel, hence 12. Whatever is not recognised counts as 16 bits, which agrees with the two bytes a
// pixel that streamLoop allocates for a subtype it can't draw.
uint16_t defaultBitCount(uint32_t subtype) {
  if (subtype == pattern::kRGB24) return 24;
  if (subtype == pattern::kRGB32 || subtype == pattern::kARGB32) return 32;
  if (pattern::planar(subtype)) return 12;
  return 16;
}

bool packedRgb(uint32_t subtype) {
  return subtype == pattern::kRGB24 || subtype == pattern::kRGB32 || subtype == pattern::kARGB32;
}

// The media type of a capability, as GetStreamCaps hands it out.
AM_MEDIA_TYPE* makeMediaType(const vdev::CameraType& t) {
  // Both the structure and its format block come from CoTaskMemAlloc, so the receiver of the
  // result can free them with DeleteMediaType. Null means that one of the two allocations failed.
  auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!type) return nullptr;
  *type = AM_MEDIA_TYPE();
  type->majortype = MEDIATYPE_Video;
  type->subtype = subtypeGuid(t.subtype);
  type->bFixedSizeSamples = TRUE;
  type->lSampleSize = pattern::frameBytes(t.subtype, t.width, t.height,
                                          static_cast<int32_t>(pattern::minimumStride(t.subtype, t.width)));
  BITMAPINFOHEADER bmi{};
  bmi.biSize = sizeof(BITMAPINFOHEADER);
  bmi.biWidth = static_cast<LONG>(t.width);
  // A negative height is how a bitmap header marks top-down rows. The sign is set for every
  // subtype, but streamLoop flips the picture for packed RGB alone.
  bmi.biHeight = t.topDown ? -static_cast<LONG>(t.height) : static_cast<LONG>(t.height);
  bmi.biPlanes = 1;
  bmi.biBitCount = t.bitCount ? t.bitCount : defaultBitCount(t.subtype);
  // Packed RGB is told apart by its bit count under BI_RGB; other formats carry their FOURCC here,
  // the same value the subtype GUID was built from.
  bmi.biCompression = packedRgb(t.subtype) ? BI_RGB : t.subtype;
  bmi.biSizeImage = type->lSampleSize;
  // Frame time in 100 ns units, truncated. For 30000/1001 pictures a second it is 10000000 * 1001
  // / 30000 = 333666. The ull constant keeps the product in 64 bits, and a rate numerator of 0
  // gives 0 rather than a division by zero.
  const REFERENCE_TIME interval =
      t.rateNum == 0 ? 0 : static_cast<REFERENCE_TIME>(10000000ull * t.rateDen / t.rateNum);
  if (t.block == vdev::FormatBlock::kVideoInfo2) {
    VIDEOINFOHEADER2 header{};
    header.AvgTimePerFrame = interval;
    header.bmiHeader = bmi;
    type->formattype = FORMAT_VideoInfo2;
    type->cbFormat = sizeof(header);
    type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(header)));
    if (type->pbFormat) memcpy(type->pbFormat, &header, sizeof(header));
  } else {
    VIDEOINFOHEADER header{};
    header.AvgTimePerFrame = interval;
    header.bmiHeader = bmi;
    type->formattype = FORMAT_VideoInfo;
    // A short block ends in the middle of the bitmap header.
    type->cbFormat = t.block == vdev::FormatBlock::kShortVideoInfo ? offsetof(VIDEOINFOHEADER, bmiHeader) + 8
                                                                    : sizeof(header);
    // Allocated and copied at exactly cbFormat bytes. In a short block the last 8 bytes are biSize
    // and biWidth, so a reader has to check cbFormat before it touches biHeight or anything after
    // it.
    type->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(type->cbFormat));
    if (type->pbFormat) memcpy(type->pbFormat, &header, type->cbFormat);
  }
  // A type that announces cbFormat bytes but has no block must not get out, so the outer structure
  // is freed too and callers need just the one null check.
  if (!type->pbFormat) {
    CoTaskMemFree(type);
    return nullptr;
  }
  return type;
}

// Compares the GUIDs and the format block byte for byte, but not lSampleSize or the other flags. A
// type whose AvgTimePerFrame was altered therefore no longer matches the capability it came from.
// When cbFormat is not 0, both pbFormat pointers must be valid for that many bytes.
bool sameType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype &&
         a.cbFormat == b.cbFormat && (a.cbFormat == 0 || memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0);
}

// The shared body of both pins' IKsPropertySet::Get. The property is checked before the buffer, so
// an unknown property gives E_PROP_ID_UNSUPPORTED even with a null buffer. The returned length is
// optional.
HRESULT pinCategory(const GUID& category, REFGUID set, DWORD id, void* data, DWORD dataLength, DWORD* returned) {
  if (set != AMPROPSETID_Pin || id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
  if (!data) return E_POINTER;
  if (dataLength < sizeof(GUID)) return E_INVALIDARG;
  memcpy(data, &category, sizeof(GUID));
  if (returned) *returned = sizeof(GUID);
  return S_OK;
}

void fillPinInfo(PIN_INFO* info, IBaseFilter* filter, PIN_DIRECTION direction, const wchar_t* name) {
  info->pFilter = filter;
  // This reference passes to the caller, who has to release info->pFilter; findUpstream does so by
  // attaching it to a ComPtr.
  filter->AddRef();
  info->dir = direction;
  wcsncpy(info->achName, name, 127);
  // wcsncpy writes no terminator when the name fills all 127 characters, so the last element is
  // set by hand.
  info->achName[127] = 0;
}

class CaptureFilter;
// CrossbarPin holds a pointer to this class before it is defined, which is why the pin methods
// that use their owner stand after CrossbarFilter.
class CrossbarFilter;

// A pin of a crossbar: its references are the crossbar's.
class CrossbarPin final : public IPin {
 public:
  CrossbarPin(CrossbarFilter* owner, PIN_DIRECTION direction) : _owner(owner), _direction(direction) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<IPin*>(this), iid, object, {IID_IPin});
  }
  // Holding a pin keeps the whole crossbar alive. The pin has no count of its own and is destroyed
  // together with its owner.
  ULONG AddRef() override;
  ULONG Release() override;
  // The link between crossbar and card is fixed by attach, so a pin can be neither connected nor
  // disconnected through IPin.
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT Disconnect() override { return S_FALSE; }
  HRESULT ConnectedTo(IPin** pin) override;
  HRESULT QueryPinInfo(PIN_INFO* info) override;
  HRESULT QueryDirection(PIN_DIRECTION* direction) override {
    if (!direction) return E_POINTER;
    *direction = _direction;
    return S_OK;
  }
  ~CrossbarPin() = default;

 private:
  // A plain pointer: the owner contains the pin and so outlives it. A counted reference would form
  // a cycle that kept the crossbar from being destroyed.
  CrossbarFilter* const _owner;
  const PIN_DIRECTION _direction;
};

// The crossbar in front of a card: inputs of the card's physical types and
// one video output, connected to the card's analog video input pin.
class CrossbarFilter final : public ComObject<IBaseFilter>, public IAMCrossbar {
 public:
  CrossbarFilter(const vdev::CameraInterface& device, const vdev::CameraSetup& setup)
      : _device(device), _inputs(setup.crossbarInputs), _unroutable(setup.unroutableInputs), _output(this, PINDIR_OUTPUT) {
    // Each pin is allocated separately because its const members rule out assignment and because
    // its address, handed out through EnumPins, must not change.
    for (size_t i = 0; i < _inputs.size(); ++i) _inputPins.emplace_back(new CrossbarPin(this, PINDIR_INPUT));
  }
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The class inherits IUnknown twice, through IBaseFilter and IAMCrossbar. IUnknown is answered
    // by way of IBaseFilter each time, since COM clients compare that pointer to tell whether two
    // interfaces belong to one object.
    if (iid == IID_IUnknown || iid == IID_IBaseFilter || iid == IID_IMediaFilter) {
      *object = static_cast<IBaseFilter*>(this);
    } else if (iid == IID_IAMCrossbar) {
      *object = static_cast<IAMCrossbar*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  // Both interface bases declare AddRef and Release. These overrides lead calls through either of
  // them to the single count in ComObject.
  ULONG AddRef() override { return ComObject<IBaseFilter>::AddRef(); }
  ULONG Release() override { return ComObject<IBaseFilter>::Release(); }
  HRESULT Stop() override { return S_OK; }
  HRESULT Run(REFERENCE_TIME) override { return S_OK; }
  HRESULT SetSyncSource(IReferenceClock*) override { return S_OK; }
  // Inputs come first, in setup order, and the output last, so an input's place in the enumeration
  // equals the index that CanRoute and get_CrossbarPinInfo take.
  HRESULT EnumPins(IEnumPins** pins) override {
    std::vector<IPin*> all;
    for (const auto& pin : _inputPins) all.push_back(pin.get());
    all.push_back(&_output);
    return createPinEnumerator(all.data(), all.size(), pins);
  }

  HRESULT get_PinCounts(long* outputs, long* inputs) override {
    if (!outputs || !inputs) return E_POINTER;
    *outputs = 1;
    *inputs = static_cast<long>(_inputs.size());
    return S_OK;
  }
  // Out-of-range pins are an error, while an existing input listed as unroutable gives S_FALSE,
  // which is a success code. Callers must compare with S_OK instead of using SUCCEEDED.
  HRESULT CanRoute(long output, long input) override {
    if (output != 0 || input < 0 || input >= static_cast<long>(_inputs.size())) return E_INVALIDARG;
    for (uint32_t u : _unroutable) {
      if (u == static_cast<uint32_t>(input)) return S_FALSE;
    }
    return S_OK;
  }
  HRESULT Route(long output, long input) override {
    const HRESULT hr = CanRoute(output, input);
    // Turns S_FALSE into a real failure. With three inputs and input 1 unroutable, Route(0, 1)
    // returns E_FAIL, Route(0, 3) returns E_INVALIDARG and Route(0, 2) goes on to set the route.
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    // The route is recorded for the virtual device by kind and id; the filter keeps no copy of it.
    vdev::setCrossbarRoute(_device.kind, _device.id, static_cast<int>(input));
    return S_OK;
  }
  HRESULT get_CrossbarPinInfo(BOOL isInput, long index, long* related, long* physicalType) override {
    if (!related || !physicalType) return E_POINTER;
    // The index counts inputs or outputs separately, so index 0 is valid for both. The related pin
    // is given as -1, meaning that there is none.
    const long count = isInput ? static_cast<long>(_inputs.size()) : 1;
    if (index < 0 || index >= count) return E_INVALIDARG;
    *related = -1;
    *physicalType = static_cast<long>(isInput ? _inputs[static_cast<size_t>(index)] : kPhysConnVideoDecoder);
    return S_OK;
  }

  // The card's analog pin, or null once the card's filter is gone.
  void attach(IPin* analogPin) {
    std::lock_guard<std::mutex> lock(_lock);
    _analogPin = analogPin;
  }
  IPin* outputPin() { return &_output; }
  // Returns a reference that the caller must release, or null when no card pin is attached. The
  // pointer is read and its count raised under the same lock that attach takes.
  IPin* connectedToOutput() {
    std::lock_guard<std::mutex> lock(_lock);
    if (_analogPin) _analogPin->AddRef();
    return _analogPin;
  }

 private:
  ~CrossbarFilter() override = default;

  const vdev::CameraInterface _device;
  const std::vector<uint32_t> _inputs;
  const std::vector<uint32_t> _unroutable;
  std::vector<std::unique_ptr<CrossbarPin>> _inputPins;
  CrossbarPin _output;
  std::mutex _lock;
  IPin* _analogPin = nullptr;  // no reference: the card's filter owns us
};

ULONG CrossbarPin::AddRef() { return _owner->AddRef(); }
ULONG CrossbarPin::Release() { return _owner->Release(); }
// Input pins report no connection. The output names the card's analog pin, and
// AnalogPin::ConnectedTo names this output in turn, so the link can be followed from both ends.
HRESULT CrossbarPin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  *pin = _direction == PINDIR_OUTPUT ? _owner->connectedToOutput() : nullptr;
  return *pin ? S_OK : VFW_E_NOT_CONNECTED;
}
HRESULT CrossbarPin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  fillPinInfo(info, _owner, _direction, _direction == PINDIR_OUTPUT ? L"Video Decoder Out" : L"Video In");
  return S_OK;
}

// State shared by a capture filter and its streaming thread.
struct Streaming {
  // Guards stopping. The streaming thread holds it while it checks and waits, and lets go of it
  // while it draws and delivers a picture.
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;
  // Must be joined before this structure is destroyed, because destroying a joinable std::thread
  // ends the process. CaptureFilter::Stop does that.
  std::thread thread;
};

class CaptureFilter final : public ComObject<IBaseFilter>, public IKsControl {
 public:
  CaptureFilter(const vdev::CameraInterface& device, const vdev::CameraSetup& setup)
      : _device(device), _setup(setup), _capturePin(this), _analogPin(this) {
    // Only a device whose setup lists crossbar inputs gets a crossbar. Without one the analog pin
    // stays hidden from EnumPins and reports no connection.
    if (!_setup.crossbarInputs.empty()) {
      // Attach takes over the reference the new object starts with; assigning the raw pointer
      // would add a second one and leak the crossbar.
      _crossbar.Attach(new CrossbarFilter(device, setup));
      _crossbar->attach(&_analogPin);
    }
  }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IBaseFilter || iid == IID_IMediaFilter) {
      *object = static_cast<IBaseFilter*>(this);
    } else if (iid == IID_IKsControl) {
      *object = static_cast<IKsControl*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ComObject<IBaseFilter>::AddRef(); }
  ULONG Release() override { return ComObject<IBaseFilter>::Release(); }

  HRESULT EnumPins(IEnumPins** pins) override {
    IPin* all[2] = {&_analogPin, &_capturePin};
    // The analog pin is placed first so that a device without a crossbar can skip it by starting
    // one element later, leaving the capture pin alone.
    return _crossbar ? createPinEnumerator(all, 2, pins) : createPinEnumerator(all + 1, 1, pins);
  }
  // The reference clock is not used: streamLoop paces the pictures by the platform clock.
  HRESULT SetSyncSource(IReferenceClock*) override { return S_OK; }

  HRESULT Run(REFERENCE_TIME) override {
    std::lock_guard<std::mutex> lock(_lock);
    // Running twice, or running with nothing connected or no formats, succeeds without starting a
    // thread. A non-null _streaming is what marks the filter as running.
    if (_streaming || !_receiver || _setup.types.empty()) return S_OK;
    _streaming = std::make_shared<Streaming>();
    const vdev::CameraType type = _setup.types[_current];
    // The thread gets copies or counted references of everything it needs and no pointer to the
    // filter, so it can work without _lock.
    _streaming->thread = std::thread(streamLoop, _streaming, _receiver, type, _setup, _device);
    return S_OK;
  }
  HRESULT Stop() override {
    std::shared_ptr<Streaming> streaming;
    {
      std::lock_guard<std::mutex> lock(_lock);
      // Moving the state out under _lock means that of two concurrent Stop calls just one joins
      // the thread; the other finds null and returns.
      streaming = std::move(_streaming);
    }
    if (!streaming) return S_OK;
    {
      std::lock_guard<std::mutex> lock(streaming->lock);
      // Set under the lock that the waits use. Without it the flag could change between a wait's
      // check and its sleep, and the wake-up would be lost.
      streaming->stopping = true;
    }
    streaming->wake.notify_all();
    // _lock is no longer held here. A receiver that called back into a pin of this filter during
    // Receive would otherwise block on it while the join waited for that same call. Stop must not
    // be called on the streaming thread, which can't join itself.
    streaming->thread.join();
    return S_OK;
  }

  HRESULT KsProperty(KSPROPERTY* property, ULONG propertyLength, void* data, ULONG dataLength,
                     ULONG* bytesReturned) override {
    if (!property || !data) return E_POINTER;
    const HRESULT fault = vdev::takeFault("IKsControl::KsProperty");
    if (FAILED(fault)) return fault;
    // Reading the decoder status is the one request answered. Any other set, id or direction is
    // reported as unsupported, as is a device that is no capture card or has no status.
    if (propertyLength < sizeof(KSPROPERTY) || property->Set != PROPSETID_VIDCAP_VIDEODECODER ||
        property->Id != KSPROPERTY_VIDEODECODER_STATUS || !(property->Flags & KSPROPERTY_TYPE_GET)) {
      return E_PROP_ID_UNSUPPORTED;
    }
    vdev::CardStatus status;
    if (_device.kind != vdev::DeviceKind::kCaptureCard || !vdev::cardStatus(_device.id, &status)) {
      return E_PROP_ID_UNSUPPORTED;
    }
    // A buffer that is too short is refused before anything is written to it.
    if (dataLength < sizeof(KSPROPERTY_VIDEODECODER_STATUS_S)) return static_cast<HRESULT>(0x8007007Au);
    KSPROPERTY_VIDEODECODER_STATUS_S answer{};
    // The answer begins with the caller's own request. It is built in a local and copied, so the
    // untyped buffer needs no particular alignment.
    answer.Property = *property;
    answer.NumberOfLines = status.lines;
    answer.SignalLocked = status.locked ? 1 : 0;
    memcpy(data, &answer, sizeof(answer));
    if (bytesReturned) *bytesReturned = sizeof(answer);
    return S_OK;
  }

 private:
  // The capture output: the device's formats as capabilities.
  class CapturePin final : public IPin, public IKsPropertySet, public IAMStreamConfig {
   public:
    explicit CapturePin(CaptureFilter* owner) : _owner(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (!object) return E_POINTER;
      *object = nullptr;
      if (iid == IID_IUnknown || iid == IID_IPin) {
        *object = static_cast<IPin*>(this);
      } else if (iid == IID_IKsPropertySet) {
        *object = static_cast<IKsPropertySet*>(this);
      } else if (iid == IID_IAMStreamConfig) {
        // An injected fault returns while *object is still null and before any AddRef, so a failed
        // query leaves nothing to release.
        const HRESULT fault = vdev::takeFault("IPin::QueryInterface(IID_IAMStreamConfig)");
        if (FAILED(fault)) return fault;
        *object = static_cast<IAMStreamConfig*>(this);
      } else {
        return E_NOINTERFACE;
      }
      AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return _owner->AddRef(); }
    ULONG Release() override { return _owner->Release(); }

    // The lock is taken in two stretches: first to check the state and build the current type,
    // then, after the receiver has agreed, to record the connection.
    HRESULT Connect(IPin* receiver, const AM_MEDIA_TYPE* type) override {
      if (!receiver) return E_POINTER;
      std::unique_lock<std::mutex> lock(_owner->_lock);
      if (_owner->_receiverPin) return VFW_E_ALREADY_CONNECTED;
      if (_owner->_setup.types.empty()) return VFW_E_TYPE_NOT_ACCEPTED;
      AM_MEDIA_TYPE* current = makeMediaType(_owner->_setup.types[_owner->_current]);
      if (!current) return E_OUTOFMEMORY;
      // A null type stands for the current format. A given type must equal the current one, not
      // merely one of those offered, so SetFormat has to be called before connecting with another
      // format.
      const bool accepted = !type || sameType(*type, *current);
      // Released for the call to the receiver, which may ask this pin for its state. Methods such
      // as ConnectedTo take the same mutex, and it is not recursive.
      lock.unlock();
      HRESULT hr = accepted ? receiver->ReceiveConnection(this, type ? type : current) : VFW_E_TYPE_NOT_ACCEPTED;
      DeleteMediaType(current);
      ComPtr<IMemInputPin> input;
      // Pictures are delivered through IMemInputPin, so a receiver that accepts the type but lacks
      // that interface still fails the connection.
      if (SUCCEEDED(hr)) hr = ComPtr<IPin>(receiver).As(IID_IMemInputPin, &input);
      if (FAILED(hr)) return hr;
      lock.lock();
      // Both members are set together once every step has succeeded: Run tests _receiver, while
      // Connect and Disconnect test _receiverPin.
      _owner->_receiverPin = ComPtr<IPin>(receiver);
      _owner->_receiver = input;
      return S_OK;
    }
    HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT Disconnect() override {
      std::lock_guard<std::mutex> lock(_owner->_lock);
      if (!_owner->_receiverPin) return S_FALSE;
      // The filter must be stopped before its pin can be disconnected.
      if (_owner->_streaming) return VFW_E_WRONG_STATE;
      _owner->_receiverPin.Reset();
      _owner->_receiver.Reset();
      return S_OK;
    }
    HRESULT ConnectedTo(IPin** pin) override {
      if (!pin) return E_POINTER;
      std::lock_guard<std::mutex> lock(_owner->_lock);
      *pin = _owner->_receiverPin.Get();
      if (!*pin) return VFW_E_NOT_CONNECTED;
      (*pin)->AddRef();
      return S_OK;
    }
    HRESULT QueryPinInfo(PIN_INFO* info) override {
      if (!info) return E_POINTER;
      fillPinInfo(info, _owner, PINDIR_OUTPUT, L"Capture");
      return S_OK;
    }
    HRESULT QueryDirection(PIN_DIRECTION* direction) override {
      if (!direction) return E_POINTER;
      *direction = PINDIR_OUTPUT;
      return S_OK;
    }
    HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD dataLength, DWORD* returned) override {
      return pinCategory(PIN_CATEGORY_CAPTURE, set, id, data, dataLength, returned);
    }

    HRESULT SetFormat(AM_MEDIA_TYPE* type) override {
      if (!type) return E_POINTER;
      const HRESULT fault = vdev::takeFault("IAMStreamConfig::SetFormat");
      if (FAILED(fault)) return fault;
      std::lock_guard<std::mutex> lock(_owner->_lock);
      // The format is fixed once the pin is connected, because the receiver agreed to that very
      // type.
      if (_owner->_receiverPin) return VFW_E_WRONG_STATE;
      // Rebuilds each capability and compares it in full, so the caller must pass a type just as
      // GetStreamCaps gave it. Of identical capabilities the first is chosen. If none matches, the
      // current format stays as it was.
      for (size_t i = 0; i < _owner->_setup.types.size(); ++i) {
        AM_MEDIA_TYPE* offered = makeMediaType(_owner->_setup.types[i]);
        const bool same = offered && sameType(*offered, *type);
        DeleteMediaType(offered);
        if (same) {
          _owner->_current = i;
          return S_OK;
        }
      }
      return VFW_E_INVALIDMEDIATYPE;
    }
    HRESULT GetNumberOfCapabilities(int* count, int* size) override {
      if (!count || !size) return E_POINTER;
      *count = static_cast<int>(_owner->_setup.types.size());
      *size = kStreamCapsBytes;
      return S_OK;
    }
    HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) override {
      if (!type || !caps) return E_POINTER;
      *type = nullptr;
      if (index < 0) return E_INVALIDARG;
      // The end of the list is S_FALSE, not an error, so callers can count upwards until they see
      // it; a negative index is an error.
      if (static_cast<size_t>(index) >= _owner->_setup.types.size()) return S_FALSE;
      // The caller's buffer must hold the size that GetNumberOfCapabilities reports. The record is
      // just zeroed: the format is described by the media type alone, which the caller has to
      // free.
      memset(caps, 0, kStreamCapsBytes);
      *type = makeMediaType(_owner->_setup.types[static_cast<size_t>(index)]);
      return *type ? S_OK : E_OUTOFMEMORY;
    }
    ~CapturePin() = default;

   private:
    CaptureFilter* const _owner;
  };

  // The analog video input behind the crossbar.
  class AnalogPin final : public IPin, public IKsPropertySet {
   public:
    explicit AnalogPin(CaptureFilter* owner) : _owner(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override {
      if (!object) return E_POINTER;
      *object = nullptr;
      if (iid == IID_IUnknown || iid == IID_IPin) {
        *object = static_cast<IPin*>(this);
      } else if (iid == IID_IKsPropertySet) {
        *object = static_cast<IKsPropertySet*>(this);
      } else {
        return E_NOINTERFACE;
      }
      AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return _owner->AddRef(); }
    ULONG Release() override { return _owner->Release(); }
    HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return VFW_E_ALREADY_CONNECTED; }
    HRESULT Disconnect() override { return S_FALSE; }
    // The peer is the crossbar's output pin, and its AddRef counts on the crossbar. This is the
    // step that leads findUpstream from the card to its crossbar.
    HRESULT ConnectedTo(IPin** pin) override {
      if (!pin) return E_POINTER;
      *pin = _owner->_crossbar ? _owner->_crossbar->outputPin() : nullptr;
      if (!*pin) return VFW_E_NOT_CONNECTED;
      (*pin)->AddRef();
      return S_OK;
    }
    HRESULT QueryPinInfo(PIN_INFO* info) override {
      if (!info) return E_POINTER;
      fillPinInfo(info, _owner, PINDIR_INPUT, L"Analog Video In");
      return S_OK;
    }
    HRESULT QueryDirection(PIN_DIRECTION* direction) override {
      if (!direction) return E_POINTER;
      *direction = PINDIR_INPUT;
      return S_OK;
    }
    // The category sets this pin apart from the capture output, which lets FindPin select either
    // of them.
    HRESULT Get(REFGUID set, DWORD id, void*, DWORD, void* data, DWORD dataLength, DWORD* returned) override {
      return pinCategory(PIN_CATEGORY_ANALOGVIDEOIN, set, id, data, dataLength, returned);
    }
    ~AnalogPin() = default;

   private:
    CaptureFilter* const _owner;
  };

  ~CaptureFilter() override {
    // The thread has to be joined while the filter's members still exist. The crossbar is detached
    // afterwards because a client may still hold it, and its uncounted pointer to _analogPin would
    // dangle.
    Stop();
    if (_crossbar) _crossbar->attach(nullptr);
  }

  // Pushes picture after picture at the format's rate on the platform clock
  // into the connected input pin until stopped. Samples are reused once
  // nobody downstream holds them.
  static void streamLoop(std::shared_ptr<Streaming> streaming, ComPtr<IMemInputPin> receiver,
                         vdev::CameraType type, vdev::CameraSetup setup, vdev::CameraInterface device) {
    // A scoped mark under the device's symbolic link that lasts until this function returns,
    // stalled and failed waits included.
    const vdev::CameraStreamMark running(setup.symbolicLink);
    // 0 stands for a subtype the pattern code can't draw. Samples are still delivered for it, at
    // two bytes a pixel (640 x 480 gives 614400 bytes), but nothing is drawn into them.
    const uint32_t format = pattern::drawable(type.subtype) ? type.subtype : 0;
    const int32_t stride = static_cast<int32_t>(pattern::minimumStride(format, type.width));
    const LONG bytes = format ? static_cast<LONG>(pattern::frameBytes(format, type.width, type.height, stride))
                              : static_cast<LONG>(type.width * type.height * 2);
    // Packed RGB rows go bottom-up unless the type says top-down.
    const bool bottomUp = packedRgb(format) && !type.topDown;
    std::vector<ComPtr<IMediaSample>> pool;
    const uint32_t rateDen = type.rateNum ? type.rateDen : 1;
    const uint64_t first = KZPLAT::currentTimeMs();
    std::unique_lock<std::mutex> lock(streaming->lock);
    for (uint64_t index = 0;; ++index) {
      // A negative value turns the stall off. With silentFrom 3, pictures 0, 1 and 2 are
      // delivered. This test comes before the failure test, so a stall and a failure set to the
      // same index end in a stall.
      if (setup.silentFrom >= 0 && index >= static_cast<uint64_t>(setup.silentFrom)) {
        // Stalled: nothing more reaches the graph until it stops.
        streaming->wake.wait(lock, [&] { return streaming->stopping; });
        break;
      }
      // Due times are counted from the start of the stream, not from the previous picture, so
      // delays don't add up. After a slow Receive the pictures already due go out without waiting.
      const uint64_t due = first + vdev::pictureDueMs(setup, type.rateNum, rateDen, index);
      // Rechecks both the clock and the flag, as a wait may end before the picture is due.
      while (!streaming->stopping && KZPLAT::currentTimeMs() < due) {
        KZPLAT::waitUntilClock(lock, streaming->wake, due, [&] { return streaming->stopping; });
      }
      if (streaming->stopping) break;
      if (setup.failReadsFrom >= 0 && index >= static_cast<uint64_t>(setup.failReadsFrom)) {
        // A driver error ends the stream: the graph hears of it once, the
        // pin downstream hears nothing.
        vdev::raiseGraphEvent(device.kind, device.id, vdev::GraphEvent{EC_ERRORABORT, setup.readFailure});
        // The thread stays parked after the error until Stop, so the event is raised once and no
        // further picture follows.
        streaming->wake.wait(lock, [&] { return streaming->stopping; });
        break;
      }
      // Drawing and Receive can take long. With the lock free, Stop can set its flag meanwhile,
      // and the loop sees it once Receive has returned.
      lock.unlock();
      IMediaSample* free = nullptr;
      for (const ComPtr<IMediaSample>& s : pool) {
        // The count can be read only from what Release returns, so a reference is added and
        // dropped again. A result of 1 means the pool is the sole holder; a sample still held once
        // downstream goes from 2 to 3 and back to 2, and is passed over.
        s->AddRef();
        if (s->Release() == 1) {
          free = s.Get();
          break;
        }
      }
      // The pool grows on demand up to its limit. Beyond that free stays null and the picture is
      // skipped, yet index still advances, so later pictures keep their numbers and due times.
      if (!free && pool.size() < kSamplePool) {
        ComPtr<IMediaSample> fresh;
        if (SUCCEEDED(createMemoryMediaSample(bytes, fresh.ReleaseAndGetAddressOf()))) {
          pool.push_back(fresh);
          free = fresh.Get();
        }
      }
      if (free) {
        BYTE* buffer = nullptr;
        free->GetPointer(&buffer);
        if (format) {
          // For bottom-up rows the top line is the last in memory and a negative stride walks
          // backwards. With a stride of 1920 and 480 rows, the top line starts at byte 1920 * 479
          // = 919680 and the next one at 917760.
          uint8_t* top = bottomUp ? buffer + static_cast<size_t>(stride) * (type.height - 1) : buffer;
          pattern::Overlay overlay;
          overlay.label = setup.label.c_str();
          overlay.stampTime = setup.stampTime;
          if (setup.stampTime) overlay.timeMs = pattern::monotonicMs();
          pattern::drawFrame(format, type.width, type.height, static_cast<uint32_t>(index), top,
                             bottomUp ? -stride : stride, overlay);
        }
        // The result is ignored: a receiver that refuses a picture doesn't end the stream. One
        // that keeps the sample must hold a reference, or the buffer is drawn over for a later
        // picture.
        receiver->Receive(free);
      }
      lock.lock();
    }
  }

  const vdev::CameraInterface _device;
  // A copy taken at creation and constant from then on, which is why the capability methods read
  // it without the lock.
  const vdev::CameraSetup _setup;
  CapturePin _capturePin;
  AnalogPin _analogPin;
  ComPtr<CrossbarFilter> _crossbar;
  // Guards _current, the two receiver pointers and _streaming. It is not held while the receiver
  // is asked to connect or while the thread is joined.
  std::mutex _lock;
  // Index into _setup.types, changed by SetFormat; Connect offers this type and Run streams it.
  size_t _current = 0;
  ComPtr<IPin> _receiverPin;
  ComPtr<IMemInputPin> _receiver;
  std::shared_ptr<Streaming> _streaming;
};

// Keeps the added filters and passes Run and Stop on to each in the order they were added.
// Connecting is left to the pins themselves; the graph inserts no filters and negotiates no types.
class FilterGraph final : public ComObject<IGraphBuilder>, public IMediaControl, public IMediaFilter {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IGraphBuilder) {
      *object = static_cast<IGraphBuilder*>(this);
    } else if (iid == IID_IMediaControl) {
      const HRESULT fault = vdev::takeFault("IGraphBuilder::QueryInterface(IID_IMediaControl)");
      if (FAILED(fault)) return fault;
      *object = static_cast<IMediaControl*>(this);
    } else if (iid == IID_IMediaFilter) {
      *object = static_cast<IMediaFilter*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ComObject<IGraphBuilder>::AddRef(); }
  ULONG Release() override { return ComObject<IGraphBuilder>::Release(); }

  HRESULT AddFilter(IBaseFilter* filter, const wchar_t* name) override {
    if (!filter) return E_POINTER;
    HRESULT fault = vdev::takeFault("IGraphBuilder::AddFilter");
    if (SUCCEEDED(fault) && name) {
      // A second fault site carries the filter's name, so a test can fail the adding of one
      // particular filter: a name of "Capture" gives "IGraphBuilder::AddFilter(Capture)".
      // Characters are narrowed one by one, so the names should be ASCII.
      std::string site = "IGraphBuilder::AddFilter(";
      for (const wchar_t* c = name; *c; ++c) site += static_cast<char>(*c);
      fault = vdev::takeFault((site + ")").c_str());
    }
    if (FAILED(fault)) return fault;
    std::lock_guard<std::mutex> lock(_lock);
    _filters.emplace_back(filter);
    return S_OK;
  }
  HRESULT ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) override {
    if (!output || !input) return E_POINTER;
    const HRESULT fault = vdev::takeFault("IGraphBuilder::ConnectDirect");
    if (FAILED(fault)) return fault;
    // The output pin leads the connection: its Connect calls ReceiveConnection on the input. A
    // null type leaves the choice to the output, which for the capture pin is its current format.
    return output->Connect(input, type);
  }
  HRESULT Disconnect(IPin* pin) override { return pin ? pin->Disconnect() : E_POINTER; }

  HRESULT Run() override {
    const HRESULT fault = vdev::takeFault("IMediaControl::Run");
    if (FAILED(fault)) return fault;
    // Works on a copy of the list, so the graph's lock is not held during calls into the filters.
    // Their results are not looked at, and Run succeeds even if a filter reports a failure.
    for (const ComPtr<IBaseFilter>& f : filters()) f->Run(0);
    return S_OK;
  }
  HRESULT Stop() override {
    for (const ComPtr<IBaseFilter>& f : filters()) f->Stop();
    return S_OK;
  }
  HRESULT Run(REFERENCE_TIME) override { return Run(); }
  HRESULT SetSyncSource(IReferenceClock* clock) override {
    std::lock_guard<std::mutex> lock(_lock);
    _clock = clock;
    return S_OK;
  }

 private:
  // A caller may still hold a filter after the graph is gone; stopping here makes sure that such a
  // filter doesn't go on streaming.
  ~FilterGraph() override { Stop(); }
  std::vector<ComPtr<IBaseFilter>> filters() {
    std::lock_guard<std::mutex> lock(_lock);
    return _filters;
  }

  std::mutex _lock;
  std::vector<ComPtr<IBaseFilter>> _filters;
  IReferenceClock* _clock = nullptr;
};

class CaptureGraphBuilder final : public ComObject<ICaptureGraphBuilder2> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return queryInterfaceOf(static_cast<ICaptureGraphBuilder2*>(this), iid, object, {IID_ICaptureGraphBuilder2});
  }
  HRESULT SetFiltergraph(IGraphBuilder* graph) override {
    if (!graph) return E_POINTER;
    const HRESULT fault = vdev::takeFault("ICaptureGraphBuilder2::SetFiltergraph");
    if (FAILED(fault)) return fault;
    _graph = ComPtr<IGraphBuilder>(graph);
    return S_OK;
  }
  // Goes through the filter's pins in enumeration order, and each test that fails moves on to the
  // next pin. The index counts only pins that pass all the tests. The pin found is returned with a
  // reference for the caller.
  HRESULT FindPin(IUnknown* source, PIN_DIRECTION direction, const GUID* category, const GUID* type, BOOL unconnected,
                  int index, IPin** pin) override {
    if (!source || !pin) return E_POINTER;
    *pin = nullptr;
    const HRESULT fault = vdev::takeFault("ICaptureGraphBuilder2::FindPin");
    if (FAILED(fault)) return fault;
    ComPtr<IBaseFilter> filter;
    if (FAILED(ComPtr<IUnknown>(source).As(IID_IBaseFilter, &filter))) return E_FAIL;
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.ReleaseAndGetAddressOf()))) return E_FAIL;
    IPin* raw = nullptr;
    while (pins->Next(1, &raw, nullptr) == S_OK) {
      ComPtr<IPin> candidate;
      // Takes over the reference Next returned, so every continue below releases the pin.
      candidate.Attach(raw);
      PIN_DIRECTION d;
      if (FAILED(candidate->QueryDirection(&d)) || d != direction) continue;
      if (category && !hasCategory(candidate, *category)) continue;
      // Only capture pins carry video here.
      if (type && *type == MEDIATYPE_Video && !hasCategory(candidate, PIN_CATEGORY_CAPTURE)) continue;
      if (unconnected) {
        ComPtr<IPin> peer;
        if (SUCCEEDED(candidate->ConnectedTo(peer.ReleaseAndGetAddressOf()))) continue;
      }
      // With index 1 the first match lowers it to 0 and is skipped, and the second match is
      // returned.
      if (index-- > 0) continue;
      *pin = candidate.Detach();
      return S_OK;
    }
    return E_FAIL;
  }
  HRESULT FindInterface(const GUID* category, const GUID*, IBaseFilter* filter, REFIID iid, void** object) override {
    if (!filter || !object) return E_POINTER;
    *object = nullptr;
    // The upstream search is the one kind supported. It starts at the filters feeding the given
    // one; the given filter itself is not asked for the interface.
    if (!category || *category != LOOK_UPSTREAM_ONLY) return E_NOTIMPL;
    return findUpstream(filter, iid, object, 0);
  }

 private:
  ~CaptureGraphBuilder() override = default;

  // A pin without IKsPropertySet, such as one of the crossbar's, has no category and so matches
  // none.
  static bool hasCategory(const ComPtr<IPin>& pin, const GUID& category) {
    ComPtr<IKsPropertySet> properties;
    if (FAILED(pin.As(IID_IKsPropertySet, &properties))) return false;
    GUID found{};
    DWORD returned = 0;
    return SUCCEEDED(properties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &found, sizeof(found),
                                     &returned)) &&
           found == category;
  }

  // Through each connected input pin to the filter upstream, nearest first.
  static HRESULT findUpstream(IBaseFilter* filter, REFIID iid, void** object, int depth) {
    // Bounds the recursion, which would not end by itself if filters were connected in a ring.
    if (depth > 8) return E_FAIL;
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.ReleaseAndGetAddressOf()))) return E_FAIL;
    IPin* raw = nullptr;
    while (pins->Next(1, &raw, nullptr) == S_OK) {
      ComPtr<IPin> pin;
      pin.Attach(raw);
      PIN_DIRECTION d;
      ComPtr<IPin> peer;
      if (FAILED(pin->QueryDirection(&d)) || d != PINDIR_INPUT) continue;
      if (FAILED(pin->ConnectedTo(peer.ReleaseAndGetAddressOf()))) continue;
      PIN_INFO info{};
      // On success info.pFilter holds a reference, which the ComPtr below takes over and releases.
      if (FAILED(peer->QueryPinInfo(&info)) || !info.pFilter) continue;
      ComPtr<IBaseFilter> upstream;
      upstream.Attach(info.pFilter);
      // Each upstream filter is asked before the search goes beyond it. From a card's filter the
      // path runs over the analog pin to the crossbar's output and its filter, which answers
      // IID_IAMCrossbar. The crossbar's own inputs have no peers, so the walk ends there.
      if (SUCCEEDED(upstream->QueryInterface(iid, object))) return S_OK;
      if (SUCCEEDED(findUpstream(upstream.Get(), iid, object, depth + 1))) return S_OK;
    }
    return E_FAIL;
  }

  ComPtr<IGraphBuilder> _graph;
};

}  // namespace

HRESULT createCaptureFilter(const vdev::CameraInterface& device, REFIID iid, void** object) {
  vdev::CameraSetup setup;
  // The setup is read once here and copied into the filter; a device that has none gives
  // VFW_E_NOT_FOUND and nothing is created.
  if (!vdev::cameraSetup(device.kind, device.id, &setup)) return VFW_E_NOT_FOUND;
  ComPtr<IBaseFilter> filter;
  filter.Attach(new CaptureFilter(device, setup));
  // QueryInterface adds the caller's reference, and the local ComPtr drops the initial one on
  // return. If the interface is not supported, that drop destroys the filter.
  return filter->QueryInterface(iid, object);
}

HRESULT createFilterGraph(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Checked after *object was cleared and before anything is allocated, so an injected failure
  // leaves a null result and nothing to undo.
  const HRESULT fault = vdev::takeFault("CoCreateInstance(CLSID_FilterGraph)");
  if (FAILED(fault)) return fault;
  ComPtr<IGraphBuilder> graph;
  graph.Attach(new FilterGraph);
  return graph->QueryInterface(iid, object);
}

HRESULT createCaptureGraphBuilder(REFIID iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  const HRESULT fault = vdev::takeFault("CoCreateInstance(CLSID_CaptureGraphBuilder2)");
  if (FAILED(fault)) return fault;
  ComPtr<ICaptureGraphBuilder2> builder;
  builder.Attach(new CaptureGraphBuilder);
  return builder->QueryInterface(iid, object);
}

}  // namespace dshow
}  // namespace compat
