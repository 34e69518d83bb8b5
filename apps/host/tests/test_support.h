#pragma once
// Shared helpers of the host tests: the process-state guards, and waiting for a condition
// with a deadline.

#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "crypto/hash.h"
#include "tests/support/eventually.h"
#include "tests/support/scoped_state.h"

namespace ov::host::testing {

using testsupport::ScopedEnv;
using TempDir = testsupport::ScratchDir;
using testsupport::eventually;

/// 32 bytes of `value`.
inline Bytes32 filled(std::uint8_t value) {
  Bytes32 out;
  out.fill(value);
  return out;
}

/// The long-term digest the host keeps for access code `code`.
inline Bytes32 digest_of_code(std::string_view code) {
  return crypto::sha256(crypto::sha256(code));
}

}  // namespace ov::host::testing
