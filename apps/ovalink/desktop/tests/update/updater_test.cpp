/*
 * Tests the desktop updater: version triples, manifest decoding, the update-address rule, download
 * size bounds, the work folder, and applying an update through a recording process launcher, so
 * nothing is really installed. SetUp points the registry root, TMPDIR and OVALINK_UPDATE_URL at a
 * temporary folder and a local HTTP server, so every check, download and installed/portable
 * decision reads only state the test writes. Apply tests block on a two-thread runtime, then read
 * what the launcher and the recording app handle saw: launched commands and the exit code. The
 * last test drives the same commands through the command table, as a page calls them.
 */
#include "desktop/update/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <tuple>

#include "apps/ovalink/desktop/tests/support/call_command.h"
#include "apps/ovalink/desktop/tests/support/endless_task.h"
#include "apps/ovalink/desktop/tests/support/recording_app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/app/dispatcher.h"
#include "desktop/update/update_commands.h"
#include "desktop/update/update_url.h"
#include "platform/process/recording_launcher.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"
#include "tests/support/eventually.h"
#include "tests/support/http_server.h"
#include "tests/support/scoped_state.h"
#include "tests/support/temp_dir.h"

namespace ov::desktop::update {
namespace {

namespace fs = std::filesystem;
using testsupport::HttpServer;

TEST(UpdateVersionTest, TriplesCompareAsTheReleaseRuleSays) {
  using Triple = std::array<std::uint64_t, 3>;
  // A leading "v" (even "VV" among spaces) is dropped, missing parts become 0, and a fourth part
  // or non-numeric tail is ignored. A part too large for 64 bits counts as 0, so
  // "99999999999999999999.1" gives {0, 1, 0}, and empty text gives all zeros.
  for (auto [text, want] : {std::pair<const char*, Triple>{"v1.2.3", {1, 2, 3}},
                            {"0.2", {0, 2, 0}},
                            {"0.2.0-beta", {0, 2, 0}},
                            {"1.x", {1, 0, 0}},
                            {"0.2.0.9", {0, 2, 0}},
                            {"  VV3.4.5 ", {3, 4, 5}},
                            {"99999999999999999999.1", {0, 1, 0}},
                            {"", {0, 0, 0}}}) {
    EXPECT_EQ(parse_version_triple(text), want) << text;
  }
  // std::array compares element by element, so "0.10.0" beats "0.9.9" because 10 > 9 in the second
  // place, not as text.
  auto newer = [](const char* a, const char* b) {
    return parse_version_triple(a) > parse_version_triple(b);
  };
  EXPECT_TRUE(newer("v0.3.0", "0.2.0"));
  EXPECT_TRUE(newer("0.10.0", "0.9.9"));
  // A fourth part or a pre-release suffix is dropped, so each of these equals 0.2.0 and none
  // counts as newer.
  for (const char* same : {"0.2", "0.2.0.7", "0.2.0-rc1", "0.2.0"}) {
    EXPECT_FALSE(newer(same, "0.2.0")) << same;
  }
  // Slashes and spaces are removed and dots kept, so "../../etc/x y" becomes "....etcxy", while
  // ".." alone becomes "0".
  EXPECT_EQ(version_for_file_name("v0.3.0"), "v0.3.0");
  EXPECT_EQ(version_for_file_name("../../etc/x y"), "....etcxy");
  EXPECT_EQ(version_for_file_name(".."), "0");
}

TEST(UpdateManifestTest, DecodesOnlyStringFieldsGivenOnce) {
  // Values keep their surrounding spaces and an absent msi reads as empty. The refused inputs are:
  // no version, a null where a string belongs, a repeated key, a non-object, truncated text and
  // empty text.
  auto ok = parse_manifest(R"({"version":" v0.3.0 ","notes":" n ","other":5})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, " v0.3.0 ");
  EXPECT_EQ(ok->notes, " n ");
  EXPECT_EQ(ok->msi, "");
  for (const char* bad :
       {R"({"notes":"x"})", R"({"version":null})", R"({"version":"1","msi":null})",
        R"({"version":"1","version":"2"})", R"([1])", "{", ""}) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

TEST(UpdateUrlTest, OnlySafeAddressesPass) {
  // Spaces are trimmed and a bare host gains a trailing slash.
  EXPECT_EQ(check_update_url(" https://updates.example.org ").value(),
            "https://updates.example.org/");
  EXPECT_EQ(check_update_url("http://127.0.0.1:8080/m.json").value(),
            "http://127.0.0.1:8080/m.json");
  EXPECT_EQ(check_update_url("ftp://127.0.0.1/m.json").error(), "更新地址只允许 http 或 https");
  EXPECT_EQ(check_update_url("http://updates.example.org/m.json").error(),
            "更新地址只允许 https（明文 http 仅限 127.0.0.1）");
  EXPECT_TRUE(check_update_url("not a url").error().starts_with("更新地址非法："));
  // A blank OVALINK_UPDATE_URL counts as unset, so the built-in address is used; a given argument
  // is trimmed and used instead.
  testsupport::ScopedEnv env("OVALINK_UPDATE_URL", "   ");
  EXPECT_EQ(update_manifest_url(std::nullopt), kBuiltInManifestUrl);
  EXPECT_EQ(update_manifest_url(std::string("  x ")), "x");
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The temporary tmp folder must exist before any test, because the updater's work folder
  // (work()) is made inside TMPDIR.
  void SetUp() override {
    registry_root_ =
        std::make_unique<testsupport::ScopedEnv>("OV_REGISTRY_ROOT", (dir_.path() / "reg").c_str());
    tmp_ = std::make_unique<testsupport::ScopedEnv>("TMPDIR", (dir_.path() / "tmp").c_str());
    fs::create_directories(dir_.path() / "tmp");
    update_env_ = std::make_unique<testsupport::ScopedEnv>("OVALINK_UPDATE_URL",
                                                           server_.url("/latest.json").c_str());
  }
  void manifest(const std::string& json) { server_.route("/latest.json", {200, json, {}}); }
  // The InstallDir line ends in a slash; the registry reader must still match it against the
  // program's own folder.
  void install_dir(const fs::path& dir) {
    fs::create_directories(dir_.path() / "reg");
    std::ofstream(dir_.path() / "reg" / "ovalink.conf") << "InstallDir=" << dir.string() << "/\n";
  }
  // Downloaded packages and the replacement script land in this folder.
  fs::path work() const { return dir_.path() / "tmp" / "ovalink-update"; }

  testsupport::TempDir dir_;
  HttpServer server_;
  platform::RecordingProcessLauncher launcher_;
  // Takes launcher_ by reference, so launcher_ is declared first; members are destroyed in reverse
  // order, which ends rt_ before state_, app_ and the server.
  Updater updater_{launcher_};
  desktop::testing::RecordingAppHandle app_;
  AppState state_;
  rt::Runtime rt_{{.worker_threads = 2}};
  std::unique_ptr<testsupport::ScopedEnv> registry_root_, tmp_, update_env_;
};

TEST_F(UpdaterTest, CheckAnswersTheOfferAndItsFailures) {
  // With no ovalink.conf the copy is portable; current is the program's own 0.2.0, msi comes back
  // trimmed, and manifest_url is the address from the environment.
  manifest(R"({"version":"v0.3.0","notes":" new ","msi":" https://x.example/p.msi ","exe":""})");
  auto offer = rt_.block_on(updater_.check_update(std::nullopt));
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(to_json(*offer).dump(),
            Json::parse(R"({"current":"0.2.0","latest":"v0.3.0","newer":true,)"
                        R"("notes":" new ","kind":"portable",)"
                        R"("msi":"https://x.example/p.msi","exe":"",)"
                        R"("manifest_url":")" +
                        server_.url("/latest.json") + R"("})")
                .dump());

  struct Case {
    HttpServer::Reply reply;
    std::string error;
  };
  // Cases: HTTP 404; a redirect to a non-http scheme or to plain http off loopback; a blank
  // version, which counts as missing; a null version, reported as invalid JSON; and a body of 2 <<
  // 20 = 2,097,152 spaces, also reported under the invalid-JSON message.
  for (const auto& [reply, error] :
       {Case{{404, "", {}}, "检查更新失败：HTTP 404"},
        Case{{302, "", {{"Location", "ftp://127.0.0.1/x"}}}, "更新清单跳转到了不允许的地址"},
        Case{{302, "", {{"Location", "http://updates.example.org/x"}}},
             "更新清单跳转到了不允许的地址"},
        Case{{200, R"({"version":"   "})", {}}, "更新清单缺少 version"},
        Case{{200, R"({"version":null})", {}}, "更新清单不是合法 JSON："},
        Case{{200, std::string(2 << 20, ' '), {}}, "更新清单不是合法 JSON："}}) {
    server_.route("/latest.json", reply);
    auto got = rt_.block_on(updater_.check_update(std::nullopt));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with(error)) << got.error();
  }
  // A redirect inside the rule is followed.
  server_.route("/moved.json", {301, "", {{"Location", "/latest2.json"}}});
  server_.route("/latest2.json", {200, R"({"version":"0.2.0"})", {}});
  // The relative Location is resolved against the local server and stays within the rule; 0.2.0
  // equals the current version, so newer is false.
  auto followed = rt_.block_on(updater_.check_update(server_.url("/moved.json")));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_FALSE(followed->newer);
}

TEST_F(UpdaterTest, DownloadsWithinTheSizeBoundsOnly) {
  auto dir = update_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  // The bounds are inclusive: at least 1,000,000 bytes and at most 83,886,080 = 80 × 1,048,576. A
  // refused download leaves no file at the target path.
  for (auto [size, ok] : {std::pair<std::size_t, bool>{999'999, false},
                          {1'000'000, true},
                          {83'886'080, true},
                          {83'886'081, false}}) {
    server_.route("/pkg", {200, std::string(size, 'x'), {}});
    auto path = *dir / "pkg";
    fs::remove(path);
    auto got = download_installer(server_.url("/pkg"), path, false);
    EXPECT_EQ(got.has_value(), ok) << size;
    if (ok) {
      EXPECT_EQ(fs::file_size(path), size);
    } else {
      EXPECT_EQ(got.error(), size < 1'000'000 ? "下载内容过小，不像是安装包。请确认清单地址。"
                                              : "安装包超过 80MB，已取消");
      EXPECT_FALSE(fs::exists(path));
    }
  }
}

TEST_F(UpdaterTest, WorkFolderPlantedByAnotherIsRefused) {
  // A symlink already at the work folder's path makes update_temp_dir fail instead of writing
  // through it.
  fs::create_directory_symlink(dir_.path(), work());
  auto got = update_temp_dir();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("无法创建临时目录：")) << got.error();
}

TEST_F(UpdaterTest, ApplyInstallsTheOfferedPackageAndEndsTheApplication) {
  server_.route("/p.msi", {200, std::string(1'000'000, 'm'), {}});
  manifest(R"({"version":"v0.3.0","msi":")" + server_.url("/p.msi") + R"("})");
  // Portable copy, update mode, newer MSI: the package is saved as ovalink-<version>.msi in the
  // work folder and handed to msiexec. The exit arrives later on another thread, hence eventually.
  auto said = rt_.block_on(updater_.apply_update(&app_, &state_, std::nullopt, "update"));
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "已启动安装程序，Vantorra 即将退出。若弹出管理员授权，请允许。");
  auto package = work() / "ovalink-v0.3.0.msi";
  EXPECT_EQ(fs::file_size(package), 1'000'000u);
  EXPECT_EQ(launcher_.calls(), (std::vector<platform::RecordingProcessLauncher::Call>{
                                   {"msiexec", {"/i", package.string(), "/qb", "/norestart"}}}));
  EXPECT_TRUE(testsupport::eventually([&] { return app_.exit_code() == 0; }));
}

// The exit after an update takes quitting's road: the shared host is stopped, and the loop
// ends only once it has closed (its sessions told, its threads joined).
TEST_F(UpdaterTest, TheExitAfterAnUpdateEndsTheSharedHostBeforeTheLoop) {
  auto host_ended = std::make_shared<std::atomic<bool>>(false);
  auto closed = rt::oneshot();
  // The host task only ends when stopped, setting host_ended; holding closed.sender lets the test
  // choose when the host counts as closed.
  state_.embedded_host = EmbeddedHost{rt_.spawn(desktop::testing::wait_forever(host_ended)),
                                      std::nullopt, std::move(closed.receiver)};
  server_.route("/p.msi", {200, std::string(1'000'000, 'm'), {}});
  manifest(R"({"version":"v0.3.0","msi":")" + server_.url("/p.msi") + R"("})");
  auto said = rt_.block_on(updater_.apply_update(&app_, &state_, std::nullopt, "update"));
  ASSERT_TRUE(said) << said.error();

  EXPECT_TRUE(testsupport::eventually([&] { return host_ended->load(); })) << "host left running";
  // The host has been stopped but has not yet reported closing, so the exit must still be
  // withheld; sending on the oneshot below releases it.
  EXPECT_FALSE(app_.exit_code().has_value()) << "the loop ended before the host closed";
  (void)closed.sender.send();
  EXPECT_TRUE(app_.wait_for_exit());
  EXPECT_EQ(app_.exit_code(), 0);
}

TEST_F(UpdaterTest, PortableCopyIsReplacedByScript) {
  server_.route("/new", {200, std::string(1'000'000, 'e'), {}});
  // An exe-only manifest: the file is saved as ovalink.new.exe, and a CRLF batch script waits,
  // copies it over the running program, stops on a failed copy, restarts the program and deletes
  // itself.
  manifest(R"({"version":"0.3.0","exe":")" + server_.url("/new") + R"("})");
  auto said = rt_.block_on(updater_.apply_update(&app_, &state_, std::nullopt, "update"));
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*said, "正在替换便携程序，即将退出并重新打开。");
  auto running = running_executable().value();
  auto script = work() / "ovalink-update.bat";
  std::ifstream in(script, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "@echo off\r\nping 127.0.0.1 -n 3 >nul\r\ncopy /Y \"" +
                      (work() / "ovalink.new.exe").string() + "\" \"" + running.string() +
                      "\"\r\nif errorlevel 1 exit /b 1\r\nstart \"\" \"" + running.string() +
                      "\"\r\ndel \"%~f0\"\r\n");
  EXPECT_EQ(
      launcher_.calls(),
      (std::vector<platform::RecordingProcessLauncher::Call>{{"cmd", {"/C", script.string()}}}));
}

