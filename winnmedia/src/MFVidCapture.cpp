/*
 * Opens a camera by symbolic link through Media Foundation and reads it with an asynchronous
 * source reader. Open builds the media source and then the reader on top of it; GetFormats and
 * SetFormat need that reader, and GetDefaultStride needs the type SetFormat recorded. Pictures are
 * pulled one at a time: Start and RequestSample each ask for one, which arrives at the reader
 * callback, not here. Close and a new Open drop the reader before the source it was built on.
 */
#include "winnmedia/src/MFVidCapture.h"

#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

const wchar_t* const kMfTag = L"Camera[MF]";

struct SubtypeNameRow {
  GUID subtype;
  const wchar_t* name;
};

// Ends with the all-zero row.
const SubtypeNameRow kSubtypeNames[] = {
    {MFVideoFormat_RGB32, L"MFVideoFormat_RGB32"},   {MFVideoFormat_ARGB32, L"MFVideoFormat_ARGB32"},
    {MFVideoFormat_RGB24, L"MFVideoFormat_RGB24"},   {MFVideoFormat_RGB555, L"MFVideoFormat_RGB555"},
    {MFVideoFormat_RGB565, L"MFVideoFormat_RGB565"}, {MFVideoFormat_RGB8, L"MFVideoFormat_RGB8"},
    {MFVideoFormat_AI44, L"MFVideoFormat_AI44"},     {MFVideoFormat_AYUV, L"MFVideoFormat_AYUV"},
    {MFVideoFormat_YUY2, L"MFVideoFormat_YUY2"},     {MFVideoFormat_YVYU, L"MFVideoFormat_YVYU"},
    {MFVideoFormat_YVU9, L"MFVideoFormat_YVU9"},     {MFVideoFormat_UYVY, L"MFVideoFormat_UYVY"},
    {MFVideoFormat_NV11, L"MFVideoFormat_NV11"},     {MFVideoFormat_NV12, L"MFVideoFormat_NV12"},
    {MFVideoFormat_YV12, L"MFVideoFormat_YV12"},     {MFVideoFormat_I420, L"MFVideoFormat_I420"},
    {MFVideoFormat_IYUV, L"MFVideoFormat_IYUV"},     {MFVideoFormat_DVC, L"MFVideoFormat_DVC"},
    {MFVideoFormat_H264, L"MFVideoFormat_H264"},     {MFVideoFormat_MJPG, L"MFVideoFormat_MJPG"},
    {MFVideoFormat_420O, L"MFVideoFormat_420O"},     {GUID{}, L""},
};
// The count has to be raised with each new row. The end row must stay last, because SubtypeName
// stops there and would not find a row placed after it.
static_assert(sizeof(kSubtypeNames) / sizeof(kSubtypeNames[0]) == 22, "21 subtypes and the end row");

const GUID kZeroGuid{};

}  // namespace

MFVidCapture::MFVidCapture(IMFSourceReaderCallback* readerCallback) : readerCallback(readerCallback) {}

MFVidCapture::~MFVidCapture() {
  sourceReader.Reset();
  mediaSource.Reset();
}

std::wstring MFVidCapture::SubtypeName(const GUID& subtype) {
  for (const SubtypeNameRow* row = kSubtypeNames; row->subtype != kZeroGuid; ++row) {
    if (row->subtype == subtype) return row->name;
  }
  return std::wstring();
}

HRESULT MFVidCapture::Open(const std::wstring& link) {
  symbolicLink = link;
  if (symbolicLink.empty()) return E_INVALIDARG;
  const HRESULT hr = CreateReader();
  if (FAILED(hr)) {
    WriteLogW(0, kMfTag, L"Failed to create MFSourceReader hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  return S_OK;
}

// Each step runs only if those before it succeeded, so the caller gets the first failure. The
// source type asks for a video device, and the link says which one.
HRESULT MFVidCapture::CreateMediaSource() {
  compat::ComPtr<IMFAttributes> attributes;
  HRESULT hr = MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 3);
  if (SUCCEEDED(hr)) {
    hr = attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  }
  if (SUCCEEDED(hr)) {
    hr = attributes->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, symbolicLink.c_str());
  }
  if (SUCCEEDED(hr)) hr = attributes->SetUINT32(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_MAX_BUFFERS, 2);
  if (SUCCEEDED(hr)) hr = MFCreateDeviceSource(attributes.Get(), mediaSource.ReleaseAndGetAddressOf());
  return hr;
}

