/*
 * Checks the pieces of DirectShow capture that can be tried without building a graph. Static
 * helpers of DShowVidCapture get hand-made paths and media types, and skipped capabilities are
 * told apart by counting log lines. The grabber filter is driven by hand as a capture pin would
 * drive it: a pin double connects with a media type, samples go into IMemInputPin::Receive, and a
 * recording callback gets them together with that type.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "compat/src/DShowGraph.h"
#include "compat/src/MediaSamples.h"
#include "winnmedia/src/DShowVidCapture.h"
#include "winnmedia/src/GrabberFilter.h"
#include "winnmedia/tests/CaptureTestSupport.h"

using WinNMedia::DShowVidCapture;
using WinNMedia::VideoFmt;
using WinNMedia::VideoFmtGroups;

namespace {

// A media type whose format block is exactly `blockBytes` long (so that a
// read past it is caught under ASan), filled from a VIDEOINFOHEADER2 laid
// out as `formatType` asks.
CMediaType videoType(const GUID& subtype, const GUID& formatType, LONG width, LONG height, REFERENCE_TIME interval,
                     size_t blockBytes) {
  AM_MEDIA_TYPE raw{};
  raw.majortype = MEDIATYPE_Video;
  raw.subtype = subtype;
  raw.formattype = formatType;
  // The buffer holds at least a whole VIDEOINFOHEADER2, so the memcpy below fits even when
  // blockBytes is 0 or one byte short of a header; the shortening comes later, through cbFormat.
  std::vector<BYTE> block(blockBytes > sizeof(VIDEOINFOHEADER2) ? blockBytes : sizeof(VIDEOINFOHEADER2));
  if (formatType == FORMAT_VideoInfo2) {
    VIDEOINFOHEADER2 header{};
    header.AvgTimePerFrame = interval;
    header.bmiHeader.biWidth = width;
    header.bmiHeader.biHeight = height;
    header.bmiHeader.biBitCount = 16;
    memcpy(block.data(), &header, sizeof(header));
  } else {
    // Other format types get this layout too, so the foreign row carries a believable 640x480
    // header and can be turned down for its format type alone.
    VIDEOINFOHEADER header{};
    header.AvgTimePerFrame = interval;
    header.bmiHeader.biWidth = width;
    header.bmiHeader.biHeight = height;
    header.bmiHeader.biBitCount = 16;
    memcpy(block.data(), &header, sizeof(header));
  }
  raw.cbFormat = static_cast<ULONG>(blockBytes);
  raw.pbFormat = block.data();
  return CMediaType(raw);  // copies exactly cbFormat bytes
}

using PathMatchTest = capturetest::CaptureTest;

// The prefix is the text before "#{". In the second row both sides cut down to the same
// "usb#vid_1234&pid_0001#a" path, so neither the differing class nor the "\global" tail matters.
// With the marker on one side only, as in "softcam-path" against "softcam-path#{x}", there is no
// shared prefix to compare.
TEST_F(PathMatchTest, MatchesEqualPathsOrTheSharedPrefixBeforeTheInterfaceClass) {
  const std::wstring card = L"\\\\?\\pci#ven_1cd7&dev_0010#zanlor_7#{65e8773d-8f56-11d0-a3b9-00a0c9223196}";
  struct Row {
    std::wstring path, devicePath;
    bool match;
  } rows[] = {
      // A card's "\global" DirectShow path found from its Media Foundation link.
      {card + L"\\global", card, true},
      {L"\\\\?\\usb#vid_1234&pid_0001#a#{x}\\global", L"\\\\?\\usb#vid_1234&pid_0001#a#{y}", true},
      // The prefix is compared case-sensitively.
      {L"\\\\?\\USB#vid_1234&pid_0001#a#{x}", L"\\\\?\\usb#vid_1234&pid_0001#a#{y}", false},
      // Equal ignoring case matches, with or without "#{".
      {L"\\\\?\\USB#VID_1234#{X}", L"\\\\?\\usb#vid_1234#{x}", true},
      {L"SoftCam-Path", L"softcam-path", true},
      // Without "#{" only equality ignoring case matches.
      {L"softcam-path#1", L"softcam-path#2", false},
      {L"softcam-path", L"softcam-path#{x}", false},
      // An empty prefix matches nothing.
      {L"#{a}", L"#{b}", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(DShowVidCapture::PathsMatch(row.path, row.devicePath), row.match)
        << WinNMedia::WideToUtf8(row.path) << " vs " << WinNMedia::WideToUtf8(row.devicePath);
  }
}

using CapabilityTest = capturetest::CaptureTest;

TEST_F(CapabilityTest, GroupsCapabilitiesBySubtypeAndReadsOnlyVideoHeaders) {
  // Both sizes serve as limits: v1 - 1 is one byte short for FORMAT_VideoInfo, and v1 bytes are
  // too few for FORMAT_VideoInfo2, whose header is longer.
  const size_t v1 = sizeof(VIDEOINFOHEADER);
  const size_t v2 = sizeof(VIDEOINFOHEADER2);
  // {A2E7A17D-3B0A-4B95-9E5A-2C0F6C1F3E01}: a format type we do not read.
  const GUID foreign = {0xA2E7A17D, 0x3B0A, 0x4B95, {0x9E, 0x5A, 0x2C, 0x0F, 0x6C, 0x1F, 0x3E, 0x01}};
  // height goes into the media type with its sign, while height_ is the unsigned height expected
  // back. The expected rate is 10000000 over the interval in 100 ns units, so 333333 gives about
  // 30 fps and 400000 gives 25; an interval of 0 is listed as 1/1.
  struct Row {
    const char* what;
    GUID subtype;
    GUID formatType;
    LONG width, height;
    REFERENCE_TIME interval;
    size_t block;
    bool listed;
    WinNMedia::VideoFmtGroup group;
    const wchar_t* name;
    uint32_t height_, rateNum, rateDen;
  } rows[] = {
      {"YUY2", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 640, 480, 333333, v1, true, WinNMedia::kVideoFmtGroupYUY2,
       L"MEDIASUBTYPE_YUY2", 480, 10000000, 333333},
      {"YUYV", MEDIASUBTYPE_YUYV, FORMAT_VideoInfo, 320, 240, 666666, v1, true, WinNMedia::kVideoFmtGroupYUY2,
       L"MEDIASUBTYPE_YUYV", 240, 10000000, 666666},
      {"IYUV", MEDIASUBTYPE_IYUV, FORMAT_VideoInfo, 640, 480, 333333, v1, true, WinNMedia::kVideoFmtGroupI420,
       L"MEDIASUBTYPE_IYUV", 480, 10000000, 333333},
      {"I420", MEDIASUBTYPE_I420, FORMAT_VideoInfo, 640, 480, 333333, v1, true, WinNMedia::kVideoFmtGroupI420,
       L"MEDIASUBTYPE_I420", 480, 10000000, 333333},
      {"YV12", MEDIASUBTYPE_YV12, FORMAT_VideoInfo, 640, 480, 333333, v1, true, WinNMedia::kVideoFmtGroupI420,
       L"MEDIASUBTYPE_YV12", 480, 10000000, 333333},
      {"NV12", MEDIASUBTYPE_NV12, FORMAT_VideoInfo, 1280, 720, 333333, v1, true, WinNMedia::kVideoFmtGroupNV12,
       L"MEDIASUBTYPE_NV12", 720, 10000000, 333333},
      // Bottom-up RGB lists its height without the sign.
      {"RGB24", MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 640, -480, 333333, v1, true, WinNMedia::kVideoFmtGroupRGB24,
       L"MEDIASUBTYPE_RGB24", 480, 10000000, 333333},
      {"no interval", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 640, 480, 0, v1, true, WinNMedia::kVideoFmtGroupYUY2,
       L"MEDIASUBTYPE_YUY2", 480, 1, 1},
      // Read through its own header.
      {"VIDEOINFOHEADER2", MEDIASUBTYPE_NV12, FORMAT_VideoInfo2, 1920, 1080, 400000, v2, true,
       WinNMedia::kVideoFmtGroupNV12, L"MEDIASUBTYPE_NV12", 1080, 10000000, 400000},
      {"MJPG", MEDIASUBTYPE_MJPG, FORMAT_VideoInfo, 640, 480, 333333, v1, false, {}, nullptr, 0, 0, 0},
      {"RGB32", MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, 640, 480, 333333, v1, false, {}, nullptr, 0, 0, 0},
      {"zero width", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 0, 480, 333333, v1, false, {}, nullptr, 0, 0, 0},
      {"short VIDEOINFOHEADER", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 640, 480, 333333, v1 - 1, false, {}, nullptr, 0,
       0, 0},
      {"VIDEOINFOHEADER2 as long as a VIDEOINFOHEADER", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2, 640, 480, 333333, v1,
       false, {}, nullptr, 0, 0, 0},
      {"foreign block", MEDIASUBTYPE_YUY2, foreign, 640, 480, 333333, v2, false, {}, nullptr, 0, 0, 0},
      {"no block", MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 640, 480, 333333, 0, false, {}, nullptr, 0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const CMediaType type = videoType(row.subtype, row.formatType, row.width, row.height, row.interval, row.block);
    VideoFmtGroups groups;
    EXPECT_EQ(DShowVidCapture::AppendCapability(type, 7, groups), row.listed);
    if (!row.listed) {
      EXPECT_TRUE(groups.empty());
      continue;
    }
    EXPECT_EQ(groups.size(), 1u);
    // Indexing an empty vector could end the whole run, so the size is tested first; reporting the
    // failure and continuing lets the other rows be tried.
    if (groups[row.group].size() != 1u) {
      ADD_FAILURE() << "not listed in its group";
      continue;
    }
    const VideoFmt& f = groups[row.group][0];
    EXPECT_EQ(f.name, row.name);
    EXPECT_TRUE(f.dsSubtype == row.subtype);
    EXPECT_EQ(f.capIndex, 7);
    EXPECT_EQ(f.width, static_cast<uint32_t>(row.width));
    EXPECT_EQ(f.height, row.height_);
    EXPECT_EQ(f.frameRateNum, row.rateNum);
    EXPECT_EQ(f.frameRateDen, row.rateDen);
  }
  // Zero sizes say why; unreadable blocks too.
  EXPECT_EQ(capturetest::countLines("Native VideoFmt: skip invalid resolution, w=0 h=480"), 1u);
  // The four are the short VIDEOINFOHEADER, the VIDEOINFOHEADER2 of v1 bytes, the foreign block
  // and the missing block. MJPG and RGB32 have readable headers and are left out for their
  // subtype, so they add no such line.
  EXPECT_EQ(capturetest::countLines("format block is no video header"), 4u);
}

TEST_F(CapabilityTest, NamesSubtypesFromItsTable) {
  EXPECT_EQ(DShowVidCapture::SubtypeName(MEDIASUBTYPE_ARGB32), L"MEDIASUBTYPE_ARGB32");
  EXPECT_EQ(DShowVidCapture::SubtypeName(MEDIASUBTYPE_H264), L"MEDIASUBTYPE_H264");
  EXPECT_EQ(DShowVidCapture::SubtypeName(MEDIASUBTYPE_UYVY), L"MEDIASUBTYPE_UYVY");
  // A GUID outside the table gets a fixed text; a major type serves here as such a GUID.
  EXPECT_EQ(DShowVidCapture::SubtypeName(MEDIATYPE_Video), L"Other type");
}

// Records what the grabber hands on.
class RecordingGrabberCallbacks final : public WinNMedia::IDShowGrabberCallbacks {
 public:
  // Copies the first byte at once, because the test reuses one sample buffer. A null pointer or
  // type is recorded as zero, so both vectors grow by one per call and stay in step.
  HRESULT OnSample(IMediaSample* sample, AM_MEDIA_TYPE* type) override {
    BYTE* bytes = nullptr;
    sample->GetPointer(&bytes);
    firstBytes.push_back(bytes ? bytes[0] : 0);
    types.push_back(type ? type->subtype : GUID{});
    return E_FAIL;  // the grabber ignores it
  }
  std::vector<BYTE> firstBytes;
  std::vector<GUID> types;
};

// Stands for the capture pin the grabber is connected to.
class OutputPinDouble final : public compat::ComObject<IPin> {
 public:
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return compat::queryInterfaceOf(static_cast<IPin*>(this), iid, object, {IID_IPin});
  }
  HRESULT Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
  HRESULT Disconnect() override { return S_FALSE; }
  HRESULT ConnectedTo(IPin** pin) override {
    *pin = nullptr;
    return VFW_E_NOT_CONNECTED;
  }
  HRESULT QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT QueryDirection(PIN_DIRECTION* direction) override {
    *direction = PINDIR_OUTPUT;
    return S_OK;
  }
};

using GrabberFilterTest = capturetest::CaptureTest;

TEST_F(GrabberFilterTest, HandsEverySampleOnWithTheConnectionType) {
  // Compared again after the inner block, when the smart pointers in it are gone, so a missed
  // Release shows as a difference.
  const long live = compat::liveComObjects();
  {
    // Declared before the grabber and so destroyed after it: the filter is given a plain pointer
    // to these callbacks.
    RecordingGrabberCallbacks callbacks;
    HRESULT hr = E_FAIL;
    compat::ComPtr<WinNMedia::GrabberFilter> grabber;
    grabber.Attach(new WinNMedia::GrabberFilter(L"Video Input Grabber", nullptr, &hr, &callbacks));
    ASSERT_EQ(hr, S_OK);
    EXPECT_TRUE(grabber->classId() == WinNMedia::CLSID_VideoInputGrabber);
    EXPECT_EQ(grabber->GetPin(1), nullptr);
    EXPECT_EQ(grabber->SetMediaType(nullptr), E_POINTER);

    // GetPin lends the pin without a reference, so it is not released here, unlike the filter from
    // QueryPinInfo and the pin from Next below.
    IPin* in = grabber->GetPin(0);
    ASSERT_NE(in, nullptr);
    PIN_DIRECTION direction = PINDIR_OUTPUT;
    EXPECT_EQ(in->QueryDirection(&direction), S_OK);
    EXPECT_EQ(direction, PINDIR_INPUT);
    PIN_INFO info{};
    ASSERT_EQ(in->QueryPinInfo(&info), S_OK);
    EXPECT_EQ(info.pFilter, static_cast<IBaseFilter*>(grabber.Get()));
    info.pFilter->Release();
    compat::ComPtr<IEnumPins> pins;
    ASSERT_EQ(grabber->EnumPins(pins.ReleaseAndGetAddressOf()), S_OK);
    IPin* listed[2] = {};
    ULONG fetched = 0;
    // Two pins are asked for and one exists, which the enumerator reports as S_FALSE with a count
    // of 1.
    EXPECT_EQ(pins->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(listed[0], in);
    listed[0]->Release();

    compat::ComPtr<IMemInputPin> input;
    ASSERT_EQ(compat::ComPtr<IPin>(in).As(IID_IMemInputPin, &input), S_OK);
    compat::ComPtr<IMediaSample> sample;
    ASSERT_EQ(compat::createMemoryMediaSample(16, sample.ReleaseAndGetAddressOf()), S_OK);
    BYTE* bytes = nullptr;
    sample->GetPointer(&bytes);
    EXPECT_EQ(input->Receive(sample.Get()), VFW_E_NOT_CONNECTED);

    // Any type is accepted; it becomes the connection type.
    compat::ComPtr<IPin> out;
    out.Attach(new OutputPinDouble);
    const CMediaType type = videoType(MEDIASUBTYPE_NV12, FORMAT_VideoInfo, 64, 48, 333333, sizeof(VIDEOINFOHEADER));
    ASSERT_EQ(in->ReceiveConnection(out.Get(), &type), S_OK);
    EXPECT_EQ(in->ReceiveConnection(out.Get(), &type), VFW_E_ALREADY_CONNECTED);
    compat::ComPtr<IPin> peer;
    ASSERT_EQ(in->ConnectedTo(peer.ReleaseAndGetAddressOf()), S_OK);
    EXPECT_EQ(peer.Get(), out.Get());

    // One buffer is rewritten for each delivery, so 1, 2, 3 can be recorded only if the callback
    // runs inside Receive, before the next byte is written. S_OK also shows that the callback's
    // E_FAIL does not reach the sender.
    for (BYTE b = 1; b <= 3; ++b) {
      bytes[0] = b;
      EXPECT_EQ(input->Receive(sample.Get()), S_OK);
    }
    EXPECT_EQ(callbacks.firstBytes, (std::vector<BYTE>{1, 2, 3}));
    ASSERT_EQ(callbacks.types.size(), 3u);
    EXPECT_TRUE(callbacks.types[2] == MEDIASUBTYPE_NV12);

    EXPECT_EQ(in->Disconnect(), S_OK);
    // A second Disconnect finds no peer and says so with S_FALSE; samples are then refused as they
    // were before the connection.
    EXPECT_EQ(in->Disconnect(), S_FALSE);
    EXPECT_EQ(input->Receive(sample.Get()), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(callbacks.firstBytes.size(), 3u);
  }
  EXPECT_EQ(compat::liveComObjects(), live);
}

TEST_F(GrabberFilterTest, MediaTypeCopiesOwnTheirFormatBlock) {
  CMediaType a = videoType(MEDIASUBTYPE_YUY2, FORMAT_VideoInfo, 640, 480, 333333, sizeof(VIDEOINFOHEADER));
  CMediaType b;
  // Assignment must allocate a second block, since with a shared pointer both destructors would
  // free the same memory.
  b = a;
  ASSERT_NE(b.pbFormat, nullptr);
  EXPECT_NE(b.pbFormat, a.pbFormat);
  // FreeMediaType releases this block and clears the pointer, so the destructor has nothing left
  // to free. Reading 640 from the copy afterwards shows that it does not lean on the original.
  FreeMediaType(a);
  WinNMedia::VideoHeaderInfo header;
  ASSERT_TRUE(DShowVidCapture::ReadVideoHeader(b, &header));
  EXPECT_EQ(header.width, 640);
  // CreateMediaType allocates the structure as well as a copy of the block, so it is paired with
  // DeleteMediaType; FreeMediaType would leave the structure behind.
  AM_MEDIA_TYPE* heap = CreateMediaType(&b);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(heap->cbFormat, b.cbFormat);
  DeleteMediaType(heap);
}

}  // namespace
