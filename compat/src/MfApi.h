#pragma once

// Media Foundation as the camera path calls it: attribute stores, media
// types, samples and memory buffers, the enumeration of video capture
// devices, device sources and the asynchronous source reader, over the
// virtual cameras of compat/src/VirtualCameras.h. Only what our code calls
// is declared. Objects may be used from any thread.

#include <cstdint>

#include "compat/src/Com.h"
#include "compat/src/WinTypes.h"

typedef uint32_t UINT32;
typedef uint64_t UINT64;

#define MF_E_INVALIDMEDIATYPE ((HRESULT)0xC00D36B4u)
#define MF_E_NO_MORE_TYPES ((HRESULT)0xC00D36B9u)
#define MF_E_INVALIDTYPE ((HRESULT)0xC00D36BDu)
#define MF_E_ATTRIBUTENOTFOUND ((HRESULT)0xC00D36E6u)
#define MF_E_INVALIDSTREAMNUMBER ((HRESULT)0xC00D36B3u)
#define MF_E_SHUTDOWN ((HRESULT)0xC00D3E85u)
#define MF_E_NOTACCEPTING ((HRESULT)0xC00D36B5u)
#define E_NOT_SUFFICIENT_BUFFER ((HRESULT)0x8007007Au)
#define HRESULT_FROM_WIN32_FILE_NOT_FOUND ((HRESULT)0x80070002u)

#define MF_SOURCE_READER_FIRST_VIDEO_STREAM 0xFFFFFFFCu
#define MF_SOURCE_READERF_ERROR 0x1u

