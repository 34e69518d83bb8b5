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

/// Codes every road that sets a long-lived code refuses: empty, short, long, or holding a
/// character outside the access-code alphabet.
inline constexpr std::string_view kWeakCodes[] = {
    "", "1", "1234", "abc", "Ab3dEf7gHj9", "Ab3dEf7gHj9kk", "Ab3dEf7gHj90", "Ab3dEf7gHjIk"};
/// What they are refused with.
inline constexpr std::string_view kInvalidCodeText = "访问码非法（需 12 位，字符集不含 0/O/1/I/l）";

/// The long-term digest the host keeps for access code `code`.
inline Bytes32 digest_of_code(std::string_view code) {
  return crypto::sha256(crypto::sha256(code));
}

}  // namespace ov::host::testing
