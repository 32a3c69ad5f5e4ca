#pragma once

// DirectShow device enumeration as the capture-card code calls it: the
// system device enumerator (through CoCreateInstance), monikers of the video
// input devices with their property bags ("DevicePath", "FriendlyName"),
// binding a moniker to its capture filter, and the filter's kernel-streaming
// control answering the video decoder status request from the card's status
// in compat/src/VirtualCameras.h. Only what our code calls is declared.

#include <cstdint>

#include "compat/src/Com.h"
#include "compat/src/WinTypes.h"

#define VFW_E_NOT_FOUND ((HRESULT)0x80040216u)
#define E_PROP_ID_UNSUPPORTED ((HRESULT)0x80070490u)
#define STG_E_FILENOTFOUND ((HRESULT)0x80030002u)

typedef wchar_t OLECHAR;
typedef const wchar_t* LPCOLESTR;
typedef wchar_t* BSTR;
typedef uint16_t VARTYPE;
#define VT_EMPTY 0
#define VT_BSTR 8

// The part of VARIANT our code reads: a type tag and a text.
struct VARIANT {
  VARTYPE vt = VT_EMPTY;
  BSTR bstrVal = nullptr;
};
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);
BSTR SysAllocString(const OLECHAR* text);
void SysFreeString(BSTR text);

// {62BE5D10-60EB-11D0-BD3B-00A0C911CE86}
inline constexpr GUID CLSID_SystemDeviceEnum = {0x62BE5D10, 0x60EB, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// {29840822-5B84-11D0-BD3B-00A0C911CE86}
inline constexpr GUID IID_ICreateDevEnum = {0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// {860BB310-5D01-11D0-BD3B-00A0C911CE86}
inline constexpr GUID CLSID_VideoInputDeviceCategory = {
    0x860BB310, 0x5D01, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
// {55272A00-42CB-11CE-8135-00AA004BB851}
inline constexpr GUID IID_IPropertyBag = {0x55272A00, 0x42CB, 0x11CE, {0x81, 0x35, 0x00, 0xAA, 0x00, 0x4B, 0xB8, 0x51}};
// {56A86895-0AD4-11CE-B03A-0020AF0BA770}
inline constexpr GUID IID_IBaseFilter = {0x56A86895, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
// {28F54685-06FD-11D2-B27A-00A0C9223196}
inline constexpr GUID IID_IKsControl = {0x28F54685, 0x06FD, 0x11D2, {0xB2, 0x7A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Values ours: only our code compares them.
inline constexpr GUID IID_IEnumMoniker = {0x00000102, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID IID_IMoniker = {0x0000000F, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The video decoder property set {C6E13350-30AC-11D0-A18C-00A0C9118956}.
inline constexpr GUID PROPSETID_VIDCAP_VIDEODECODER = {
    0xC6E13350, 0x30AC, 0x11D0, {0xA1, 0x8C, 0x00, 0xA0, 0xC9, 0x11, 0x89, 0x56}};
#define KSPROPERTY_VIDEODECODER_STATUS 2u
#define KSPROPERTY_TYPE_GET 0x1u

struct KSPROPERTY {
  GUID Set;
  ULONG Id;
  ULONG Flags;
};
static_assert(sizeof(KSPROPERTY) == 24, "KSPROPERTY is 24 bytes");

struct KSPROPERTY_VIDEODECODER_STATUS_S {
  KSPROPERTY Property;
  ULONG NumberOfLines;
  ULONG SignalLocked;
};
static_assert(sizeof(KSPROPERTY_VIDEODECODER_STATUS_S) == 32, "the status request is 32 bytes");

struct IBindCtx;
struct IErrorLog;
struct IEnumPins;
struct IReferenceClock;
typedef LONGLONG REFERENCE_TIME;

struct IPropertyBag : IUnknown {
  // VT_BSTR text for VT_EMPTY or VT_BSTR; E_INVALIDARG for an unknown name.
  // Fault site "IPropertyBag::Read".
  virtual HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* errorLog) = 0;

 protected:
  ~IPropertyBag() = default;
};

// {56A86899-0AD4-11CE-B03A-0020AF0BA770}
inline constexpr GUID IID_IMediaFilter = {0x56A86899, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

// The running state of a filter or of a whole graph.
struct IMediaFilter : IUnknown {
  virtual HRESULT Stop() = 0;
  virtual HRESULT Run(REFERENCE_TIME start) = 0;
  // Null: no reference clock, samples are rendered as they come.
  virtual HRESULT SetSyncSource(IReferenceClock* clock) = 0;

 protected:
  ~IMediaFilter() = default;
};

// A filter of a DirectShow graph (compat/src/DShowGraph.h declares the pins
// and the graph).
struct IBaseFilter : IMediaFilter {
  // The filter's pins, in their order.
  virtual HRESULT EnumPins(IEnumPins** pins) = 0;

 protected:
  ~IBaseFilter() = default;
};

struct IKsControl : IUnknown {
  // Answers the video decoder status get (lines and signal lock of a capture
  // card); E_PROP_ID_UNSUPPORTED for other requests or a camera that is no
  // card. Fault site "IKsControl::KsProperty".
  virtual HRESULT KsProperty(KSPROPERTY* property, ULONG propertyLength, void* data, ULONG dataLength,
                             ULONG* bytesReturned) = 0;

 protected:
  ~IKsControl() = default;
};

struct IMoniker : IUnknown {
  // IID_IBaseFilter. Fault site "IMoniker::BindToObject".
  virtual HRESULT BindToObject(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;
  // IID_IPropertyBag. Fault site "IMoniker::BindToStorage".
  virtual HRESULT BindToStorage(IBindCtx* context, IMoniker* left, REFIID iid, void** object) = 0;

 protected:
  ~IMoniker() = default;
};

struct IEnumMoniker : IUnknown {
  // S_FALSE when fewer than `count` were left.
  virtual HRESULT Next(ULONG count, IMoniker** monikers, ULONG* fetched) = 0;
  virtual HRESULT Reset() = 0;

 protected:
  ~IEnumMoniker() = default;
};

struct ICreateDevEnum : IUnknown {
  // The video input devices present now (cameras and capture cards, one
  // moniker per device interface); S_FALSE and no enumerator when there are
  // none. Fault site "ICreateDevEnum::CreateClassEnumerator".
  virtual HRESULT CreateClassEnumerator(REFGUID category, IEnumMoniker** enumerator, DWORD flags) = 0;

 protected:
  ~ICreateDevEnum() = default;
};

namespace compat {
namespace dshow {
// The class behind CLSID_SystemDeviceEnum.
HRESULT createSystemDeviceEnum(REFIID iid, void** object);
}  // namespace dshow
}  // namespace compat
