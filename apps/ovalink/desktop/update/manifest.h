#pragma once
// The update manifest, the version rule and what the running copy is.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace ov::desktop::update {

inline constexpr std::string_view kAppVersion = "0.2.0";

/// The manifest as served. `version` is required; every listed key must be a string and
/// appear once; other keys are ignored.
struct Manifest {
  std::string version;
  std::string notes;
  std::string msi;
  std::string exe;
};

/// Decodes a manifest body; the error is the decoder's text (the caller adds the prefix).
[[nodiscard]] std::expected<Manifest, std::string> parse_manifest(std::string_view body);

/// A version text as (major, minor, patch): leading "v"/"V" dropped, the first three
/// dot-separated pieces, each read from its leading digits (none or too large: 0).
std::array<std::uint64_t, 3> parse_version_triple(std::string_view text);

/// `version` reduced to [0-9A-Za-z._-], so that it can name a file ("0" when nothing is left).
std::string version_for_file_name(std::string_view version);

/// The running executable's path, or the system's error.
[[nodiscard]] std::expected<std::filesystem::path, std::string> running_executable();

/// Whether every component of `dir` equals the leading component of `file` at its place.
bool path_lies_under(const std::filesystem::path& file, const std::filesystem::path& dir);

struct DistributionInfo {
  std::string version;
  /// "installed" or "portable".
  std::string kind;
  std::string dir;
};

/// Installed when the running executable lies (component by component) in the folder the
/// installer registered as `InstallDir`; portable otherwise.
DistributionInfo install_dir_from_registry();

}  // namespace ov::desktop::update