TEST_F(UpdaterTest, ApplyChoosesByModeKindAndVersion) {
  server_.route("/p.msi", {200, std::string(1'000'000, 'm'), {}});
  std::string msi = R"(,"msi":")" + server_.url("/p.msi") + R"(")";
  struct Case {
    std::string manifest;
    std::string mode;
    bool installed;
    std::string outcome;  // launched program, or the error text
  };
  // An install with an MSI launches even when not newer; update refuses the same or an older
  // version, naming the current 0.2.0; an installed copy, or install mode, needs an MSI; a
  // portable update with nothing to download fails; a portable update with a newer MSI launches.
  std::vector<Case> cases = {
      {R"({"version":"0.2.0")" + msi + "}", "install", true, "msiexec"},
      {R"({"version":"0.2.0")" + msi + "}", "update", true, "已是最新版本 0.2.0"},
      {R"({"version":"0.3.0"})", "update", true, "清单里没有 MSI 地址，无法安装或升级"},
      {R"({"version":"0.3.0"})", "install", false, "清单里没有 MSI 地址，无法安装或升级"},
      {R"({"version":"0.3.0"})", "update", false, "清单里没有可下载的程序"},
      {R"({"version":"0.1.0")" + msi + "}", "update", false, "已是最新版本 0.2.0"},
      {R"({"version":"0.3.0")" + msi + "}", "update", false, "msiexec"},
  };
  auto exe_dir = running_executable().value().parent_path();
  for (const auto& c : cases) {
    // Counting calls first lets each case check only its own launch.
    auto before = launcher_.calls().size();
    // Removing the conf file each round makes the installed/portable choice depend only on this
    // case.
    fs::remove(dir_.path() / "reg" / "ovalink.conf");
    if (c.installed) install_dir(exe_dir);
    EXPECT_EQ(rt_.block_on(updater_.distribution_info()).kind,
              c.installed ? "installed" : "portable");
    manifest(c.manifest);
    auto said = rt_.block_on(updater_.apply_update(&app_, &state_, std::nullopt, c.mode));
    if (c.outcome == "msiexec") {
      EXPECT_TRUE(said) << c.manifest << " " << said.error();
      EXPECT_EQ(launcher_.calls().size(), before + 1);
    } else {
      ASSERT_FALSE(said) << c.manifest;
      EXPECT_EQ(said.error(), c.outcome);
      EXPECT_EQ(launcher_.calls().size(), before);
    }
  }
}

