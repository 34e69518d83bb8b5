/*
 * Decodes the update manifest, compares version texts, makes a version safe to use in a file name,
 * and decides whether the running copy is installed or portable. `parse_manifest` rejects repeated
 * top-level keys through a parser callback and accepts only string values for its four known
 * fields. `install_dir_from_registry` combines `running_executable`, the registry's `InstallDir`
 * value and `path_lies_under` on canonical paths.
 */
#include "desktop/update/manifest.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/utf8.h"
#include "platform/install_registry.h"

namespace ov::desktop::update {

namespace fs = std::filesystem;

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
  // nlohmann keeps the last of two equal keys; a manifest that names a key twice is
  // ambiguous, so duplicates at the top level are found while parsing.
  std::set<std::string> seen;
  // Holds the first repeated key; once it is set, the callback stops checking.
  std::string duplicate;
  // Depth 1 is the top-level object, so keys inside nested objects are never compared. Returning
  // true keeps every value.
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key && duplicate.empty()) {
      auto key = parsed.get<std::string>();
      // Example: {"version":"1","version":"2"}: the second insert fails, so `duplicate` becomes
      // "version".
      if (!seen.insert(key).second) duplicate = key;
    }
    return true;
  };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body.begin(), body.end(), watch);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // A duplicate is reported even when the parsed document is otherwise valid.
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  if (!doc.is_object()) return std::unexpected(std::string("expected a JSON object"));
  Manifest manifest;
  struct Field {
    const char* key;
    std::string* into;
    bool required;
  };
  // A missing optional field stays empty. A field present with a non-string value (for example
  // "notes": null) fails the whole manifest.
  for (auto [key, into, required] :
       {Field{"version", &manifest.version, true}, Field{"notes", &manifest.notes, false},
        Field{"msi", &manifest.msi, false}, Field{"exe", &manifest.exe, false}}) {
    auto it = doc.find(key);
    if (it == doc.end()) {
      if (required) return std::unexpected(std::string("missing field `") + key + "`");
      continue;
    }
    if (!it->is_string()) {
      return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
    }
    *into = it->get<std::string>();
  }
  return manifest;
}

std::array<std::uint64_t, 3> parse_version_triple(std::string_view text) {
  text = trim_unicode_space(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  std::array<std::uint64_t, 3> triple{0, 0, 0};
  for (auto& number : triple) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    std::uint64_t value = 0;
    bool digits = false;
    for (char c : piece) {
      if (c < '0' || c > '9') break;
      digits = true;
      auto d = static_cast<std::uint64_t>(c - '0');
      // Refuses any step where value*10+d would pass UINT64_MAX; such a piece (for example
      // "18446744073709551616") reads as 0.
      if (value > (UINT64_MAX - d) / 10) {
        value = 0;
        digits = false;
        break;
      }
      value = value * 10 + d;
    }
    // A piece that does not start with a digit, such as "x" in "1.x", gives 0.
    number = digits ? value : 0;
    // Fewer than three pieces leaves the rest at 0: "2" gives {2,0,0}.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return triple;
}

// Example: "1.2.3 beta" becomes "1.2.3beta". "../" becomes "..", which is all dots, so the result
// is "0"; an empty result also gives "0", since `all_of` is true on an empty range.
std::string version_for_file_name(std::string_view version) {
  std::string out;
  for (char c : version) {
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                c == '.' || c == '_' || c == '-';
    if (keep) out.push_back(c);
  }
  // Dots alone could still name a parent folder.
  if (std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) return "0";
  return out;
}

std::expected<fs::path, std::string> running_executable() {
  std::error_code ec;
  // Reads the /proc link target as it is; the path is not made canonical here.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

namespace {

// Falls back to the given path when it cannot be resolved (for example when it does not exist).
fs::path canonical_or_same(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  return ec ? p : c;
}

}  // namespace

// The comparison is lexical, component by component. Empty components, such as the one a trailing
// slash adds, are skipped. Example: "/opt/app/bin/x" lies under "/opt/app", but not under
// "/opt/ap", because "ap" differs from "app". Equal paths count as under.
bool path_lies_under(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (const auto& part : dir) {
    if (part.empty()) continue;
    if (f == file.end() || *f != part) return false;
    ++f;
  }
  return true;
}

DistributionInfo install_dir_from_registry() {
  DistributionInfo info{std::string(kAppVersion), "portable", ""};
  auto exe = running_executable().value_or(fs::path());
  // Sets the folder to the executable's parent, or empty when the executable path could not be
  // read.
  auto portable = [&] {
    info.kind = "portable";
    info.dir = exe.has_parent_path() ? exe.parent_path().string() : std::string();
    return info;
  };
  auto value = platform::read_install_registry("InstallDir");
  if (!value) return portable();
  std::string dir(trim_unicode_space(*value));
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  std::error_code ec;
  if (dir.empty() || !fs::is_directory(dir, ec)) return portable();
  // Both paths are compared in canonical form so that links or ".." cannot decide the result; a
  // path that cannot be resolved is compared as given.
  if (!path_lies_under(canonical_or_same(exe), canonical_or_same(dir))) return portable();
  info.kind = "installed";
  info.dir = dir;
  return info;
}

}  // namespace ov::desktop::update
