#pragma once
// The process-state guards the controller's file and environment tests use.

#include "tests/support/scoped_state.h"

namespace ov::controller::testing {

using testsupport::read_text;
using testsupport::ScopedEnv;
using testsupport::ScratchDir;
using testsupport::write_text;

}  // namespace ov::controller::testing
