/*
 * Runs a camera through a DirectShow graph in which the capture filter is connected straight to a
 * grabber filter that was given the caller's callbacks. Open builds the graph and finds the pins,
 * GetFormats lists what the device offers, SetFormat picks one entry by its capability index, and
 * Start connects the pins with that media type and runs the graph. Start fails until both Open and
 * SetFormat have done their part. Close stops and takes apart what exists, and the destructor
 * relies on it.
 */
#include "winnmedia/src/DShowVidCapture.h"

#include <cstring>

#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

const char* const kDShowTag = "Camera[dshow]";

// Rows hold the address of the GUID, and lookups compare the GUID values behind it.
struct DShowSubtypeName {
  const GUID* subtype;
  const wchar_t* name;
};

// Looked up in this order.
const DShowSubtypeName kDShowSubtypeNames[] = {
    {&MEDIASUBTYPE_YUY2, L"MEDIASUBTYPE_YUY2"},   {&MEDIASUBTYPE_YUYV, L"MEDIASUBTYPE_YUYV"},
    {&MEDIASUBTYPE_UYVY, L"MEDIASUBTYPE_UYVY"},   {&MEDIASUBTYPE_YVYU, L"MEDIASUBTYPE_YVYU"},
    {&MEDIASUBTYPE_RGB24, L"MEDIASUBTYPE_RGB24"}, {&MEDIASUBTYPE_RGB32, L"MEDIASUBTYPE_RGB32"},
    {&MEDIASUBTYPE_ARGB32, L"MEDIASUBTYPE_ARGB32"}, {&MEDIASUBTYPE_MJPG, L"MEDIASUBTYPE_MJPG"},
    {&MEDIASUBTYPE_YV12, L"MEDIASUBTYPE_YV12"},   {&MEDIASUBTYPE_NV12, L"MEDIASUBTYPE_NV12"},
    {&MEDIASUBTYPE_IYUV, L"MEDIASUBTYPE_IYUV"},   {&MEDIASUBTYPE_H264, L"MEDIASUBTYPE_H264"},
    {&MEDIASUBTYPE_I420, L"MEDIASUBTYPE_I420"},
};

// Decides which formats are offered at all: a subtype may have a name in the table above and still
// be refused here, such as MJPG, UYVY or RGB32. The group is left unwritten on false.
bool groupOf(const GUID& subtype, VideoFmtGroup* group) {
  if (subtype == MEDIASUBTYPE_YUY2 || subtype == MEDIASUBTYPE_YUYV) {
    *group = kVideoFmtGroupYUY2;
  } else if (subtype == MEDIASUBTYPE_IYUV || subtype == MEDIASUBTYPE_I420 || subtype == MEDIASUBTYPE_YV12) {
    *group = kVideoFmtGroupI420;
  } else if (subtype == MEDIASUBTYPE_NV12) {
    *group = kVideoFmtGroupNV12;
  } else if (subtype == MEDIASUBTYPE_RGB24) {
    *group = kVideoFmtGroupRGB24;
  } else {
    return false;
  }
  return true;
}

// Copies rather than casts: a block handed over by a driver or a peer need
// not be aligned for the header.
template <class Header>
void readHeader(const BYTE* block, VideoHeaderInfo* info) {
  // Both header types share these field names, so one template serves them. The caller must have
  // checked that the block is at least this large.
  Header header;
  memcpy(&header, block, sizeof(header));
  info->avgTimePerFrame = header.AvgTimePerFrame;
  info->width = header.bmiHeader.biWidth;
  info->height = header.bmiHeader.biHeight;
  info->bitCount = header.bmiHeader.biBitCount;
}

}  // namespace

std::wstring DShowVidCapture::SubtypeName(const GUID& subtype) {
  for (const DShowSubtypeName& row : kDShowSubtypeNames) {
    if (*row.subtype == subtype) return row.name;
  }
  return L"Other type";
}

