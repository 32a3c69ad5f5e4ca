#pragma once

// A media key as the conference server's answer carries it: 32 bytes in
// base64, enough for every cipher (AES-256 included), so every chain that
// signalling describes with it opens.

#include <cstdint>
#include <string>

#include "gandar/source/ProcChainParams.h"

namespace KZSERVICE {
namespace mediakeytest {

inline const char* keyText() { return "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="; }

inline void giveKey(Gandar::ProcChainParams* params) {
  params->srtpParams.key = keyText();
  params->srtpParams.keyLen = static_cast<int32_t>(params->srtpParams.key.size());
}

// A record of the given kind that carries nothing but the key.
template <class T = Gandar::ProcChainParams>
struct Keyed : T {
  Keyed() { giveKey(this); }
};

template <class T>
const T& keyed(T& params) {
  giveKey(&params);
  return params;
}

}  // namespace mediakeytest
}  // namespace KZSERVICE