// Media Foundation video subtypes: {XXXXXXXX-0000-0010-8000-00AA00389B71}
// with the FOURCC or Direct3D format number first.
constexpr GUID mfVideoSubtype(uint32_t first) {
  return GUID{first, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
constexpr uint32_t mfFourcc(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
inline constexpr GUID MFVideoFormat_RGB32 = mfVideoSubtype(22);
inline constexpr GUID MFVideoFormat_ARGB32 = mfVideoSubtype(21);
inline constexpr GUID MFVideoFormat_RGB24 = mfVideoSubtype(20);
inline constexpr GUID MFVideoFormat_RGB555 = mfVideoSubtype(24);
inline constexpr GUID MFVideoFormat_RGB565 = mfVideoSubtype(23);
inline constexpr GUID MFVideoFormat_RGB8 = mfVideoSubtype(41);
inline constexpr GUID MFVideoFormat_AI44 = mfVideoSubtype(mfFourcc('A', 'I', '4', '4'));
inline constexpr GUID MFVideoFormat_AYUV = mfVideoSubtype(mfFourcc('A', 'Y', 'U', 'V'));
inline constexpr GUID MFVideoFormat_YUY2 = mfVideoSubtype(mfFourcc('Y', 'U', 'Y', '2'));
inline constexpr GUID MFVideoFormat_YVYU = mfVideoSubtype(mfFourcc('Y', 'V', 'Y', 'U'));
inline constexpr GUID MFVideoFormat_YVU9 = mfVideoSubtype(mfFourcc('Y', 'V', 'U', '9'));
inline constexpr GUID MFVideoFormat_UYVY = mfVideoSubtype(mfFourcc('U', 'Y', 'V', 'Y'));
inline constexpr GUID MFVideoFormat_NV11 = mfVideoSubtype(mfFourcc('N', 'V', '1', '1'));
inline constexpr GUID MFVideoFormat_NV12 = mfVideoSubtype(mfFourcc('N', 'V', '1', '2'));
inline constexpr GUID MFVideoFormat_YV12 = mfVideoSubtype(mfFourcc('Y', 'V', '1', '2'));
inline constexpr GUID MFVideoFormat_I420 = mfVideoSubtype(mfFourcc('I', '4', '2', '0'));
inline constexpr GUID MFVideoFormat_IYUV = mfVideoSubtype(mfFourcc('I', 'Y', 'U', 'V'));
inline constexpr GUID MFVideoFormat_DVC = mfVideoSubtype(mfFourcc('d', 'v', 'c', ' '));
inline constexpr GUID MFVideoFormat_H264 = mfVideoSubtype(mfFourcc('H', '2', '6', '4'));
inline constexpr GUID MFVideoFormat_MJPG = mfVideoSubtype(mfFourcc('M', 'J', 'P', 'G'));
inline constexpr GUID MFVideoFormat_420O = mfVideoSubtype(mfFourcc('4', '2', '0', 'O'));

// Major types.
inline constexpr GUID MFMediaType_Video = {0x73646976, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID MFMediaType_Audio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// Attribute keys.
inline constexpr GUID MF_MT_MAJOR_TYPE = {0x48eba18e, 0xf8c9, 0x4687, {0xbf, 0x11, 0x0a, 0x74, 0xc9, 0xf9, 0x6a, 0x8f}};
inline constexpr GUID MF_MT_SUBTYPE = {0xf7e34c9a, 0x42e8, 0x4714, {0xb7, 0x4b, 0xcb, 0x29, 0xd7, 0x2c, 0x35, 0xe5}};
// UINT64: width in the high 32 bits, height in the low.
inline constexpr GUID MF_MT_FRAME_SIZE = {0x1652c33d, 0xd6b2, 0x4012, {0xb8, 0x34, 0x72, 0x03, 0x08, 0x49, 0xa3, 0x7d}};
// UINT64: numerator in the high 32 bits, denominator in the low.
inline constexpr GUID MF_MT_FRAME_RATE = {0xc459a2e8, 0x3d2c, 0x4e44, {0xb1, 0x32, 0xfe, 0xe5, 0x15, 0x6c, 0x7b, 0xb0}};
// UINT32 holding a signed stride.
inline constexpr GUID MF_MT_DEFAULT_STRIDE = {0x644b4e48, 0x1e02, 0x4516, {0xb0, 0xeb, 0xc0, 0x1c, 0xa9, 0xd4, 0x9a, 0xc6}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE = {
    0xc60ac5fe, 0x252a, 0x478f, {0xa0, 0xef, 0xbc, 0x8f, 0xa5, 0xf7, 0xca, 0xd3}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID = {
    0x8ac3587a, 0x4ae7, 0x42d8, {0x99, 0xe0, 0x0a, 0x60, 0x13, 0xee, 0xf9, 0x0f}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME = {
    0x60d0e559, 0x52f8, 0x4fa2, {0xbb, 0xce, 0xac, 0xdb, 0x34, 0xa8, 0xec, 0x01}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK = {
    0x58f0aad8, 0x22bf, 0x4f8a, {0xbb, 0x3d, 0xd2, 0xc4, 0x97, 0x8c, 0x6e, 0x2f}};
inline constexpr GUID MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_MAX_BUFFERS = {
    0x7dd9b730, 0x4f2d, 0x41d5, {0x8f, 0x95, 0x0c, 0xc9, 0xa9, 0x12, 0xba, 0x26}};
inline constexpr GUID MF_SOURCE_READER_ASYNC_CALLBACK = {
    0x1e3dbeac, 0xbb43, 0x4c35, {0xb5, 0x07, 0xcd, 0x64, 0x44, 0x64, 0xc9, 0x65}};
inline constexpr GUID MF_LOW_LATENCY = {0x9c27891a, 0xed7a, 0x40e1, {0x88, 0xe8, 0xb2, 0x27, 0x27, 0xa0, 0x24, 0xee}};

// Interface ids (values are ours: only our code compares them).
inline constexpr GUID IID_IMFAttributes = {0x2cd2d921, 0xc447, 0x44a7, {0xa1, 0x3c, 0x4a, 0xda, 0xbf, 0xc2, 0x47, 0xe3}};
inline constexpr GUID IID_IMFMediaType = {0x44ae0fa8, 0xea31, 0x4109, {0x8d, 0x2e, 0x4c, 0xae, 0x49, 0x97, 0xc5, 0x55}};
inline constexpr GUID IID_IMFActivate = {0x7fee9e9a, 0x4a89, 0x47a6, {0x89, 0x9c, 0xb6, 0xa5, 0x3a, 0x70, 0xfb, 0x67}};
inline constexpr GUID IID_IMFMediaSource = {0x279a808d, 0xaec7, 0x40c8, {0x9c, 0x6b, 0xa6, 0xb4, 0x92, 0xc7, 0x8a, 0x66}};
inline constexpr GUID IID_IMFSourceReader = {0x70ae66f2, 0xc809, 0x4e4f, {0x89, 0x15, 0xbd, 0xcb, 0x40, 0x6b, 0x79, 0x93}};
inline constexpr GUID IID_IMFSourceReaderCallback = {
    0xdeec8d99, 0xfa1d, 0x4d82, {0x84, 0xc2, 0x2c, 0x89, 0x69, 0x94, 0x48, 0x67}};
inline constexpr GUID IID_IMFSample = {0xc40a00f2, 0xb93a, 0x4d80, {0xae, 0x8c, 0x5a, 0x1c, 0x63, 0x4f, 0x58, 0xe4}};
inline constexpr GUID IID_IMFMediaBuffer = {0x045fa593, 0x8799, 0x42b8, {0xbc, 0x8d, 0x89, 0x68, 0xc6, 0x45, 0x35, 0x07}};
inline constexpr GUID IID_IMF2DBuffer = {0x7dc9d5f9, 0x9ed9, 0x44ec, {0x9b, 0xbf, 0x06, 0x00, 0xbb, 0x58, 0x9f, 0xbb}};

struct IMFAttributes : IUnknown {
  // MF_E_ATTRIBUTENOTFOUND when absent, MF_E_INVALIDTYPE when of another
  // type.
  virtual HRESULT GetUINT32(REFGUID key, UINT32* value) = 0;
  virtual HRESULT GetUINT64(REFGUID key, UINT64* value) = 0;
  virtual HRESULT GetGUID(REFGUID key, GUID* value) = 0;
  // The length without the terminating zero.
  virtual HRESULT GetStringLength(REFGUID key, UINT32* length) = 0;
  // `size` counts the terminating zero; E_NOT_SUFFICIENT_BUFFER when the
  // text does not fit. `length` (may be null) gets the length without it.
  virtual HRESULT GetString(REFGUID key, LPWSTR buffer, UINT32 size, UINT32* length) = 0;
  // The text in CoTaskMemAlloc'ed memory the caller frees.
  virtual HRESULT GetAllocatedString(REFGUID key, LPWSTR* text, UINT32* length) = 0;
  virtual HRESULT GetUnknown(REFGUID key, REFIID iid, void** object) = 0;
  virtual HRESULT SetUINT32(REFGUID key, UINT32 value) = 0;
  virtual HRESULT SetUINT64(REFGUID key, UINT64 value) = 0;
  virtual HRESULT SetGUID(REFGUID key, REFGUID value) = 0;
  virtual HRESULT SetString(REFGUID key, LPCWSTR value) = 0;
  virtual HRESULT SetUnknown(REFGUID key, IUnknown* value) = 0;
  virtual HRESULT DeleteItem(REFGUID key) = 0;
  virtual HRESULT GetCount(UINT32* count) = 0;
  // Copies every item into `destination` (which keeps its others).
  virtual HRESULT CopyAllItems(IMFAttributes* destination) = 0;

 protected:
  ~IMFAttributes() = default;
};

struct IMFMediaType : IMFAttributes {
 protected:
  ~IMFMediaType() = default;
};

struct IMFMediaSource : IUnknown {
  virtual HRESULT Shutdown() = 0;

 protected:
  ~IMFMediaSource() = default;
};

// A device found by the enumeration; its attributes describe it.
struct IMFActivate : IMFAttributes {
  // Creates the device's media source (IID_IMFMediaSource).
  virtual HRESULT ActivateObject(REFIID iid, void** object) = 0;
  virtual HRESULT ShutdownObject() = 0;
  virtual HRESULT DetachObject() = 0;

 protected:
  ~IMFActivate() = default;
};

struct IMFMediaBuffer : IUnknown {
  // The start of the memory (for a bottom-up picture its last row).
  virtual HRESULT Lock(BYTE** buffer, DWORD* maxLength, DWORD* currentLength) = 0;
  virtual HRESULT Unlock() = 0;
  virtual HRESULT GetCurrentLength(DWORD* length) = 0;
  virtual HRESULT SetCurrentLength(DWORD length) = 0;
  virtual HRESULT GetMaxLength(DWORD* length) = 0;

 protected:
  ~IMFMediaBuffer() = default;
};

struct IMF2DBuffer : IUnknown {
  // The top row and the distance to the next row below (negative for a
  // bottom-up picture).
  virtual HRESULT Lock2D(BYTE** scanline0, LONG* pitch) = 0;
  virtual HRESULT Unlock2D() = 0;
  virtual HRESULT GetContiguousLength(DWORD* length) = 0;

 protected:
  ~IMF2DBuffer() = default;
};

struct IMFSample : IMFAttributes {
  // In 100-ns units.
  virtual HRESULT GetSampleTime(LONGLONG* time) = 0;
  virtual HRESULT SetSampleTime(LONGLONG time) = 0;
  virtual HRESULT GetBufferCount(DWORD* count) = 0;
  virtual HRESULT GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) = 0;
  virtual HRESULT ConvertToContiguousBuffer(IMFMediaBuffer** buffer) = 0;
  virtual HRESULT AddBuffer(IMFMediaBuffer* buffer) = 0;

 protected:
  ~IMFSample() = default;
};

struct IMFMediaEvent;

// Receives the results of an asynchronous reader, on the reader's thread.
struct IMFSourceReaderCallback : IUnknown {
  // `sample` is null when the read failed (`status`) or the stream ended.
  virtual HRESULT OnReadSample(HRESULT status, DWORD streamIndex, DWORD streamFlags, LONGLONG timestamp,
                               IMFSample* sample) = 0;
  virtual HRESULT OnFlush(DWORD streamIndex) = 0;
  virtual HRESULT OnEvent(DWORD streamIndex, IMFMediaEvent* event) = 0;

 protected:
  ~IMFSourceReaderCallback() = default;
};

struct IMFSourceReader : IUnknown {
  // A new type object each call; MF_E_NO_MORE_TYPES past the last.
  virtual HRESULT GetNativeMediaType(DWORD stream, DWORD index, IMFMediaType** type) = 0;
  virtual HRESULT GetCurrentMediaType(DWORD stream, IMFMediaType** type) = 0;
  // MF_E_INVALIDMEDIATYPE for a type the source cannot deliver (a native
  // MJPG type may be asked for as YUY2: the reader decodes it).
  virtual HRESULT SetCurrentMediaType(DWORD stream, DWORD* reserved, IMFMediaType* type) = 0;
  // Asynchronous with a callback: every output pointer null; the picture
  // comes to the callback when it is due.
  virtual HRESULT ReadSample(DWORD stream, DWORD controlFlags, DWORD* actualStream, DWORD* streamFlags,
                             LONGLONG* timestamp, IMFSample** sample) = 0;
  virtual HRESULT Flush(DWORD stream) = 0;

 protected:
  ~IMFSourceReader() = default;
};

HRESULT MFCreateAttributes(IMFAttributes** attributes, UINT32 initialSize);
HRESULT MFCreateMediaType(IMFMediaType** type);
HRESULT MFCreateSample(IMFSample** sample);
HRESULT MFCreateMemoryBuffer(DWORD maxLength, IMFMediaBuffer** buffer);
// The video capture devices (cameras and capture cards, one object per
// device interface) as a CoTaskMemAlloc'ed array the caller frees after
// releasing each object. Fault site "MFEnumDeviceSources".
HRESULT MFEnumDeviceSources(IMFAttributes* attributes, IMFActivate*** devices, UINT32* count);
// The source of the camera whose interface link the attributes name. Fault
// site "MFCreateDeviceSource".
HRESULT MFCreateDeviceSource(IMFAttributes* attributes, IMFMediaSource** source);
// Fault site "MFCreateSourceReaderFromMediaSource".
HRESULT MFCreateSourceReaderFromMediaSource(IMFMediaSource* source, IMFAttributes* attributes,
                                            IMFSourceReader** reader);
// The stride of an unpadded top-down row for a format given by the first 32
// bits of its subtype; MF_E_INVALIDMEDIATYPE for a compressed or unknown
// format.
HRESULT MFGetStrideForBitmapInfoHeader(DWORD format, DWORD width, LONG* stride);
