#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include "tests/support/scoped_state.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace ov::platform {
namespace {

using testsupport::ScopedEnv;

TEST(KnownFoldersTest, ReadsTheVariableExactly) {
  struct Row {
    const char* name;
    const char* value;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"ProgramData", "/srv/data", "/srv/data"},
      {"ProgramData", "relative/dir", "relative/dir"},
      {"ProgramData", " /with blanks ", " /with blanks "},
      {"APPDATA", "/home/u/.config", "/home/u/.config"},
      {"LOCALAPPDATA", "/home/u/.local/share", "/home/u/.local/share"},
      {"PUBLIC", "/srv/public", "/srv/public"},
      {"USERPROFILE", "/home/u", "/home/u"},
      {"PUBLIC", "", std::nullopt},
      {"PUBLIC", nullptr, std::nullopt},
  };
  for (const auto& row : rows) {
    ScopedEnv env(row.name, row.value);
    auto folder = known_folder(row.name);
    if (row.expected) {
      ASSERT_TRUE(folder) << row.name << "=" << row.value;
      EXPECT_EQ(folder->string(), *row.expected) << row.name;
    } else {
      EXPECT_FALSE(folder) << row.name << (row.value ? " empty" : " unset");
    }
  }
}

TEST(KnownFoldersTest, VariableNamesAreCaseSensitive) {
  ScopedEnv exact("ProgramData", nullptr);
  ScopedEnv other("PROGRAMDATA", "/wrong");
  EXPECT_FALSE(known_folder("ProgramData"));
}

TEST(KnownFoldersTest, HomeComesFromHomeThenThePasswordEntry) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(home_folder(), "/home/someone");
  }
  ScopedEnv home("HOME", nullptr);
  const auto fallback = home_folder();
  EXPECT_TRUE(fallback.is_absolute()) << fallback;
}

}  // namespace
}  // namespace ov::platform