HRESULT MFVidCapture::CreateReader() {
  // An earlier reader and source are let go first, so this object does not still hold the device
  // when it opens it again.
  sourceReader.Reset();
  mediaSource.Reset();
  HRESULT hr = CreateMediaSource();
  if (FAILED(hr)) {
    WriteLogW(2, kMfTag, L"Failed to create MFMediaFource hr=%x", static_cast<unsigned>(hr));
    return hr;
  }
  compat::ComPtr<IMFAttributes> attributes;
  hr = MFCreateAttributes(attributes.ReleaseAndGetAddressOf(), 6);
  // This attribute puts the reader in asynchronous mode and has to be given at creation;
  // RequestSample depends on it.
  if (SUCCEEDED(hr)) hr = attributes->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, readerCallback);
  if (SUCCEEDED(hr)) {
    // Neither hardware transforms nor a Direct3D device manager: the runner
    // wants system-memory pictures.
    WriteLogW(2, kMfTag, L"disabled hardware MFT.");
    WriteLogW(2, kMfTag, L"disabled DXVA.");
    hr = attributes->SetUINT32(MF_LOW_LATENCY, 1);
  }
  if (SUCCEEDED(hr)) {
    hr = MFCreateSourceReaderFromMediaSource(mediaSource.Get(), attributes.Get(), sourceReader.ReleaseAndGetAddressOf());
  }
  return hr;
}

HRESULT MFVidCapture::Start() { return RequestSample(); }

HRESULT MFVidCapture::RequestSample() {
  // In asynchronous mode the four output pointers must be null; their values go to the callback
  // instead. One call brings one answer, so the next picture has to be asked for again.
  if (sourceReader) sourceReader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr, nullptr);
  return S_OK;
}

// Nothing needs stopping here: pictures cease when no more are asked for, and the reader and
// source stay open.
HRESULT MFVidCapture::Stop() { return S_OK; }

HRESULT MFVidCapture::Close() {
  sourceReader.Reset();
  mediaSource.Reset();
  return S_OK;
}

// Size and rate are each two 32-bit halves of one 64-bit value: 1920 x 1080 is 0x0000078000000438,
// with the width on top, and a rate has its numerator on top. An attribute the type lacks leaves
// its field as it was.
void MFVidCapture::FillVideoFmt(IMFMediaType* type, VideoFmt& format) {
  GUID subtype{};
  if (SUCCEEDED(type->GetGUID(MF_MT_SUBTYPE, &subtype))) format.mfSubtype = subtype;
  format.name = SubtypeName(format.mfSubtype);
  format.mediaType = compat::ComPtr<IMFMediaType>(type);
  UINT64 packed = 0;
  if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_RATE, &packed))) {
    format.frameRateNum = static_cast<uint32_t>(packed >> 32);
    format.frameRateDen = static_cast<uint32_t>(packed);
  }
  if (SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &packed))) {
    format.width = static_cast<uint32_t>(packed >> 32);
    format.height = static_cast<uint32_t>(packed);
  }
}

// Appends to the groups without clearing them, so a second call with the same groups adds the
// formats again.
HRESULT MFVidCapture::GetFormats(VideoFmtGroups& groups) {
  if (!sourceReader) return E_INVALIDARG;
  for (DWORD index = 0;; ++index) {
    compat::ComPtr<IMFMediaType> type;
    // Any failure ends the list, including the normal one for an index past the last type.
    if (FAILED(sourceReader->GetNativeMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, index,
                                                type.ReleaseAndGetAddressOf()))) {
      break;
    }
    GUID major{};
    if (FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)) || major != MFMediaType_Video) continue;
    VideoFmt format;
    FillVideoFmt(type.Get(), format);
    // 1920 x 1080 at 15/1 is dropped here, while 1280 x 720 at 15/1 passes. The test comes before
    // the grouping, so it holds for every subtype.
    if (format.width >= 1920 && format.frameRate() < 24.0f) {
      WriteLogW(2, kMfTag, L"Native VideoFmt ignored: %ls, resolution=%dx%d, fr=%d/%d(%ffps)", format.name.c_str(),
                static_cast<int>(format.width), static_cast<int>(format.height), static_cast<int>(format.frameRateNum),
                static_cast<int>(format.frameRateDen), static_cast<double>(format.frameRate()));
      continue;
    }
    if (format.mfSubtype == MFVideoFormat_NV12) {
      groups[kVideoFmtGroupNV12].push_back(format);
    } else if (format.mfSubtype == MFVideoFormat_MJPG) {
      if (format.width <= 1920) groups[kVideoFmtGroupMJPG].push_back(format);
    } else if (format.mfSubtype == MFVideoFormat_YUY2) {
      groups[kVideoFmtGroupYUY2].push_back(format);
    } else if (format.mfSubtype == MFVideoFormat_RGB24) {
      groups[kVideoFmtGroupRGB24].push_back(format);
    } else if (format.mfSubtype == MFVideoFormat_I420) {
      groups[kVideoFmtGroupI420].push_back(format);
    }
  }
  return S_OK;
}

