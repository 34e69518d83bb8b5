#pragma once
// Which addresses an update may come from. Updates are code this machine will run, so
// they travel over https only; plain http is accepted for 127.0.0.1 alone (local tests).
// The same rule holds for every address a redirect leads to.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ov::desktop::update {

/// The manifest address when the page gives none: `OVALINK_UPDATE_URL` when set and not
/// blank, else the built-in one.
inline constexpr std::string_view kBuiltInManifestUrl =
    "https://updates.vantorra.net/updates/latest.json";

/// `given` trimmed when it is not blank, else the environment's or the built-in address.
std::string update_manifest_url(const std::optional<std::string>& given);

/// Parses `text` (trimmed) as an absolute address and answers its normalised form, or
/// "更新地址非法：{}" / "更新地址只允许 http 或 https" / the https-only refusal.
[[nodiscard]] std::expected<std::string, std::string> check_update_url(std::string_view text);

/// Resolves a redirect's `location` against `base` and checks it like check_update_url.
[[nodiscard]] std::expected<std::string, std::string> resolve_redirect(const std::string& base,
                                                                       const std::string& location);

}  // namespace ov::desktop::update
