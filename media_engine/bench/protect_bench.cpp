// Protecting and unprotecting one 1200-byte video packet (whole payload in
// counter mode plus the 4-byte tag) per cipher mode, beside libsrtp2's
// AES-CM-128 with HMAC-SHA1-80 on the same packet in the same binary. Each
// iteration copies the packet into its buffer first, on both sides.
//
// For scale, `openssl speed -evp <alg> -bytes 1200 -seconds 1` on the
// machine these were written on (AMD EPYC, OpenSSL 3.0), in 1000s of bytes
// per second:
//   AES-128-CTR 8192238   AES-256-CTR 6505839   SM4-CTR 116544
//   sha1        1491270   sm3          346184
// so a 1200-byte packet costs about 0.15 us (AES-128), 0.18 us (AES-256) or
// 10.3 us (SM4) of cipher and 0.8 us (SHA-1) or 3.5 us (SM3) of digest.
#include <benchmark/benchmark.h>
#ifdef VESK_BENCH_SRTP
#include <srtp2/srtp.h>
#endif

#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/Sample.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/PktParser.h"

namespace {

using KZNW::EncryptionUtil;

constexpr uint32_t kPacketLength = 1200;
constexpr uint16_t kExtensionWords = 3;

std::vector<uint8_t> benchBytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 13 * i);
  return b;
}

// A kind-1 video packet of kPacketLength bytes.
std::vector<uint8_t> benchVideoPacket() {
  auto sample = std::make_shared<KZPLAT::Sample>(kPacketLength, 0, 0);
  KZNW::PktParser::initRtpHeader(sample, true, kExtensionWords, 0);
  KZNW::PktParser::setPayloadType(sample, 98);
  KZNW::PktParser::setSequenceNumber(sample, 1);
  KZNW::PktParser::setTimestamp(sample, 90000);
  KZNW::PktParser::setSsrc(sample, 0x1234);
  const uint32_t header = sample->getUsedSize();
  const std::vector<uint8_t> payload = benchBytes(kPacketLength - header, 7);
  sample->writeData(payload.data(), static_cast<uint32_t>(payload.size()));
  return std::vector<uint8_t>(sample->getData(), sample->getData() + sample->getUsedSize());
}

void benchSetUp(EncryptionUtil& util, int32_t mode) {
  util.setKeys(benchBytes(32, 1), benchBytes(20, 2));
  util.setCipherMode(mode);
}

const char* benchModeName(int32_t mode) {
  switch (mode) {
    case EncryptionUtil::kAes128Ctr: return "AES-128-CTR + SHA-1 tag";
    case EncryptionUtil::kAes256Ctr: return "AES-256-CTR + SHA-1 tag";
    default: return "SM4-CTR + SM3 tag";
  }
}

