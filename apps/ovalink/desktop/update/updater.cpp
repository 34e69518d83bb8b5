/*
 * Runs the update flow behind the commands. A check fetches and parses the manifest off the
 * executor and records its checked address in `last_checked_`, guarded by `checked_lock_`. An
 * apply whose page gives a non-blank address proceeds only if that address, normalised, equals the
 * recorded one. An apply then fetches the manifest again, chooses an MSI install or a portable
 * replacement, downloads into a per-user temporary folder, starts the installer through the
 * launcher, and on success schedules shutdown. Network and file work runs through
 * `rt::spawn_blocking`; every failure comes back as message text.
 */
#include "desktop/update/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>
#include <asio/this_coro.hpp>

#include "base/utf8.h"
#include "desktop/app/app_handle.h"
#include "desktop/app/session_control.h"
#include "desktop/update/http_get.h"
#include "desktop/update/update_url.h"
#include "runtime/blocking.h"
#include "runtime/sleep.h"
#include "runtime/task.h"

namespace ov::desktop::update {

namespace fs = std::filesystem;

namespace {

// `apply_update` returns its answer without waiting, and the exit begins this long after that.
constexpr auto kExitDelay = std::chrono::milliseconds(600);
constexpr std::string_view kNoMsi = "清单里没有 MSI 地址，无法安装或升级";

std::string errno_text(int error) { return std::strerror(error); }

/// Writes `bytes` to `path`, replacing a file there but never following a link planted in
/// its place.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes,
                                            mode_t mode) {
  ::unlink(path.c_str());
  // O_EXCL with O_NOFOLLOW makes the open fail if anything still sits at `path` after the unlink,
  // rather than writing through it. `mode` applies only because the file is created here, and the
  // umask still filters it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  std::size_t done = 0;
  // Loops because `write` may store only part of the buffer; EINTR retries the same range.
  while (done < bytes.size()) {
    auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // `errno` is saved before `close`, which may overwrite it.
      auto error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    done += static_cast<std::size_t>(n);
  }
  // A failing `close` is reported too, since it can be the first sign that data was not stored.
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// `app` and `state` must stay valid through the delay and the shutdown.
asio::awaitable<void> exit_after_delay(AppHandle* app, AppState* state) {
  co_await rt::sleep_for(kExitDelay);
  // Quitting's road: an exit that does not wait for the shared host to close tears the
  // runtime down under it.
  co_await shutdown_all(app, state);
}

}  // namespace

// These keys are what the page reads.
Json to_json(const UpdateOffer& offer) {
  Json j;
  j["current"] = offer.current;
  j["latest"] = offer.latest;
  j["newer"] = offer.newer;
  j["notes"] = offer.notes;
  j["kind"] = offer.kind;
  j["msi"] = offer.msi;
  j["exe"] = offer.exe;
  j["manifest_url"] = offer.manifest_url;
  return j;
}

Json to_json(const DistributionInfo& info) {
  Json j;
  j["version"] = info.version;
  j["kind"] = info.kind;
  j["dir"] = info.dir;
  return j;
}

std::expected<UpdateOffer, std::string> fetch_update_manifest(
    const std::optional<std::string>& url) {
  // The chosen address is checked and normalised before any request is made.
  auto address = check_update_url(update_manifest_url(url));
  if (!address) return std::unexpected(address.error());
  auto got = http_get(*address, kMaxManifestBytes);
  if (!got) {
    // Every failure kind returns from inside the switch.
    switch (got.error().kind) {
      case HttpFailure::Kind::RedirectRefused:
        return std::unexpected(std::string("更新清单跳转到了不允许的地址"));
      case HttpFailure::Kind::TooLarge:
        return std::unexpected(std::string("更新清单不是合法 JSON：清单超过 1 MiB"));
      case HttpFailure::Kind::Transport:
        return std::unexpected(fmt::format("检查更新失败：{}", got.error().text));
    }
  }
  // Any status outside 2xx fails here, including a 3xx that came without a target.
  if (got->status < 200 || got->status > 299) {
    return std::unexpected(fmt::format("检查更新失败：HTTP {}", got->status));
  }
  auto manifest = parse_manifest(got->body);
  if (!manifest) return std::unexpected(fmt::format("更新清单不是合法 JSON：{}", manifest.error()));
  // A version made only of whitespace counts as missing, even though `parse_manifest` accepted it.
  std::string latest(trim_unicode_space(manifest->version));
  if (latest.empty()) return std::unexpected(std::string("更新清单缺少 version"));
  auto info = install_dir_from_registry();
  UpdateOffer offer;
  offer.current = info.version;
  offer.latest = latest;
  // Arrays compare element by element. Example: "1.10.0" against "1.9.9" is {1,10,0} > {1,9,9}, so
  // newer is true; equal triples, such as "v0.2.0" against "0.2.0", are not newer.
  offer.newer = parse_version_triple(latest) > parse_version_triple(info.version);
  offer.notes = manifest->notes;
  offer.kind = info.kind;
  offer.msi = std::string(trim_unicode_space(manifest->msi));
  offer.exe = std::string(trim_unicode_space(manifest->exe));
  // This normalised address is the value `check_update` records and `apply_update` compares.
  offer.manifest_url = *address;
  return offer;
}

std::expected<fs::path, std::string> update_temp_dir() {
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(fmt::format("无法创建临时目录：{}", ec.message()));
  fs::create_directories(base, ec);
  auto dir = base / "ovalink-update";
  // EEXIST is accepted here; an existing folder is then examined through `lstat`.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("无法创建临时目录：{}", errno_text(errno)));
  }
  // The temporary folder is shared: a folder of that name made by someone else, or a link,
  // could hand our downloads to them.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("无法创建临时目录：{}", errno_text(errno)));
  }
  // `lstat` does not follow links, so a link in the folder's place fails S_ISDIR. The folder must
  // also belong to the effective user.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format("无法创建临时目录：{} 不是本用户的文件夹", dir.string()));
  }
  // Permissions are tightened only when they differ; for example a 0755 folder gets `chmod` to
  // 0700.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(fmt::format("无法创建临时目录：{}", errno_text(errno)));
  }
  return dir;
}

