// Digest and cipher cost per media packet (64 and 1200 bytes).
//
// Yardstick: `openssl speed -seconds 1 -bytes N -evp <alg>` (and
// `-hmac sha256`) on this machine (AMD EPYC, OpenSSL 3.0.19), turned into ns
// per packet:
//
//   algorithm      64 B     1200 B
//   sha1          163 ns    822 ns
//   sm3           462 ns   3735 ns
//   sha256        160 ns    864 ns
//   hmac(sha256)  247 ns    957 ns
//   aes-128-ctr    21 ns    150 ns
//   aes-256-ctr    25 ns    200 ns
//   sm4-ctr       544 ns  10480 ns
//   aes-128-cbc    54 ns    947 ns   (encryption)
//
// openssl speed streams through one context keyed once. Our counter-mode
// calls XOR with a per-thread cached keystream of the key (the counter
// restarts at zero on every call), so they beat the cipher itself until a
// thread churns through more keys than it caches (BM_Aes128CtrKeyChurn);
// CBC keeps its context chained and corrects the first block instead of
// re-initialising for each IV. The machine was shared with parallel builds
// (load 15-25), so figures vary by some 20%.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kzplat/src/CryptoUtil.h"

namespace {

using KZPLAT::CryptoUtil;

const uint8_t kCryptoBenchKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                                     0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                                     0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kCryptoBenchIv[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                                    0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};

std::vector<uint8_t> cryptoBenchPacket(int64_t size) {
  std::vector<uint8_t> packet(static_cast<size_t>(size));
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 7 + 3);
  return packet;
}

template <uint32_t (*Hash)(const void*, int32_t)>
void BM_Hash32(benchmark::State& state) {
  const std::vector<uint8_t> packet = cryptoBenchPacket(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Hash(packet.data(), static_cast<int32_t>(packet.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Hash32, CryptoUtil::sha1Hash32)->Arg(64)->Arg(1200);
BENCHMARK_TEMPLATE(BM_Hash32, CryptoUtil::sm3Hash32)->Arg(64)->Arg(1200);

void BM_IncrementalSha1(benchmark::State& state) {
  const std::vector<uint8_t> packet = cryptoBenchPacket(state.range(0));
  KZPLAT::IncrementalSha1 hasher;
  for (auto _ : state) {
    hasher.update(packet.data(), static_cast<int32_t>(packet.size()));
    benchmark::DoNotOptimize(hasher.finish());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_IncrementalSha1)->Arg(64)->Arg(1200);

void BM_Sha256(benchmark::State& state) {
  const std::vector<uint8_t> packet = cryptoBenchPacket(state.range(0));
  uint8_t digest[CryptoUtil::kSha256Length];
  for (auto _ : state) {
    CryptoUtil::sha256(packet.data(), static_cast<int32_t>(packet.size()), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(1200);

void BM_HmacSha256(benchmark::State& state) {
  const std::vector<uint8_t> packet = cryptoBenchPacket(state.range(0));
  uint8_t mac[CryptoUtil::kSha256Length];
  for (auto _ : state) {
    CryptoUtil::hmacSha256(kCryptoBenchKey, 16, packet.data(), static_cast<int32_t>(packet.size()), mac);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(64)->Arg(1200);

using CryptoBenchCtr = bool (*)(const void*, int32_t, const void*, int32_t, void*, int32_t&);

// In place, as the media path enciphers payloads.
template <CryptoBenchCtr Cipher, int32_t KeyLength>
void BM_Ctr(benchmark::State& state) {
  std::vector<uint8_t> packet = cryptoBenchPacket(state.range(0));
  const int32_t length = static_cast<int32_t>(packet.size());
  for (auto _ : state) {
    int32_t outLength = length;
    benchmark::DoNotOptimize(Cipher(kCryptoBenchKey, KeyLength, packet.data(), length, packet.data(), outLength));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Ctr, CryptoUtil::aes128CtrEncrypt, 16)->Arg(64)->Arg(1200);
BENCHMARK_TEMPLATE(BM_Ctr, CryptoUtil::aes256CtrEncrypt, 32)->Arg(64)->Arg(1200);
BENCHMARK_TEMPLATE(BM_Ctr, CryptoUtil::sms4CtrEncrypt, 16)->Arg(64)->Arg(1200);

// Worst case for the per-thread keystream cache: more interleaved keys on
// one thread than it keeps, so every call regenerates its keystream.
void BM_Aes128CtrKeyChurn(benchmark::State& state) {
  std::vector<uint8_t> packet = cryptoBenchPacket(state.range(0));
  const int32_t length = static_cast<int32_t>(packet.size());
  uint8_t keys[8][16];
  for (int k = 0; k < 8; ++k) {
    for (int i = 0; i < 16; ++i) keys[k][i] = static_cast<uint8_t>(kCryptoBenchKey[i] + k);
  }
  int next = 0;
  for (auto _ : state) {
    int32_t outLength = length;
    benchmark::DoNotOptimize(
        CryptoUtil::aes128CtrEncrypt(keys[next], 16, packet.data(), length, packet.data(), outLength));
    benchmark::ClobberMemory();
    next = (next + 1) % 8;
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Aes128CtrKeyChurn)->Arg(64)->Arg(1200);

template <bool Encrypt>
void BM_Aes128Cbc(benchmark::State& state) {
  std::vector<uint8_t> packet = cryptoBenchPacket(state.range(0));
  const int32_t length = static_cast<int32_t>(packet.size());
  for (auto _ : state) {
    int32_t outLength = length;
    benchmark::DoNotOptimize(Encrypt ? CryptoUtil::aes128CbcEncrypt(kCryptoBenchKey, kCryptoBenchIv, 16, packet.data(),
                                                                    length, packet.data(), outLength)
                                     : CryptoUtil::aes128CbcDecrypt(kCryptoBenchKey, kCryptoBenchIv, 16, packet.data(),
                                                                    length, packet.data(), outLength));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Aes128Cbc, true)->Arg(64)->Arg(1200);
BENCHMARK_TEMPLATE(BM_Aes128Cbc, false)->Arg(64)->Arg(1200);

}  // namespace