// The format tag and the block size both have to fit, because the tag alone does not prove that
// enough bytes are there to copy. The info is filled only when the result is true.
bool DShowVidCapture::ReadVideoHeader(const AM_MEDIA_TYPE& type, VideoHeaderInfo* info) {
  if (!type.pbFormat || !info) return false;
  if (type.formattype == FORMAT_VideoInfo && type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
    readHeader<VIDEOINFOHEADER>(type.pbFormat, info);
    return true;
  }
  if (type.formattype == FORMAT_VideoInfo2 && type.cbFormat >= sizeof(VIDEOINFOHEADER2)) {
    readHeader<VIDEOINFOHEADER2>(type.pbFormat, info);
    return true;
  }
  return false;
}

// Turns one device capability into a list entry of its group. Blocks that are no video header,
// empty sizes and subtypes without a group are dropped and return false.
bool DShowVidCapture::AppendCapability(const AM_MEDIA_TYPE& type, int capIndex, VideoFmtGroups& groups) {
  VideoHeaderInfo header;
  if (!ReadVideoHeader(type, &header)) {
    WriteLog(1, kDShowTag, "Native VideoFmt: skip capability %d, its format block is no video header", capIndex);
    return false;
  }
  VideoFmt format;
  // The average time per frame is in units of 100 ns, so ten million over it is the frame rate:
  // 333333 gives about 30 frames per second. Without a time the rate becomes 1/1, which keeps the
  // denominator from being zero.
  if (header.avgTimePerFrame > 0) {
    format.frameRateNum = 10000000;
    format.frameRateDen = static_cast<uint32_t>(static_cast<uint64_t>(header.avgTimePerFrame) & 0xFFFFFFFFu);
  } else {
    format.frameRateNum = 1;
    format.frameRateDen = 1;
  }
  format.width = static_cast<uint32_t>(header.width);
  // |biHeight| without overflow for the most negative height.
  format.height = header.height < 0 ? 0u - static_cast<uint32_t>(header.height) : static_cast<uint32_t>(header.height);
  if (format.width == 0 || format.height == 0) {
    WriteLog(2, kDShowTag, "Native VideoFmt: skip invalid resolution, w=%d h=%d", static_cast<int>(format.width),
             static_cast<int>(format.height));
    return false;
  }
  VideoFmtGroup group;
  if (!groupOf(type.subtype, &group)) return false;
  format.name = SubtypeName(type.subtype);
  format.dsSubtype = type.subtype;
  // The device's own index, not the position in the group. SetFormat passes it back to the device,
  // so it must survive the dropping of other entries.
  format.capIndex = capIndex;
  groups[group].push_back(format);
  return true;
}

// Equal paths match in any letter case. Otherwise the parts before "#{" must be identical, case
// included, so two paths that name one device and differ only in what follows that mark still
// match.
bool DShowVidCapture::PathsMatch(const std::wstring& path, const std::wstring& devicePath) {
  if (ToLowerW(path) == ToLowerW(devicePath)) return true;
  const size_t a = path.find(L"#{");
  const size_t b = devicePath.find(L"#{");
  // A missing mark, an empty leading part or marks at different positions cannot match. Without
  // the zero test, two paths that start with the mark would compare equal as empty text.
  if (a == std::wstring::npos || b == std::wstring::npos || a == 0 || a != b) return false;
  return path.compare(0, a, devicePath, 0, b) == 0;
}

}  // namespace WinNMedia