std::expected<void, std::string> download_installer(const std::string& url, const fs::path& path,
                                                    bool executable) {
  // The whole installer is held in memory, up to `kMaxInstallerBytes`, before anything is written.
  auto got = http_get(url, kMaxInstallerBytes);
  if (!got) {
    switch (got.error().kind) {
      case HttpFailure::Kind::TooLarge:
        return std::unexpected(std::string("安装包超过 80MB，已取消"));
      case HttpFailure::Kind::RedirectRefused:
      case HttpFailure::Kind::Transport:
        return std::unexpected(fmt::format("下载失败：{}", got.error().text));
    }
  }
  if (got->status < 200 || got->status > 299) {
    return std::unexpected(fmt::format("下载失败：HTTP {}", got->status));
  }
  // A 2xx body smaller than `kMinInstallerBytes` is refused before anything is written to disk.
  if (got->body.size() < kMinInstallerBytes) {
    return std::unexpected(std::string("下载内容过小，不像是安装包。请确认清单地址。"));
  }
  // Executable downloads get 0700 and packages get 0600; both are readable by the owner only.
  if (auto written = write_file(path, got->body, executable ? 0700 : 0600); !written) {
    return std::unexpected(fmt::format("无法保存安装包：{}", written.error()));
  }
  return {};
}

std::string replacement_script(const fs::path& new_file, const fs::path& running) {
  return fmt::format(
      "@echo off\r\n"
      "ping 127.0.0.1 -n 3 >nul\r\n"
      "copy /Y \"{0}\" \"{1}\"\r\n"
      "if errorlevel 1 exit /b 1\r\n"
      "start \"\" \"{1}\"\r\n"
      "del \"%~f0\"\r\n",
      new_file.string(), running.string());
}

asio::awaitable<std::expected<UpdateOffer, std::string>> Updater::check_update(
    std::optional<std::string> url) {
  // Named first: g++ 12 destroys a temporary inside a co_await expression twice.
  auto fetch = [url] { return fetch_update_manifest(url); };
  auto offer = co_await rt::spawn_blocking(std::move(fetch));
  // Only a successful check updates the record; a failed check leaves the previous address in
  // place.
  if (offer) {
    std::lock_guard lock(checked_lock_);
    last_checked_ = offer->manifest_url;
  }
  co_return offer;
}

asio::awaitable<std::expected<std::string, std::string>> Updater::apply_update(
    AppHandle* app, AppState* state, std::optional<std::string> url, std::string mode) {
  // The page may name the manifest only as a check already fetched it: an update never
  // installs from an address the user was not shown an offer from.
  if (url && !trim_unicode_space(*url).empty()) {
    auto address = check_update_url(*url);
    if (!address) co_return std::unexpected(address.error());
    // The lock ends with this block, so it is never held across the `co_await` below.
    std::lock_guard lock(checked_lock_);
    if (last_checked_ != *address) {
      co_return std::unexpected(std::string("更新地址未经检查，请先检查更新"));
    }
  }
  auto apply = [this, url, mode]() {
    // The manifest is fetched again, so the choice is made from the manifest as served now, not
    // from the one the page showed.
    auto offer = fetch_update_manifest(url);
    if (!offer) return std::expected<std::string, std::string>(std::unexpect, offer.error());
    return apply_blocking(*offer, mode);
  };
  auto answer = co_await rt::spawn_blocking(std::move(apply));
  // Shutdown is scheduled only after success, and it is detached, so the answer is returned first.
  if (answer) {
    auto executor = co_await asio::this_coro::executor;
    rt::spawn(executor, exit_after_delay(app, state));
  }
  co_return answer;
}

