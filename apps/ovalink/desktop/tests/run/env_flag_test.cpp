/*
 * Checks which environment values `env_flag` and `portal_mode` treat as on. Each table row is
 * applied through a `ScopedEnv` made for that row alone; a null value leaves the variable unset.
 * `env_flag` is expected to ignore case and surrounding whitespace, including U+3000 and U+00A0.
 * It must accept only "1", "true" and "yes". `portal_mode` must be on when any of three variables
 * passes that rule, or, for `OVALINK_GUI_SMOKE`, when it is merely set.
 */
#include "desktop/app/env_flag.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/scoped_state.h"

namespace ov::desktop {
namespace {

TEST(EnvFlag, TrueOnlyForOneTrueAndYes) {
  struct Row {
    const char* value;  // null: unset
    bool flag;
  };
  // "01" and "TRUE1" fail, so the value is matched as a whole word, not parsed as a number or a
  // prefix; a leading 0xFF byte is not trimmed as space.
  const Row rows[] = {
      {"1", true},    {" 1\t", true},     {"true", true},
      {"TRUE", true}, {"Yes", true},      {"\u3000yes\u00A0", true},
      {"0", false},   {"on", false},      {"01", false},
      {"", false},    {"2", false},       {"TRUE1", false},
      {"y", false},   {"\xFFyes", false}, {nullptr, false},
  };
  for (const auto& row : rows) {
    testsupport::ScopedEnv env("OV_TEST_FLAG", row.value);
    // A null `char*` cannot be streamed, so an unset row prints "(unset)" on failure.
    EXPECT_EQ(env_flag("OV_TEST_FLAG"), row.flag) << (row.value ? row.value : "(unset)");
  }
}

TEST(EnvFlag, PortalModeFromAnyOfItsThreeVariables) {
  struct Row {
    const char* viewer_only;
    const char* auto_connect;
    const char* smoke;
    bool portal;
  };
  // Only the smoke variable counts when set to the empty string; the other two must pass the
  // `env_flag` rule.
  const Row rows[] = {
      {nullptr, nullptr, nullptr, false}, {"1", nullptr, nullptr, true},
      {nullptr, " Yes ", nullptr, true},  {nullptr, nullptr, "", true},
      {"on", nullptr, nullptr, false},    {"2", nullptr, nullptr, false},
      {"TRUE1", nullptr, nullptr, false}, {nullptr, "0", nullptr, false},
  };
  for (const auto& row : rows) {
    testsupport::ScopedEnv a("OVALINK_VIEWER_ONLY", row.viewer_only);
    testsupport::ScopedEnv b("OVALINK_AUTO_CONNECT", row.auto_connect);
    testsupport::ScopedEnv c("OVALINK_GUI_SMOKE", row.smoke);
    EXPECT_EQ(portal_mode(), row.portal)
        << (row.viewer_only ? row.viewer_only : "-") << " "
        << (row.auto_connect ? row.auto_connect : "-") << " " << (row.smoke ? "smoke" : "-");
  }
}

}  // namespace
}  // namespace ov::desktop