namespace WinNMedia {

DShowVidCapture::DShowVidCapture(IDShowGrabberCallbacks* grabberCallbacks) : grabberCallbacks(grabberCallbacks) {}

DShowVidCapture::~DShowVidCapture() { Close(); }

// A failure leaves the members that were already set in place until Close.
HRESULT DShowVidCapture::Open(const std::wstring& path) {
  devicePath = path;
  return _InitGraph();
}

// Each step needs the one before: the filter has to be in the graph before the builder can search
// its pins, and the stream configuration is queried from the pin found. The pins are not connected
// yet, because the media type is chosen later.
HRESULT DShowVidCapture::_InitGraph() {
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(graphBuilder.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  CoCreateInstance(IID_IGraphBuilder) failed hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = graphBuilder.As(IID_IMediaControl, &mediaControl);
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  QI(IID_IMediaControl) failed hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = _CreateCaptureFilter(devicePath, captureFilter.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  _CreateCaptureFilter() failed hr=%x, dev=%s", static_cast<unsigned>(hr),
             WideToUtf8(devicePath).c_str());
    return hr;
  }
  hr = graphBuilder->AddFilter(captureFilter.Get(), L"Video Input Capture");
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  AddFilter(vidCaptureFilter_) failed hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  compat::ComPtr<ICaptureGraphBuilder2> builder;
  hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                        reinterpret_cast<void**>(builder.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  CoCreateInstance(CLSID_CaptureGraphBuilder2) failed hr=%x",
             static_cast<unsigned>(hr));
    return hr;
  }
  hr = builder->SetFiltergraph(graphBuilder.Get());
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  SetFiltergraph(graphBuilder_) failed hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  // Asks for the first video output pin of the capture category, connected or not, so a separate
  // preview pin is not taken.
  hr = builder->FindPin(captureFilter.Get(), PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, FALSE, 0,
                        capturePin.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  FindPin(vidCaptureFilter_, PINDIR_OUTPUT) failed hr=%x",
             static_cast<unsigned>(hr));
    return hr;
  }
  hr = capturePin.As(IID_IAMStreamConfig, &streamConfig);
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  QI(IID_IAMStreamConfig) failed hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = S_OK;
  // grabberFilter is a raw pointer whose reference this class gives back itself, here when the
  // graph is built again and otherwise in Close.
  if (grabberFilter) grabberFilter->Release();
  // A constructor cannot return a result, so it reports failure through hr, which therefore has to
  // start as S_OK.
  grabberFilter = new GrabberFilter(L"Video Input Grabber", nullptr, &hr, grabberCallbacks);
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  new(GrabberFilter) failed hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = graphBuilder->AddFilter(grabberFilter, L"Video Input Grabber");
  if (FAILED(hr)) {
    WriteLog(2, kDShowTag, "_InitGraph  AddFilter(GrabberFilter) failed hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  grabberPin = compat::ComPtr<IPin>(grabberFilter->GetPin(0));
  if (!grabberPin) {
    hr = HRESULT_FROM_WIN32_NOT_FOUND;
    WriteLog(2, kDShowTag, "_InitGraph  grabberFilter_.GetPin(0) failed hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  return S_OK;
}

// Walks the system's video input devices and binds the first one whose path matches. If the search
// finds none, the filter stays null and the result is the not-found code.
HRESULT DShowVidCapture::_CreateCaptureFilter(const std::wstring& path, IBaseFilter** filter) {
  *filter = nullptr;
  compat::ComPtr<ICreateDevEnum> devEnum;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(devEnum.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) {
    WriteLog(0, kDShowTag, "_CreateCaptureFilter.CoCreateInstance(CLSID_SystemDeviceEnum) failed hr=0x%x\n",
             static_cast<unsigned>(hr));
    return HRESULT_FROM_WIN32_NOT_FOUND;
  }
  compat::ComPtr<IEnumMoniker> monikers;
  hr = devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, monikers.ReleaseAndGetAddressOf(), 0);
  // An empty device category gives S_FALSE and no enumerator, which a FAILED test would let
  // through.
  if (hr != S_OK || !monikers) {
    WriteLog(0, kDShowTag,
             "_CreateCaptureFilter.pDevEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory) failed hr=0x%x\n",
             static_cast<unsigned>(hr));
    return HRESULT_FROM_WIN32_NOT_FOUND;
  }
  IMoniker* raw = nullptr;
  while (monikers->Next(1, &raw, nullptr) == S_OK) {
    compat::ComPtr<IMoniker> moniker;
    // Next hands over a reference, and Attach takes it without adding another, so it is released
    // at the end of each round.
    moniker.Attach(raw);
    compat::ComPtr<IPropertyBag> bag;
    hr = moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag,
                                reinterpret_cast<void**>(bag.ReleaseAndGetAddressOf()));
    if (FAILED(hr)) {
      WriteLog(0, kDShowTag, "_CreateCaptureFilter.BindToStorage failed hr=0x%x\n", static_cast<unsigned>(hr));
      break;
    }
    VARIANT value;
    VariantInit(&value);
    // A device without a path string cannot be matched and is passed over.
    if (FAILED(bag->Read(L"DevicePath", &value, nullptr)) || value.vt != VT_BSTR || !value.bstrVal) {
      VariantClear(&value);
      continue;
    }
    // Copied before VariantClear frees the string.
    const std::wstring candidate = value.bstrVal;
    VariantClear(&value);
    // Such a path counts only if it also contains "\global".
    if (candidate.find(L"zanlor") != std::wstring::npos && candidate.find(L"\\global") == std::wstring::npos) {
      continue;
    }
    if (PathsMatch(candidate, path)) {
      return moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(filter));
    }
  }
  return HRESULT_FROM_WIN32_NOT_FOUND;
}

