/*
 * Brings testsupport's ScopedCwd, ScopedEnv and ScratchDir (as TempDir) into the identity tests'
 * namespace, with read_file and write_file forwarding to testsupport's text helpers.
 */
#pragma once
// The process-state guards the identity tests use.

#include "tests/support/scoped_state.h"

namespace ov::identity::testing {

using testsupport::ScopedCwd;
using testsupport::ScopedEnv;
using TempDir = testsupport::ScratchDir;

inline std::string read_file(const std::filesystem::path& path) {
  return testsupport::read_text(path);
}
inline void write_file(const std::filesystem::path& path, std::string_view text) {
  testsupport::write_text(path, text);
}

}  // namespace ov::identity::testing
