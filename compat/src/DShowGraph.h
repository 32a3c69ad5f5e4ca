#pragma once

// DirectShow media types and the graph interfaces the DirectShow camera
// capture calls: media types with their video format blocks, pins, stream
// configuration, crossbars, the filter graph and the capture graph builder,
// and our own renderer base class with its one input pin. Only what our code
// calls is declared.

#include <cstdint>
#include <mutex>

#include "compat/src/Com.h"
#include "compat/src/DShowDevices.h"
#include "compat/src/Gdi.h"
#include "compat/src/MediaSamples.h"
#include "compat/src/WinTypes.h"

#define VFW_E_NOT_CONNECTED ((HRESULT)0x80040209u)
#define VFW_E_ALREADY_CONNECTED ((HRESULT)0x80040204u)
#define VFW_E_TYPE_NOT_ACCEPTED ((HRESULT)0x8004022Au)
#define VFW_E_WRONG_STATE ((HRESULT)0x80040227u)
#define VFW_E_INVALIDMEDIATYPE ((HRESULT)0x80040200u)
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
#define HRESULT_FROM_WIN32_NOT_FOUND ((HRESULT)0x80070490u)

// {73646976-0000-0010-8000-00AA00389B71}
inline constexpr GUID MEDIATYPE_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// {05589F80-C356-11CE-BF01-00AA0055595A}
inline constexpr GUID FORMAT_VideoInfo = {0x05589F80, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
// {F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA}
inline constexpr GUID FORMAT_VideoInfo2 = {0xF72A76A0, 0xEB0A, 0x11D0, {0xAC, 0xE4, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

// The video subtypes named by a FOURCC: {FOURCC-0000-0010-8000-00AA00389B71}.
constexpr GUID fourccMediaSubtype(uint32_t fourcc) {
  return GUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
inline constexpr GUID MEDIASUBTYPE_YUY2 = fourccMediaSubtype(0x32595559u);
inline constexpr GUID MEDIASUBTYPE_YUYV = fourccMediaSubtype(0x56595559u);
inline constexpr GUID MEDIASUBTYPE_UYVY = fourccMediaSubtype(0x59565955u);
inline constexpr GUID MEDIASUBTYPE_YVYU = fourccMediaSubtype(0x55595659u);
inline constexpr GUID MEDIASUBTYPE_MJPG = fourccMediaSubtype(0x47504A4Du);
inline constexpr GUID MEDIASUBTYPE_YV12 = fourccMediaSubtype(0x32315659u);
inline constexpr GUID MEDIASUBTYPE_NV12 = fourccMediaSubtype(0x3231564Eu);
inline constexpr GUID MEDIASUBTYPE_IYUV = fourccMediaSubtype(0x56555949u);
inline constexpr GUID MEDIASUBTYPE_H264 = fourccMediaSubtype(0x34363248u);
inline constexpr GUID MEDIASUBTYPE_I420 = fourccMediaSubtype(0x30323449u);
// {E436EB7D-524F-11CE-9F53-0020AF0BA770}
inline constexpr GUID MEDIASUBTYPE_RGB24 = {0xE436EB7D, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {E436EB7E-524F-11CE-9F53-0020AF0BA770}
inline constexpr GUID MEDIASUBTYPE_RGB32 = {0xE436EB7E, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {773C9AC0-3274-11D0-B724-00AA006C1A01}
inline constexpr GUID MEDIASUBTYPE_ARGB32 = {0x773C9AC0, 0x3274, 0x11D0, {0xB7, 0x24, 0x00, 0xAA, 0x00, 0x6C, 0x1A, 0x01}};

// {56A86891-0AD4-11CE-B03A-0020AF0BA770}
inline constexpr GUID IID_IPin = {0x56A86891, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {56A86892-0AD4-11CE-B03A-0020AF0BA770}
inline constexpr GUID IID_IEnumPins = {0x56A86892, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {56A8689D-0AD4-11CE-B03A-0020AF0BA770}
inline constexpr GUID IID_IMemInputPin = {0x56A8689D, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {C6E13340-30AC-11D0-A18C-00A0C9118956}
inline constexpr GUID IID_IAMStreamConfig = {0xC6E13340, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };

struct AM_MEDIA_TYPE {
  GUID majortype;
  GUID subtype;
  BOOL bFixedSizeSamples;
  BOOL bTemporalCompression;
  ULONG lSampleSize;
  GUID formattype;
  IUnknown* pUnk;
  ULONG cbFormat;
  BYTE* pbFormat;  // CoTaskMemAlloc'd, cbFormat bytes
};

struct VIDEOINFOHEADER {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  BITMAPINFOHEADER bmiHeader;
};

struct VIDEOINFOHEADER2 {
  RECT rcSource;
  RECT rcTarget;
  DWORD dwBitRate;
  DWORD dwBitErrorRate;
  REFERENCE_TIME AvgTimePerFrame;
  DWORD dwInterlaceFlags;
  DWORD dwCopyProtectFlags;
  DWORD dwPictAspectRatioX;
  DWORD dwPictAspectRatioY;
  DWORD dwControlFlags;
  DWORD dwReserved2;
  BITMAPINFOHEADER bmiHeader;
};

// Frees the format block (and the held IUnknown) of a media type, leaving it
// empty. Null is ignored.
void FreeMediaType(AM_MEDIA_TYPE& type);
// Frees a media type made by CreateMediaType or handed out by
// IAMStreamConfig::GetStreamCaps, with its format block.
void DeleteMediaType(AM_MEDIA_TYPE* type);
// A heap copy (CoTaskMemAlloc) of `source` with its own format block; null
// when memory runs out.
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* source);
// Copies `source` into an empty `target`; E_OUTOFMEMORY leaves it empty.
HRESULT CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);

// A media type that owns its format block: copies copy it.
class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const AM_MEDIA_TYPE& type);
  CMediaType(const CMediaType& other);
  CMediaType& operator=(const CMediaType& other);
  CMediaType& operator=(const AM_MEDIA_TYPE& type);
  ~CMediaType();
};

struct PIN_INFO {
  IBaseFilter* pFilter;  // one reference for the caller
  PIN_DIRECTION dir;
  wchar_t achName[128];
};

struct IPin : IUnknown {
  // Called on an output pin: connects it to `receiver` with `type`.
  virtual HRESULT Connect(IPin* receiver, const AM_MEDIA_TYPE* type) = 0;
  // Called on an input pin by the graph while connecting `connector` to it
  // with `type`: VFW_E_ALREADY_CONNECTED, VFW_E_TYPE_NOT_ACCEPTED.
  virtual HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) = 0;
  // S_FALSE when not connected.
  virtual HRESULT Disconnect() = 0;
  // VFW_E_NOT_CONNECTED (and null) when not connected.
  virtual HRESULT ConnectedTo(IPin** pin) = 0;
  virtual HRESULT QueryPinInfo(PIN_INFO* info) = 0;
  virtual HRESULT QueryDirection(PIN_DIRECTION* direction) = 0;

 protected:
  ~IPin() = default;
};

struct IEnumPins : IUnknown {
  // S_FALSE when fewer than `count` were left.
  virtual HRESULT Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  ~IEnumPins() = default;
};

// The input side of sample delivery, called on the streaming thread.
struct IMemInputPin : IUnknown {
  virtual HRESULT Receive(IMediaSample* sample) = 0;

 protected:
  ~IMemInputPin() = default;
};

struct IAMStreamConfig : IUnknown {
  virtual HRESULT SetFormat(AM_MEDIA_TYPE* type) = 0;
  virtual HRESULT GetNumberOfCapabilities(int* count, int* size) = 0;
  // The media type (free it with DeleteMediaType) and the capability record
  // (`size` bytes from GetNumberOfCapabilities) at `index`; S_FALSE past the
  // last one.
  virtual HRESULT GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) = 0;

 protected:
  ~IAMStreamConfig() = default;
};

// {56A868A9-0AD4-11CE-B03A-0020AF0BA770}
inline constexpr GUID IID_IGraphBuilder = {0x56A868A9, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {56A868B1-0AD4-11CE-B03A-0020AF0BA770}
inline constexpr GUID IID_IMediaControl = {0x56A868B1, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {E436EBB3-524F-11CE-9F53-0020AF0BA770}
inline constexpr GUID CLSID_FilterGraph = {0xE436EBB3, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {BF87B6E1-8C27-11D0-B3F0-00AA003761C5}
inline constexpr GUID CLSID_CaptureGraphBuilder2 = {
    0xBF87B6E1, 0x8C27, 0x11D0, {0xB3, 0xF0, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
// {93E5A4E0-2D50-11D2-ABFA-00A0C9C6E38D}
inline constexpr GUID IID_ICaptureGraphBuilder2 = {
    0x93E5A4E0, 0x2D50, 0x11D2, {0xAB, 0xFA, 0x00, 0xA0, 0xC9, 0xC6, 0xE3, 0x8D}};
// {31EFAC30-515C-11D0-A9AA-00AA0061BE93}
inline constexpr GUID IID_IKsPropertySet = {0x31EFAC30, 0x515C, 0x11D0, {0xA9, 0xAA, 0x00, 0xAA, 0x00, 0x61, 0xBE, 0x93}};
// {C6E13380-30AC-11D0-A18C-00A0C9118956}
inline constexpr GUID IID_IAMCrossbar = {0xC6E13380, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
// {9B00F101-1567-11D1-B3F1-00AA003761C5}
inline constexpr GUID AMPROPSETID_Pin = {0x9B00F101, 0x1567, 0x11D1, {0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
#define AMPROPERTY_PIN_CATEGORY 0u
// {FB6C4281-0353-11D1-905F-0000C0CC16BA}
inline constexpr GUID PIN_CATEGORY_CAPTURE = {0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
// {FB6C4287-0353-11D1-905F-0000C0CC16BA}
inline constexpr GUID PIN_CATEGORY_ANALOGVIDEOIN = {
    0xFB6C4287, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
// {AC798BE0-98E3-11D1-B3F1-00AA003761C5}
inline constexpr GUID LOOK_UPSTREAM_ONLY = {0xAC798BE0, 0x98E3, 0x11D1, {0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
// The event a filter raises when its stream stops on an error; its first
// parameter is the failure.
#define EC_ERRORABORT 0x03L
// Physical pin types of crossbars from this one on are audio.
#define PhysConn_Audio_Tuner 4096

struct IGraphBuilder : IUnknown {
  // Fault sites "IGraphBuilder::AddFilter" and
  // "IGraphBuilder::AddFilter(<name>)".
  virtual HRESULT AddFilter(IBaseFilter* filter, const wchar_t* name) = 0;
  // Connects an output pin to an input pin with exactly `type` (null: the
  // output pin's current format). Fault site "IGraphBuilder::ConnectDirect".
  virtual HRESULT ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) = 0;
  // Breaks the pin's side of its connection; S_FALSE when not connected.
  virtual HRESULT Disconnect(IPin* pin) = 0;

 protected:
  ~IGraphBuilder() = default;
};

struct IMediaControl : IUnknown {
  // Starts every filter of the graph. Fault site "IMediaControl::Run".
  virtual HRESULT Run() = 0;
  // Stops every filter; streaming threads are joined before it returns.
  virtual HRESULT Stop() = 0;

 protected:
  ~IMediaControl() = default;
};

struct ICaptureGraphBuilder2 : IUnknown {
  // Fault site "ICaptureGraphBuilder2::SetFiltergraph".
  virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
  // The `index`-th pin of `source` (a filter) of that direction, category and
  // major type (null: any); E_FAIL when there is none. Fault site
  // "ICaptureGraphBuilder2::FindPin".
  virtual HRESULT FindPin(IUnknown* source, PIN_DIRECTION direction, const GUID* category, const GUID* type,
                          BOOL unconnected, int index, IPin** pin) = 0;
  // With LOOK_UPSTREAM_ONLY: the first filter upstream of `filter` (through
  // its connected input pins) that offers `iid`; E_FAIL when none does.
  virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID iid,
                                void** object) = 0;

 protected:
  ~ICaptureGraphBuilder2() = default;
};

struct IKsPropertySet : IUnknown {
  // AMPROPSETID_Pin / AMPROPERTY_PIN_CATEGORY: the pin's category GUID.
  virtual HRESULT Get(REFGUID set, DWORD id, void* instance, DWORD instanceLength, void* data, DWORD dataLength,
                      DWORD* returned) = 0;

 protected:
  ~IKsPropertySet() = default;
};

struct IAMCrossbar : IUnknown {
  virtual HRESULT get_PinCounts(long* outputs, long* inputs) = 0;
  // S_OK when the output can take the input, S_FALSE when not.
  virtual HRESULT CanRoute(long output, long input) = 0;
  virtual HRESULT Route(long output, long input) = 0;
  virtual HRESULT get_CrossbarPinInfo(BOOL isInput, long index, long* related, long* physicalType) = 0;

 protected:
  ~IAMCrossbar() = default;
};

namespace compat {
namespace dshow {

// The classes behind CLSID_FilterGraph and CLSID_CaptureGraphBuilder2 (in
// the class table).
HRESULT createFilterGraph(REFIID iid, void** object);
HRESULT createCaptureGraphBuilder(REFIID iid, void** object);

// A pin enumerator over `pins` (each holds a reference while it lives).
HRESULT createPinEnumerator(IPin* const* pins, size_t count, IEnumPins** enumerator);

}  // namespace dshow
}  // namespace compat

// A renderer filter with one input pin ("In"): the pin accepts a connection
// whose type CheckMediaType accepts and hands that type to SetMediaType;
// every sample it receives while connected goes to DoRenderSample on the
// caller's (the streaming) thread at once, as a graph without a reference
// clock renders it. The pin shares the filter's reference count.
class CBaseRenderer : public compat::ComObject<IBaseFilter> {
 public:
  CBaseRenderer(const GUID& clsid, const wchar_t* name, IUnknown* outer, HRESULT* result);

  HRESULT QueryInterface(REFIID iid, void** object) override;
  HRESULT EnumPins(IEnumPins** pins) override;
  // Samples are rendered whatever the state: a graph without a reference
  // clock renders each as it comes.
  HRESULT Stop() override { return S_OK; }
  HRESULT Run(REFERENCE_TIME) override { return S_OK; }
  HRESULT SetSyncSource(IReferenceClock*) override { return S_OK; }

  virtual HRESULT CheckMediaType(const CMediaType* type) = 0;
  virtual HRESULT SetMediaType(const CMediaType* type);
  virtual HRESULT DoRenderSample(IMediaSample* sample) = 0;
  // Pin 0 is the input pin; null for any other index. No reference added.
  virtual IPin* GetPin(int index);

  const GUID& classId() const { return _clsid; }

 protected:
  ~CBaseRenderer() override;

 private:
  class InputPin final : public IPin, public IMemInputPin {
   public:
    explicit InputPin(CBaseRenderer* owner) : _owner(owner) {}
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override { return _owner->AddRef(); }
    ULONG Release() override { return _owner->Release(); }
    HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
    HRESULT Disconnect() override;
    HRESULT ConnectedTo(IPin** pin) override;
    HRESULT QueryPinInfo(PIN_INFO* info) override;
    HRESULT QueryDirection(PIN_DIRECTION* direction) override;
    HRESULT Receive(IMediaSample* sample) override;
    ~InputPin() = default;

   private:
    CBaseRenderer* const _owner;
  };

  const GUID _clsid;
  InputPin _pin{this};
  std::mutex _lock;
  IPin* _connected = nullptr;  // one reference while connected
};