// Routes a video input of an analog crossbar to the capture filter. It follows the filter's analog
// input pin to the crossbar pin feeding it, works out that pin's output number, then takes the
// first video input that can be routed there. Devices without a crossbar leave early with an
// error, which Start tolerates.
HRESULT DShowVidCapture::_ConfigXbar() {
  if (!captureFilter) return E_FAIL;
  compat::ComPtr<ICaptureGraphBuilder2> builder;
  HRESULT hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                                reinterpret_cast<void**>(builder.ReleaseAndGetAddressOf()));
  if (SUCCEEDED(hr)) hr = builder->SetFiltergraph(graphBuilder.Get());
  if (FAILED(hr)) return hr;
  compat::ComPtr<IAMCrossbar> upstream;
  // The interface found here is not used further; the call settles whether a crossbar lies
  // upstream at all.
  hr = builder->FindInterface(&LOOK_UPSTREAM_ONLY, nullptr, captureFilter.Get(), IID_IAMCrossbar,
                              reinterpret_cast<void**>(upstream.ReleaseAndGetAddressOf()));
  if (FAILED(hr)) return hr;

  compat::ComPtr<IEnumPins> pins;
  hr = captureFilter->EnumPins(pins.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  compat::ComPtr<IPin> analogIn;
  IPin* raw = nullptr;
  while (!analogIn && pins->Next(1, &raw, nullptr) == S_OK) {
    compat::ComPtr<IPin> pin;
    pin.Attach(raw);
    PIN_DIRECTION direction;
    compat::ComPtr<IKsPropertySet> properties;
    if (FAILED(pin->QueryDirection(&direction)) || direction != PINDIR_INPUT) continue;
    if (FAILED(pin.As(IID_IKsPropertySet, &properties))) continue;
    GUID category{};
    DWORD returned = 0;
    // Input pins can serve other purposes, so the pin's category decides, not its direction alone.
    if (SUCCEEDED(properties->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof(category),
                                  &returned)) &&
        category == PIN_CATEGORY_ANALOGVIDEOIN) {
      analogIn = pin;
    }
  }
  if (!analogIn) return HRESULT_FROM_WIN32_NOT_FOUND;

  compat::ComPtr<IPin> crossbarOut;
  hr = analogIn->ConnectedTo(crossbarOut.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  PIN_INFO info{};
  hr = crossbarOut->QueryPinInfo(&info);
  if (FAILED(hr)) return hr;
  compat::ComPtr<IBaseFilter> crossbarFilter;
  // QueryPinInfo returns the filter with a reference added, and attaching it here makes sure it is
  // released.
  crossbarFilter.Attach(info.pFilter);
  compat::ComPtr<IAMCrossbar> crossbar;
  hr = crossbarFilter.As(IID_IAMCrossbar, &crossbar);
  if (FAILED(hr)) return hr;
  long outputs = 0;
  long inputs = 0;
  hr = crossbar->get_PinCounts(&outputs, &inputs);
  if (FAILED(hr)) return hr;

  compat::ComPtr<IEnumPins> crossbarPins;
  hr = crossbarFilter->EnumPins(crossbarPins.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  // COM promises equal pointers for the same object only for IUnknown, so both pins are compared
  // through it.
  compat::ComPtr<IUnknown> wanted;
  crossbarOut.As(IID_IUnknown, &wanted);
  long output = -1;
  for (long count = 0; crossbarPins->Next(1, &raw, nullptr) == S_OK; ++count) {
    compat::ComPtr<IPin> pin;
    pin.Attach(raw);
    compat::ComPtr<IUnknown> identity;
    pin.As(IID_IUnknown, &identity);
    if (identity.Get() == wanted.Get()) {
      // The crossbar lists its input pins first, then its outputs, while routing counts outputs
      // from zero. With 3 inputs, a match at position 4 is output 1. A match among the inputs
      // turns negative and is refused below.
      output = count - inputs;
      break;
    }
  }
  if (output < 0) return HRESULT_FROM_WIN32_NOT_FOUND;

  for (long input = 0; input < inputs; ++input) {
    long related = 0;
    long physicalType = 0;
    hr = crossbar->get_CrossbarPinInfo(TRUE, input, &related, &physicalType);
    // Physical types from the audio tuner upwards are audio connectors; those below it are video.
    if (FAILED(hr) || physicalType >= PhysConn_Audio_Tuner) continue;
    hr = crossbar->CanRoute(output, input);
    // CanRoute answers S_FALSE for an impossible route, so only S_OK will do.
    if (hr == S_OK) {
      hr = crossbar->Route(output, input);
      break;
    }
  }
  return hr;
}

// The crossbar step is optional and its failure ignored, since many cameras have none.
HRESULT DShowVidCapture::Start() {
  if (!captureFilter || !currentMediaType) return E_FAIL;
  if (SUCCEEDED(_ConfigXbar())) WriteLog(0, kDShowTag, "_ConfigXbar: has crossbar and configured succeeded. ");
  // A direct connection puts no converter between the pins: either the grabber takes exactly the
  // chosen media type or Start fails.
  HRESULT hr = graphBuilder->ConnectDirect(capturePin.Get(), grabberPin.Get(), currentMediaType);
  if (FAILED(hr)) return hr;
  compat::ComPtr<IMediaFilter> mediaFilter;
  // Without a reference clock, samples are passed on as they arrive instead of waiting for their
  // time stamps. The clock can be changed only while the graph is stopped, hence before Run.
  if (SUCCEEDED(graphBuilder.As(IID_IMediaFilter, &mediaFilter))) mediaFilter->SetSyncSource(nullptr);
  return mediaControl->Run();
}

// Fails when there is no graph, that is before Open or after Close.
HRESULT DShowVidCapture::Stop() { return mediaControl ? mediaControl->Stop() : E_FAIL; }

// Samples cannot be pulled; the grabber filter was given the callbacks instead.
HRESULT DShowVidCapture::RequestSample() { return E_NOTIMPL; }

// Every step checks what exists, so it can follow a partly failed Open or an earlier Close.
HRESULT DShowVidCapture::Close() {
  HRESULT hr = S_OK;
  // Pins of a running graph cannot be disconnected, so the stop comes first.
  if (mediaControl) mediaControl->Stop();
  if (graphBuilder) {
    // Disconnect separates only the pin it is given, so each end of the connection needs its own
    // call.
    if (grabberPin) hr = graphBuilder->Disconnect(grabberPin.Get());
    if (capturePin) hr = graphBuilder->Disconnect(capturePin.Get());
  }
  // Nothing connected is no failure.
  if (hr == S_FALSE) hr = S_OK;
  mediaControl.Reset();
  capturePin.Reset();
  graphBuilder.Reset();
  grabberPin.Reset();
  if (grabberFilter) {
    grabberFilter->Release();
    grabberFilter = nullptr;
  }
  DeleteMediaType(currentMediaType);
  currentMediaType = nullptr;
  captureFilter.Reset();
  streamConfig.Reset();
  return hr;
}

// Adds to the groups without clearing them, so a caller who wants a fresh list passes empty ones.
// A capability that cannot be read ends the list early, and the entries gathered so far are still
// returned with S_OK.
HRESULT DShowVidCapture::GetFormats(VideoFmtGroups& groups) {
  if (!streamConfig) return E_FAIL;
  int count = 0;
  int size = 0;
  HRESULT hr = streamConfig->GetNumberOfCapabilities(&count, &size);
  if (FAILED(hr)) return hr;
  // The device states how large its capability block is; 128 bytes are added on top, and a
  // negative size counts as zero.
  std::vector<BYTE> caps(static_cast<size_t>(size > 0 ? size : 0) + 128);
  for (int i = 0; i < count; ++i) {
    AM_MEDIA_TYPE* type = nullptr;
    if (streamConfig->GetStreamCaps(i, &type, caps.data()) != S_OK || !type) break;
    // Dropped capabilities still use up their index: if 0 is refused and 1 accepted, the stored
    // entry carries 1.
    AppendCapability(*type, i, groups);
    DeleteMediaType(type);
  }
  return S_OK;
}

// Only capIndex selects the format; the other fields just go into the log line. The media type is
// fetched from the device again and applied as it is. A failure keeps the type chosen earlier.
HRESULT DShowVidCapture::SetFormat(VideoFmt& format) {
  if (!streamConfig) return E_FAIL;
  int count = 0;
  int size = 0;
  streamConfig->GetNumberOfCapabilities(&count, &size);
  std::vector<BYTE> caps(static_cast<size_t>(size > 0 ? size : 0) + 128);
  AM_MEDIA_TYPE* type = nullptr;
  HRESULT hr = streamConfig->GetStreamCaps(format.capIndex, &type, caps.data());
  if (hr == S_OK && type) {
    hr = streamConfig->SetFormat(type);
  } else if (SUCCEEDED(hr)) {
    hr = E_INVALIDARG;
  }
  if (SUCCEEDED(hr)) {
    DeleteMediaType(currentMediaType);
    // Start and GetDefaultStride need the type after this call, so a copy is kept while the
    // device's block is freed below.
    currentMediaType = CreateMediaType(type);
    WriteLog(2, kDShowTag, "Final VideoFmt: %s, resolution=%dx%d, fr=%d/%d(%ffps)\n",
             WideToUtf8(format.name).c_str(), static_cast<int>(format.width), static_cast<int>(format.height),
             static_cast<int>(format.frameRateNum), static_cast<int>(format.frameRateDen),
             static_cast<double>(format.frameRate()));
  } else {
    WriteLog(2, kDShowTag, "Failed to set format! hr=0x%x\n", static_cast<unsigned>(hr));
  }
  DeleteMediaType(type);
  return hr;
}

// Needs a format chosen through SetFormat. The sign tells the row order: negative means that the
// bottom row comes first in memory.
HRESULT DShowVidCapture::GetDefaultStride(int* stride) {
  if (!stride) return E_POINTER;
  if (!currentMediaType) return E_FAIL;
  VideoHeaderInfo header;
  if (!ReadVideoHeader(*currentMediaType, &header)) return E_FAIL;
  LONG computed = 0;
  // For RGB the function assumes bottom-up rows and returns a negative stride. A negative header
  // height marks top-down rows, so the sign is flipped: RGB24 at 640 pixels gives -1920, or 1920
  // for a negative height.
  const HRESULT hr = MFGetStrideForBitmapInfoHeader(currentMediaType->subtype.Data1,
                                                    static_cast<DWORD>(header.width), &computed);
  if (FAILED(hr)) return hr;
  *stride = header.height < 0 ? -computed : computed;
  return S_OK;
}

// The capture filter exists only between a successful Open and Close.
HRESULT DShowVidCapture::GetSourceObject(compat::ComPtr<IUnknown>& source) {
  if (!captureFilter) return E_FAIL;
  source = compat::ComPtr<IUnknown>(static_cast<IUnknown*>(captureFilter.Get()));
  return S_OK;
}

}  // namespace WinNMedia
