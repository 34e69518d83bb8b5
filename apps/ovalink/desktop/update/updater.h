#pragma once
// The self-update: check a manifest, download what it offers and hand it to its installer,
// then end the application. Every failure is a text for the page.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/app/command.h"
#include "desktop/update/manifest.h"
#include "platform/process/process_launcher.h"

namespace ov::desktop {
class AppHandle;
struct AppState;
}  // namespace ov::desktop

namespace ov::desktop::update {

inline constexpr std::size_t kMinInstallerBytes = 1'000'000;
inline constexpr std::size_t kMaxInstallerBytes = 83'886'080;
/// A manifest is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

struct UpdateOffer {
  std::string current;
  std::string latest;
  bool newer = false;
  std::string notes;
  std::string kind;
  std::string msi;
  std::string exe;
  std::string manifest_url;
};

/// The answers as the page reads them, members in this order.
Json to_json(const UpdateOffer& offer);
Json to_json(const DistributionInfo& info);

/// Fetches and checks the manifest at `url` (or the configured one). Blocking.
[[nodiscard]] std::expected<UpdateOffer, std::string> fetch_update_manifest(
    const std::optional<std::string>& url);

/// The work folder (system temporary folder / "ovalink-update"), ours alone: created 0700,
/// refused when it is a link or belongs to someone else. Blocking.
[[nodiscard]] std::expected<std::filesystem::path, std::string> update_temp_dir();

/// Downloads `url` (already checked) to `path` within the installer size bounds. Blocking.
[[nodiscard]] std::expected<void, std::string> download_installer(const std::string& url,
                                                                  const std::filesystem::path& path,
                                                                  bool executable);

/// The six CR LF lines of the portable replacement script.
std::string replacement_script(const std::filesystem::path& new_file,
                               const std::filesystem::path& running);

/// The updater's commands and the little they remember: the manifest address last checked,
/// since an update applies only what a check has shown the user.
class Updater {
 public:
  explicit Updater(platform::ProcessLauncher& launcher) : launcher_(&launcher) {}

  asio::awaitable<std::expected<UpdateOffer, std::string>> check_update(
      std::optional<std::string> url);
  /// On success the page's text; 600 ms later the application ends as quitting ends it
  /// (shutdown_all: the viewer session and the shared host end first). `app` and `state`
  /// live as long as the application.
  asio::awaitable<std::expected<std::string, std::string>> apply_update(
      AppHandle* app, AppState* state, std::optional<std::string> url, std::string mode);
  asio::awaitable<DistributionInfo> distribution_info();

 private:
  /// Blocking part of apply_update: what to say once the installer has been started.
  std::expected<std::string, std::string> apply_blocking(const UpdateOffer& offer,
                                                         const std::string& mode);
  std::expected<std::string, std::string> install_msi(const std::string& url,
                                                      const std::string& version);
  std::expected<std::string, std::string> replace_portable(const std::string& url);
  std::expected<void, std::string> start_process(const std::string& program,
                                                 const std::vector<std::string>& args);

  platform::ProcessLauncher* launcher_;
  std::mutex checked_lock_;
  std::optional<std::string> last_checked_;
};

}  // namespace ov::desktop::update