void BM_EncryptionUtilProtect(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  state.SetLabel(benchModeName(mode));
  EncryptionUtil util;
  benchSetUp(util, mode);
  const std::vector<uint8_t> clear = benchVideoPacket();
  auto sample = std::make_shared<KZPLAT::Sample>(kPacketLength + EncryptionUtil::getReserve(), 0, 0);
  for (auto _ : state) {
    sample->writeData(0, clear.data(), kPacketLength);
    sample->setUsedSize(kPacketLength);
    if (!util.encryptPacket(sample, KZNW::kPayloadVideo, false)) {
      state.SkipWithError("encryptPacket failed");
      break;
    }
    benchmark::DoNotOptimize(sample->getData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketLength);
}

void BM_EncryptionUtilUnprotect(benchmark::State& state) {
  const int32_t mode = static_cast<int32_t>(state.range(0));
  state.SetLabel(benchModeName(mode));
  EncryptionUtil util;
  benchSetUp(util, mode);
  const std::vector<uint8_t> clear = benchVideoPacket();
  auto sample = std::make_shared<KZPLAT::Sample>(kPacketLength + EncryptionUtil::getReserve(), 0, 0);
  sample->writeData(0, clear.data(), kPacketLength);
  util.encryptPacket(sample, KZNW::kPayloadVideo, false);
  const std::vector<uint8_t> sent(sample->getData(), sample->getData() + sample->getUsedSize());
  const uint32_t sentLength = static_cast<uint32_t>(sent.size());
  for (auto _ : state) {
    sample->writeData(0, sent.data(), sentLength);
    sample->setUsedSize(sentLength);
    if (!util.decryptPacket(sample, KZNW::kPayloadVideo)) {
      state.SkipWithError("decryptPacket failed");
      break;
    }
    benchmark::DoNotOptimize(sample->getData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketLength);
}

BENCHMARK(BM_EncryptionUtilProtect)->Arg(EncryptionUtil::kAes128Ctr)->Arg(EncryptionUtil::kAes256Ctr)->Arg(EncryptionUtil::kSm4Ctr);
BENCHMARK(BM_EncryptionUtilUnprotect)->Arg(EncryptionUtil::kAes128Ctr)->Arg(EncryptionUtil::kAes256Ctr)->Arg(EncryptionUtil::kSm4Ctr);

// ---- libsrtp2, AES-CM-128 with HMAC-SHA1-80

// The yardstick is linked only into this benchmark (the build defines
// VESK_BENCH_SRTP with it); without it the run says so.
#ifdef VESK_BENCH_SRTP

srtp_t benchSrtpSession(srtp_ssrc_type_t direction) {
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  if (!initialised) return nullptr;
  static std::vector<uint8_t> masterKey = benchBytes(SRTP_AES_128_KEY_LEN + SRTP_SALT_LEN, 3);
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = direction;
  policy.key = masterKey.data();
  policy.window_size = 1024;
  policy.allow_repeat_tx = 1;
  srtp_t session = nullptr;
  return srtp_create(&session, &policy) == srtp_err_status_ok ? session : nullptr;
}

void BM_SrtpProtect(benchmark::State& state) {
  state.SetLabel("libsrtp2 AES-CM-128 + HMAC-SHA1-80");
  srtp_t session = benchSrtpSession(ssrc_any_outbound);
  if (session == nullptr) {
    state.SkipWithError("srtp_create failed");
    return;
  }
  const std::vector<uint8_t> clear = benchVideoPacket();
  std::vector<uint8_t> buffer(kPacketLength + SRTP_MAX_TRAILER_LEN);
  for (auto _ : state) {
    std::memcpy(buffer.data(), clear.data(), kPacketLength);
    int length = static_cast<int>(kPacketLength);
    if (srtp_protect(session, buffer.data(), &length) != srtp_err_status_ok) {
      state.SkipWithError("srtp_protect failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketLength);
  srtp_dealloc(session);
}

// Arg 1 adds a plain RTP header parse after each unprotect: the yardstick of
// the receive road (receive_road_bench.cpp).
void BM_SrtpUnprotect(benchmark::State& state) {
  const bool parse = state.range(0) != 0;
  state.SetLabel(parse ? "libsrtp2 AES-CM-128 + HMAC-SHA1-80, then header parse" : "libsrtp2 AES-CM-128 + HMAC-SHA1-80");
  // The receiver refuses replays, so each iteration takes a packet with the
  // next sequence number; the receiver starts over after the last one.
  constexpr size_t kPackets = 1024;
  srtp_t sender = benchSrtpSession(ssrc_any_outbound);
  if (sender == nullptr) {
    state.SkipWithError("srtp_create failed");
    return;
  }
  std::vector<uint8_t> clear = benchVideoPacket();
  std::vector<std::vector<uint8_t>> sent(kPackets);
  for (size_t i = 0; i < kPackets; ++i) {
    sent[i].assign(kPacketLength + SRTP_MAX_TRAILER_LEN, 0);
    clear[2] = static_cast<uint8_t>(i >> 8);
    clear[3] = static_cast<uint8_t>(i);
    std::memcpy(sent[i].data(), clear.data(), kPacketLength);
    int length = static_cast<int>(kPacketLength);
    srtp_protect(sender, sent[i].data(), &length);
    sent[i].resize(static_cast<size_t>(length));
  }
  srtp_dealloc(sender);
  srtp_t receiver = benchSrtpSession(ssrc_any_inbound);
  std::vector<uint8_t> buffer(kPacketLength + SRTP_MAX_TRAILER_LEN);
  size_t next = 0;
  for (auto _ : state) {
    if (next == kPackets) {
      state.PauseTiming();
      srtp_dealloc(receiver);
      receiver = benchSrtpSession(ssrc_any_inbound);
      next = 0;
      state.ResumeTiming();
    }
    const std::vector<uint8_t>& packet = sent[next++];
    std::memcpy(buffer.data(), packet.data(), packet.size());
    int length = static_cast<int>(packet.size());
    if (receiver == nullptr || srtp_unprotect(receiver, buffer.data(), &length) != srtp_err_status_ok) {
      state.SkipWithError("srtp_unprotect failed");
      break;
    }
    if (parse) {
      // Version, CSRC count, extension, payload type, sequence, timestamp,
      // SSRC and where the payload starts.
      const uint8_t* h = buffer.data();
      uint32_t header = 12 + 4u * (h[0] & 0x0F);
      if (h[0] & 0x10) header += 4 + 4u * KZNW::readU16BE(h, header + 2);
      const uint32_t fields = (h[1] & 0x7Fu) ^ KZNW::readU16BE(h, 2) ^ KZNW::readU32BE(h, 4) ^ KZNW::readU32BE(h, 8);
      benchmark::DoNotOptimize(fields);
      benchmark::DoNotOptimize(header);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacketLength);
  if (receiver != nullptr) srtp_dealloc(receiver);
}

BENCHMARK(BM_SrtpProtect);
BENCHMARK(BM_SrtpUnprotect)->Arg(0)->Arg(1);
#else
void BM_SrtpMissing(benchmark::State& state) {
  state.SkipWithError("libsrtp2 is not linked into this benchmark");
  for (auto _ : state) {
  }
}
BENCHMARK(BM_SrtpMissing);
#endif

}  // namespace