TEST_F(UpdaterTest, InstalledOnlyUnderTheRegisteredFolderItself) {
  auto exe_dir = running_executable().value().parent_path();
  // Installed only when the registered folder is the program's own folder: another folder, even
  // "/" which contains it, gives portable, and dir reports the program's folder either way.
  install_dir(exe_dir);
  auto info = install_dir_from_registry();
  EXPECT_EQ(info.kind, "installed");
  EXPECT_EQ(info.dir, exe_dir.string());
  for (const char* other : {"/no/such/folder", "/"}) {
    std::ofstream(dir_.path() / "reg" / "ovalink.conf") << "InstallDir=" << other;
    info = install_dir_from_registry();
    EXPECT_EQ(info.kind, "portable") << other;
    EXPECT_EQ(info.dir, exe_dir.string());
  }
  // Component by component: a folder whose name is a prefix of ours is not ours.
  EXPECT_TRUE(path_lies_under("/opt/Tool/bin/ovalink", "/opt/Tool"));
  EXPECT_FALSE(path_lies_under("/opt/Tool2/ovalink", "/opt/Tool"));
  EXPECT_FALSE(path_lies_under("/opt/ovalink", "/opt/Tool"));
}

TEST_F(UpdaterTest, ApplyUsesOnlyAManifestTheUserWasShown) {
  // An address never passed through check_update is refused before any request: nothing is
  // launched and the server sees no request.
  server_.route("/other.json", {200, R"({"version":"9.0.0","msi":"https://x.example/p.msi"})", {}});
  auto refused =
      rt_.block_on(updater_.apply_update(&app_, &state_, server_.url("/other.json"), "install"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "更新地址未经检查，请先检查更新");
  EXPECT_TRUE(launcher_.calls().empty());
  EXPECT_TRUE(server_.requests().empty());
}

// Through the dispatcher, as a page calls them.
TEST_F(UpdaterTest, CommandsAnswerThroughTheTable) {
  AppState state;
  CommandTable table(app_, state, rt_);
  register_update_commands(table, launcher_);
  auto call = [&](std::string name, Json args) {
    // Each call goes through the table as if from the "main" window; apply_update without mode
    // fails with an error naming it, and check_update with a null url falls back to the
    // environment's address.
    return testing::call_command(table, std::move(name), std::move(args), "main");
  };
  auto info = call("distribution_info", Json::object());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->dump(), to_json(install_dir_from_registry()).dump());
  auto missing = call("apply_update", Json{{"url", nullptr}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("mode"), std::string::npos);
  manifest(R"({"version":"0.2.0"})");
  auto offer = call("check_update", Json{{"url", nullptr}});
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ((*offer)["newer"], false);
}

}  // namespace
}  // namespace ov::desktop::update