asio::awaitable<DistributionInfo> Updater::distribution_info() {
  // The registry and file-system checks run off the executor.
  auto read = [] { return install_dir_from_registry(); };
  co_return co_await rt::spawn_blocking(std::move(read));
}

// Mode "install" installs the MSI even when it is not newer. An installed copy needs an MSI and a
// newer version. A portable copy needs a newer version and prefers the exe, then the MSI. Any
// other mode takes the installed or portable path. Example: a portable copy, newer, no exe but an
// MSI goes to `install_msi`.
std::expected<std::string, std::string> Updater::apply_blocking(const UpdateOffer& offer,
                                                                const std::string& mode) {
  auto up_to_date = [&] {
    return std::expected<std::string, std::string>(std::unexpect,
                                                   fmt::format("已是最新版本 {}", offer.current));
  };
  if (mode == "install") {
    if (offer.msi.empty()) return std::unexpected(std::string(kNoMsi));
    return install_msi(offer.msi, offer.latest);
  }
  if (offer.kind == "installed") {
    if (offer.msi.empty()) return std::unexpected(std::string(kNoMsi));
    if (!offer.newer) return up_to_date();
    return install_msi(offer.msi, offer.latest);
  }
  if (!offer.newer) return up_to_date();
  if (!offer.exe.empty()) return replace_portable(offer.exe);
  if (!offer.msi.empty()) return install_msi(offer.msi, offer.latest);
  return std::unexpected(std::string("清单里没有可下载的程序"));
}

std::expected<std::string, std::string> Updater::install_msi(const std::string& url,
                                                             const std::string& version) {
  // The address from the manifest goes through the same scheme rule before it is downloaded.
  auto address = check_update_url(url);
  if (!address) return std::unexpected(address.error());
  auto dir = update_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  // Example: version "1.2.3 beta" names the package "ovalink-1.2.3beta.msi".
  auto package = *dir / fmt::format("ovalink-{}.msi", version_for_file_name(version));
  if (auto got = download_installer(*address, package, false); !got) {
    return std::unexpected(got.error());
  }
  // msiexec: /i installs the package, /qb shows a basic UI, /norestart prevents a reboot.
  if (auto started = start_process("msiexec", {"/i", package.string(), "/qb", "/norestart"});
      !started) {
    return std::unexpected(started.error());
  }
  return std::string("已启动安装程序，Vantorra 即将退出。若弹出管理员授权，请允许。");
}

std::expected<std::string, std::string> Updater::replace_portable(const std::string& url) {
  auto address = check_update_url(url);
  if (!address) return std::unexpected(address.error());
  auto running = running_executable();
  if (!running) return std::unexpected(fmt::format("找不到当前程序：{}", running.error()));
  auto dir = update_temp_dir();
  if (!dir) return std::unexpected(dir.error());
  // A fixed name, replaced on each update because `write_file` unlinks whatever is there first.
  auto new_file = *dir / "ovalink.new.exe";
  if (auto got = download_installer(*address, new_file, true); !got) {
    return std::unexpected(got.error());
  }
  auto script = *dir / "ovalink-update.bat";
  // The script only needs to be read by cmd, so it is not made executable.
  if (auto written = write_file(script, replacement_script(new_file, *running), 0600); !written) {
    return std::unexpected(fmt::format("无法写入更新脚本：{}", written.error()));
  }
  if (auto started = start_process("cmd", {"/C", script.string()}); !started) {
    return std::unexpected(started.error());
  }
  return std::string("正在替换便携程序，即将退出并重新打开。");
}

std::expected<void, std::string> Updater::start_process(const std::string& program,
                                                        const std::vector<std::string>& args) {
  // `launcher_` refers to the launcher passed at registration, which outlives the command table.
  auto started = launcher_->launch(program, args);
  if (!started)
    return std::unexpected(fmt::format("无法启动 {}：{}", program, started.error().display()));
  return {};
}

}  // namespace ov::desktop::update