HRESULT MFVidCapture::SetFormat(VideoFmt& format) {
  if (!sourceReader) return E_INVALIDARG;
  if (format.mfSubtype == MFVideoFormat_MJPG) {
    WriteLogW(2, kMfTag, L"Decode MJPG to YUY2");
    format.mfSubtype = MFVideoFormat_YUY2;
    // The reader is given only the media type, so the subtype must change there as well as in the
    // record. This edits the object itself, not a clone.
    if (format.mediaType) format.mediaType->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_YUY2);
  }
  HRESULT hr = format.mediaType ? sourceReader->SetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr,
                                                                    format.mediaType.Get())
                                : E_POINTER;
  // A refusal is only logged; hr is then overwritten by the query below, which tells what the
  // reader really runs. A record without a media type takes the same path.
  if (FAILED(hr)) WriteLogW(2, kMfTag, L"failed to set format!\n");
  compat::ComPtr<IMFMediaType> current;
  hr = sourceReader->GetCurrentMediaType(MF_SOURCE_READER_FIRST_VIDEO_STREAM, current.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  FillVideoFmt(current.Get(), currentFormat);
  WriteLogW(2, kMfTag, L"Final format: %ls, resolution=%dx%d, fr=%d/%d\n", currentFormat.name.c_str(),
            static_cast<int>(currentFormat.width), static_cast<int>(currentFormat.height),
            static_cast<int>(currentFormat.frameRateNum), static_cast<int>(currentFormat.frameRateDen));
  format = currentFormat;
  return S_OK;
}

HRESULT MFVidCapture::GetDefaultStride(int* stride) {
  if (!stride) return E_POINTER;
  IMFMediaType* type = currentFormat.mediaType.Get();
  if (!type) return E_FAIL;
  UINT32 value = 0;
  // The attribute is stored unsigned but holds a signed number, negative for bottom-up pictures:
  // 0xFFFFF880 is read as -1920.
  if (SUCCEEDED(type->GetUINT32(MF_MT_DEFAULT_STRIDE, &value))) {
    *stride = static_cast<int>(static_cast<int32_t>(value));
    return S_OK;
  }
  GUID subtype{};
  HRESULT hr = type->GetGUID(MF_MT_SUBTYPE, &subtype);
  UINT64 size = 0;
  if (SUCCEEDED(hr)) hr = type->GetUINT64(MF_MT_FRAME_SIZE, &size);
  LONG computed = 0;
  // Data1 of these subtypes is the FOURCC or D3DFORMAT code this call expects, and the upper half
  // of the size is the width. YUY2 at 640 gives 1280.
  if (SUCCEEDED(hr)) hr = MFGetStrideForBitmapInfoHeader(subtype.Data1, static_cast<DWORD>(size >> 32), &computed);
  // Kept on the type, so the next call returns from the first branch. A failure to store it fails
  // this call too.
  if (SUCCEEDED(hr)) hr = type->SetUINT32(MF_MT_DEFAULT_STRIDE, static_cast<UINT32>(computed));
  if (FAILED(hr)) return hr;
  *stride = static_cast<int>(computed);
  return S_OK;
}

// Hands out the same media source the reader was built on; there is none before Open or after
// Close.
HRESULT MFVidCapture::GetSourceObject(compat::ComPtr<IUnknown>& source) {
  if (!mediaSource) return E_FAIL;
  source = compat::ComPtr<IUnknown>(mediaSource.Get());
  return S_OK;
}

}  // namespace WinNMedia
