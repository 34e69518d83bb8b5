#pragma once
// X25519 public keys of low order, as a hostile peer sends them to make the shared secret
// all zeros whatever the other end's secret: 0, 1 and a point of order 8.

#include <array>

#include "base/bytes.h"

namespace ov::testsupport {

struct LowOrderKey {
  const char* name;
  Bytes32 key;
};

inline std::array<LowOrderKey, 3> low_order_keys() {
  Bytes32 one{};
  one[0] = 1;
  const Bytes32 order_eight = {0xe0, 0xeb, 0x7a, 0x7c, 0x3b, 0x41, 0xb8, 0xae, 0x16, 0x56, 0xe3,
                               0xfa, 0xf1, 0x9f, 0xc4, 0x6a, 0xda, 0x09, 0x8d, 0xeb, 0x9c, 0x32,
                               0xb1, 0xfd, 0x86, 0x62, 0x05, 0x16, 0x5f, 0x49, 0xb8, 0x00};
  return {{{"zero", Bytes32{}}, {"one", one}, {"order 8", order_eight}}};
}

}  // namespace ov::testsupport
