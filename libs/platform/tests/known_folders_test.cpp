/*
 * Checks how known_folder resolves each KnownFolder from a FolderSource, which pairs a lookup
 * function with a uid so the tests can fake both the environment and the user. A folder's own
 * variable, named by variable_name, wins exactly as set. When it is empty or unset, the result
 * depends on whether uid is 0 and on HOME, the XDG variables and OV_MACHINE_STATE_ROOT, and
 * relative values of those are ignored. The last two tests read the real process environment
 * through ScopedEnv.
 */
#include "platform/known_folders.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

/// A source with exactly `variables` set (empty ones count as unset, as in the process).
FolderSource source_of(std::map<std::string, std::string, std::less<>> variables, uid_t uid) {
  // The map is moved into the lambda so the source owns its variables after source_of returns. The
  // std::less<> comparator lets find take the string_view name without building a string.
  return {[variables = std::move(variables)](std::string_view name) -> std::optional<std::string> {
            const auto found = variables.find(name);
            if (found == variables.end() || found->second.empty()) return std::nullopt;
            return found->second;
          },
          uid};
}

TEST(KnownFoldersTest, ASetVariableWinsExactlyAsSet) {
  struct Row {
    KnownFolder folder;
    std::string value;
  };
  const Row rows[] = {
      {KnownFolder::ProgramData, "/srv/data"},      {KnownFolder::ProgramData, "relative/dir"},
      {KnownFolder::ProgramData, " /with blanks "}, {KnownFolder::AppData, "/home/u/.config"},
      {KnownFolder::LocalAppData, "/home/u/local"}, {KnownFolder::Public, "/srv/public"},
      {KnownFolder::UserProfile, "/home/u"},
  };
  for (const auto& row : rows) {
    // Both root and an ordinary uid are tried, showing that a set variable overrides every
    // uid-dependent rule.
    for (const uid_t uid : {0u, 1000u}) {
      // HOME, XDG_DATA_HOME and the machine root are set as well, to show that they lose to the
      // folder's own variable.
      const auto source = source_of({{std::string(variable_name(row.folder)), row.value},
                                     {"HOME", "/home/other"},
                                     {"XDG_DATA_HOME", "/xdg/data"},
                                     {"OV_MACHINE_STATE_ROOT", "/machine"}},
                                    uid);
      // Relative and blank-padded values come back unchanged here, unlike the fallback variables,
      // which are ignored when relative.
      EXPECT_EQ(known_folder(row.folder, source), fs::path(row.value))
          << variable_name(row.folder) << " uid " << uid;
    }
  }
}

// Unset, the folders are the same wherever the process starts: never the working folder.
TEST(KnownFoldersTest, AnUnsetVariableGivesItsLinuxPlace) {
  struct Row {
    KnownFolder folder;
    uid_t uid;
    std::map<std::string, std::string, std::less<>> variables;
    fs::path expected;
  };
  const std::map<std::string, std::string, std::less<>> home_only = {{"HOME", "/home/u"}};
  const std::map<std::string, std::string, std::less<>> xdg = {{"HOME", "/home/u"},
                                                               {"XDG_DATA_HOME", "/xdg/data"},
                                                               {"XDG_CONFIG_HOME", "/xdg/config"},
                                                               {"XDG_STATE_HOME", "/xdg/state"}};
  const std::map<std::string, std::string, std::less<>> relative_xdg = {
      {"HOME", "/home/u"},
      {"XDG_DATA_HOME", "data"},
      {"XDG_CONFIG_HOME", "./config"},
      {"XDG_STATE_HOME", "state"}};
  // For ProgramData, root ignores HOME and XDG and gets /var/lib unless OV_MACHINE_STATE_ROOT is
  // absolute. Uid 1000 takes XDG_DATA_HOME when it is absolute, else HOME plus .local/share. A
  // relative HOME for root gives /root.
  const Row rows[] = {
      {KnownFolder::ProgramData, 0, home_only, "/var/lib"},
      {KnownFolder::ProgramData, 0, xdg, "/var/lib"},
      {KnownFolder::ProgramData, 0, {{"OV_MACHINE_STATE_ROOT", "/t/machine"}}, "/t/machine"},
      {KnownFolder::ProgramData, 0, {{"OV_MACHINE_STATE_ROOT", "rel"}}, "/var/lib"},
      {KnownFolder::ProgramData, 1000, home_only, "/home/u/.local/share"},
      {KnownFolder::ProgramData, 1000, xdg, "/xdg/data"},
      {KnownFolder::ProgramData, 1000, relative_xdg, "/home/u/.local/share"},
      {KnownFolder::AppData, 0, home_only, "/home/u/.config"},
      {KnownFolder::AppData, 1000, xdg, "/xdg/config"},
      {KnownFolder::AppData, 1000, relative_xdg, "/home/u/.config"},
      {KnownFolder::LocalAppData, 0, home_only, "/home/u/.local/state"},
      {KnownFolder::LocalAppData, 1000, xdg, "/xdg/state"},
      {KnownFolder::LocalAppData, 1000, relative_xdg, "/home/u/.local/state"},
      {KnownFolder::Public, 1000, xdg, "/home/u"},
      {KnownFolder::UserProfile, 1000, xdg, "/home/u"},
      {KnownFolder::UserProfile, 0, {{"HOME", "relative"}}, "/root"},
  };
  for (const auto& row : rows) {
    auto variables = row.variables;
    // Forcing the folder's own variable to an empty value proves that empty falls through to these
    // defaults instead of giving an empty path.
    variables[std::string(variable_name(row.folder))] = "";  // set but empty: as unset
    EXPECT_EQ(known_folder(row.folder, source_of(variables, row.uid)), row.expected)
        << variable_name(row.folder) << " uid " << row.uid;
  }
}

TEST(KnownFoldersTest, TheProcessSourceReadsItsEnvironmentByExactName) {
  // Lookup is case-sensitive, so PROGRAMDATA must not be taken for ProgramData, and the result
  // falls to the uid-dependent default.
  ScopedEnv exact("ProgramData", nullptr);
  ScopedEnv other("PROGRAMDATA", "/wrong");
  ScopedEnv machine("OV_MACHINE_STATE_ROOT", "/t/machine");
  ScopedEnv data("XDG_DATA_HOME", "/t/data");
  EXPECT_EQ(known_folder(KnownFolder::ProgramData),
            ::getuid() == 0 ? fs::path("/t/machine") : fs::path("/t/data"));
  ScopedEnv set("ProgramData", "/t/pd");
  EXPECT_EQ(known_folder(KnownFolder::ProgramData), fs::path("/t/pd"));
}

TEST(KnownFoldersTest, HomeComesFromHomeThenThePasswordEntry) {
  {
    ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(home_folder(), "/home/someone");
  }
  // With HOME unset, only an absolute result is checked, since the password entry differs per
  // machine.
  ScopedEnv home("HOME", nullptr);
  const auto fallback = home_folder();
  EXPECT_TRUE(fallback.is_absolute()) << fallback;
}

}  // namespace
}  // namespace ov::platform
