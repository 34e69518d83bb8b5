/*
 * Tests build_host_config, which turns parsed command-line Args into a HostConfig plus a display
 * id and an optional notice, reading, creating or updating the host.json identity file along the
 * way. Each test runs in a fresh temporary directory with the ProgramData variable pointed at it,
 * so the default identity path falls inside that directory; with_config names the same file
 * explicitly. seed writes a known identity before a call, stored reads back what the call left,
 * and file_text compares raw bytes to show that a refused or no-op start wrote nothing.
 */
#include "host/cli/run_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "host/tests/test_support.h"
#include "identity/access_code.h"
#include "identity/host_identity.h"
#include "identity/identity_file.h"
#include "platform/folder_lock.h"

namespace ov::host {
namespace {

using namespace std::chrono_literals;
using identity::HostIdentity;
using testing::ScopedEnv;
using testing::TempDir;

// Expected notice line when the stored identity has mac_soft set; it follows any other notice text
// after a newline.
constexpr const char* kSoftLine = "MAC 指纹为软件生成（未检测到物理网卡），重启可能漂移";

// Reads the whole file as bytes so a before/after comparison catches any rewrite that changes a
// byte, such as a new updated_at.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

class RunConfigTest : public ::testing::Test {
 protected:
  // Args that name the fixture's file directly through config instead of relying on the
  // ProgramData default.
  Args with_config() const {
    Args args;
    args.config = path_.string();
    return args;
  }
  // Loads host.json and records a failure if it is missing or cannot be read; it then returns a
  // default identity so the test can still report its other expectations.
  HostIdentity stored() const {
    auto loaded = HostIdentity::load(path_);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : HostIdentity{};
  }
  /// A saved identity (code "Ab3dEf7gHj9k", device 4242, epoch 5) with `mac_soft`.
  HostIdentity seed(bool mac_soft = false) const {
    // The fixed code, device 4242, cred_epoch 5 and a fixed updated_at let later tests check that
    // a start raises the epoch to 6 or leaves the stored identity exactly equal.
    auto made = HostIdentity::generate(4242u, std::string("Ab3dEf7gHj9k"));
    made.identity.cred_epoch = 5;
    made.identity.mac_soft = mac_soft;
    made.identity.updated_at = "2020-01-01T00:00:00+08:00";
    EXPECT_TRUE(made.identity.save(path_));
    return made.identity;
  }

  // Members initialize top to bottom, so dir_ exists before program_data_ and path_ use its path,
  // and the environment override is undone before the directory is removed.
  TempDir dir_;
  ScopedEnv program_data_{"ProgramData", dir_.path().c_str()};
  std::filesystem::path path_ = dir_.path() / "ovalink" / "host.json";
};

// Both values of direct produce a non-relay config when no gateway is given; the first run creates
// the identity under ProgramData, and every derived field and the banner are checked against what
// was stored.
TEST_F(RunConfigTest, DefaultsGiveADirectModeHostOnTheDefaultFile) {
  for (bool direct : {false, true}) {
    Args args;
    args.direct = direct;
    auto run = build_host_config(args);
    ASSERT_TRUE(run) << run.error().chain();
    const HostIdentity id = stored();
    const HostConfig& c = run->config;
    EXPECT_FALSE(c.relay);
    EXPECT_EQ(c.gateway.to_string(), "127.0.0.1:42117");
    EXPECT_EQ(c.name, "host-" + std::to_string(id.device_id));
    EXPECT_EQ(c.device_id, id.device_id);
    EXPECT_EQ(c.key, crypto::Secret32(*id.device_key()));
    EXPECT_EQ(c.mac_short, id.mac_short);
    EXPECT_EQ(c.identity_path, path_);
    EXPECT_TRUE(c.allow_control->load());
    EXPECT_EQ(c.listen_port, 43120);
    EXPECT_EQ(c.discovery_port, 43121);
    EXPECT_EQ(c.bitrate_kbps, 5000u);
    EXPECT_EQ(run->display_id, id.display_id());
    EXPECT_EQ(start_banner(*run),
              "ov-host 启动：设备 " + id.display_id() + "（host-" + std::to_string(id.device_id) +
                  "），直连模式，不检查网关，直连 :43120，发现 :43121/udp，5000 kbps\n");
  }
}

// Every option is carried over as given, zero ports and zero bitrate included; a gateway turns on
// relay mode, and the banner says the gateway is checked first.
TEST_F(RunConfigTest, OptionsReachTheConfigurationAndTheRelayBanner) {
  seed();
  Args args = with_config();
  args.gateway = SocketAddress::parse("10.0.0.5:42117");
  args.name = "desk";
  args.view_only = true;
  args.listen_port = 0;
  args.discovery_port = 5;
  args.bitrate = 0;
  args.require_v2 = true;
  args.allow_legacy_relay = true;
  auto run = build_host_config(args);
  ASSERT_TRUE(run) << run.error().chain();
  const HostConfig& c = run->config;
  EXPECT_TRUE(c.relay);
  EXPECT_EQ(c.gateway.to_string(), "10.0.0.5:42117");
  EXPECT_EQ(c.name, "desk");
  EXPECT_FALSE(c.allow_control->load());
  EXPECT_EQ(c.listen_port, 0);
  EXPECT_EQ(c.discovery_port, 5);
  EXPECT_EQ(c.bitrate_kbps, 0u);
  EXPECT_TRUE(c.require_v2);
  EXPECT_TRUE(c.allow_legacy_relay);
  EXPECT_EQ(start_banner(*run), "ov-host 启动：设备 " + run->display_id +
                                    "（desk），中继模式，先检查网关 10.0.0.5:42117，直连 :0，发现 "
                                    ":5/udp，0 kbps\n");

  args.direct = true;  // the parser refuses both together; --direct still wins here
  auto direct = build_host_config(args);
  ASSERT_TRUE(direct);
  EXPECT_FALSE(direct->config.relay);
}

// With a legacy shared token, the key is the SHA-256 of that token and host.json is neither read
// nor created, so the device id must come from the arguments or the call is refused.
TEST_F(RunConfigTest, LegacyModeNeedsADeviceIdAndTouchesNoFile) {
  Args args = with_config();
  args.legacy_shared_token = std::string(64, 'a');
  auto refused = build_host_config(args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), "legacy 共享口令模式必须显式 --device-id");

  args.device_id = 77;
  auto run = build_host_config(args);
  ASSERT_TRUE(run) << run.error().chain();
  EXPECT_EQ(run->display_id, "77");
  EXPECT_FALSE(run->notice);
  EXPECT_FALSE(run->config.mac_short);
  EXPECT_FALSE(run->config.identity_path);
  // 64 hex digits are a pass phrase here, hashed like any other text.
  EXPECT_EQ(run->config.key, crypto::Secret32(crypto::sha256(std::string(64, 'a'))));
  EXPECT_EQ(run->config.name, "host-77");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// With no password and no file, a valid access code is generated and the key is its SHA-256; the
// notice shows the id and the code, an extra line when the fingerprint is software-made, and a
// ready connect-direct command.
TEST_F(RunConfigTest, FirstRunCreatesTheIdentityAndShowsTheGeneratedCode) {
  auto run = build_host_config(with_config());
  ASSERT_TRUE(run) << run.error().chain();
  const HostIdentity id = stored();
  ASSERT_TRUE(id.access_code);
  const std::string& code = *id.access_code;
  EXPECT_TRUE(identity::is_valid_access_code(code));
  EXPECT_EQ(run->config.key, crypto::Secret32(crypto::sha256(code)));
  const std::string soft =
      id.mac_soft ? "\n（未检测到物理网卡，指纹为软件生成，重启可能漂移）" : "";
  EXPECT_EQ(run->notice, "首次运行已生成设备身份\n  本机 ID：" + id.display_id() + "    访问码：" +
                             code + soft +
                             "\n  主控连接：ovalink controller connect-direct --device " +
                             id.display_id() + " --password " + code);
}

// A given code is stored as typed, the given device id is used, the new identity starts at epoch
// 1, and the notice does not repeat the code.
TEST_F(RunConfigTest, FirstRunWithAGivenCodeStoresItUnaltered) {
  Args args = with_config();
  args.password = "Gv2345678abc";
  args.device_id = 9;
  auto run = build_host_config(args);
  ASSERT_TRUE(run) << run.error().chain();
  const HostIdentity id = stored();
  EXPECT_EQ(id.access_code, "Gv2345678abc");
  EXPECT_EQ(id.device_id, 9u);
  EXPECT_EQ(id.cred_epoch, 1u);
  EXPECT_EQ(run->notice, "host.json 已初始化：设备 " + id.display_id() + "（指定访问码）");
}

// Even re-entering the stored code raises cred_epoch by one per start (5 → 6, then 6 → 7); a new
// code and a new device id given together are both written in the same start.
TEST_F(RunConfigTest, EveryStartWithAPasswordRaisesTheEpoch) {
  seed();
  Args args = with_config();
  args.password = "Ab3dEf7gHj9k";  // the code already stored
  for (std::uint32_t epoch : {6u, 7u}) {
    auto run = build_host_config(args);
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(stored().cred_epoch, epoch);
    EXPECT_EQ(run->notice,
              fmt::format("访问码已更新（凭据纪元 {} → {}），旧访问码即刻失效", epoch - 1, epoch));
  }
  args.password = "New2345678ab";
  args.device_id = 31;
  auto run = build_host_config(args);
  ASSERT_TRUE(run);
  const HostIdentity id = stored();
  EXPECT_EQ(id.access_code, "New2345678ab");
  EXPECT_EQ(id.device_id, 31u);
  EXPECT_EQ(run->config.key, crypto::Secret32(crypto::sha256("New2345678ab")));
}

// A device id equal to the stored one leaves the file bytes untouched; a different one changes
// only device_id and produces no notice.
TEST_F(RunConfigTest, DeviceIdIsWrittenOnlyWhenItDiffers) {
  const HostIdentity before = seed();
  const std::string text_before = file_text(path_);
  Args args = with_config();
  args.device_id = 4242;
  auto same = build_host_config(args);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->notice);
  EXPECT_EQ(file_text(path_), text_before);

  args.device_id = 5151;
  auto other = build_host_config(args);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->notice);
  HostIdentity expected = before;
  expected.device_id = 5151;
  EXPECT_EQ(stored(), expected) << "nothing else changes, updated_at and cred_epoch included";
  EXPECT_EQ(other->config.device_id, 5151u);
}

// Zero is refused both when the file would be created and when a stored identity would be updated
// alongside a password; the file is neither created nor changed.
TEST_F(RunConfigTest, DeviceIdZeroIsRefusedBeforeAnythingIsWritten) {
  Args args = with_config();
  args.device_id = 0;
  auto first = build_host_config(args);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().chain(), "host.json 中 device_id 不能为 0");
  EXPECT_FALSE(std::filesystem::exists(path_));

  seed();
  const std::string text_before = file_text(path_);
  args.password = "x";
  EXPECT_FALSE(build_host_config(args));
  EXPECT_EQ(file_text(path_), text_before);
}

// remove_all before each code makes every round a first run; seed then sets up the later-start
// case for the same weak code.
TEST_F(RunConfigTest, AWeakPasswordIsRefusedOnTheFirstRunAndLaterBeforeAnythingIsWritten) {
  for (std::string_view weak : testing::kWeakCodes) {
    std::filesystem::remove_all(path_.parent_path());
    Args args = with_config();
    args.password = std::string(weak);
    auto first = build_host_config(args);
    ASSERT_FALSE(first) << weak;
    EXPECT_EQ(first.error().chain(), testing::kInvalidCodeText) << weak;
    EXPECT_FALSE(std::filesystem::exists(path_)) << weak;

    seed();
    const std::string text_before = file_text(path_);
    auto later = build_host_config(args);
    ASSERT_FALSE(later) << weak;
    EXPECT_EQ(later.error().chain(), testing::kInvalidCodeText) << weak;
    EXPECT_EQ(file_text(path_), text_before) << weak;
  }
}

// The soft-fingerprint line comes from the stored mac_soft on every start, so even a start with
// nothing else to report gets a notice, beginning with a newline.
TEST_F(RunConfigTest, ASoftFingerprintAddsItsLineAtEveryStart) {
  seed(/*mac_soft=*/true);
  auto plain = build_host_config(with_config());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->notice, std::string("\n") + kSoftLine);

  Args args = with_config();
  args.password = "Ab3dEf7gHj9k";
  auto changed = build_host_config(args);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->notice,
            std::string("访问码已更新（凭据纪元 5 → 6），旧访问码即刻失效\n") + kSoftLine);
}

TEST_F(RunConfigTest, AHostJsonOthersCouldHaveWrittenStopsTheStart) {
  // Each round leaves one of the two too open: a 0700 folder holding a 0666 file, or a 0777 folder
  // holding a 0600 file; both refuse the start before the new code is written, and the folder is
  // set back to 0700 so the next seed can write.
  for (unsigned folder_mode : {0700u, 0777u}) {
    seed();
    ::chmod(path_.c_str(), folder_mode == 0700u ? 0666 : 0600);
    ::chmod(path_.parent_path().c_str(), folder_mode);
    const std::string text_before = file_text(path_);
    Args args = with_config();
    args.password = "New2345678ab";
    auto run = build_host_config(args);
    ASSERT_FALSE(run) << folder_mode;
    EXPECT_TRUE(run.error().chain().starts_with(path_.string() + " 不可信（"))
        << run.error().chain();
    EXPECT_EQ(file_text(path_), text_before) << "nothing written";
    ::chmod(path_.parent_path().c_str(), 0700);
  }
}

// Another writer (a host renewing its code, the application) may hold the identity folder's
// lock for a while; a start that writes nothing does not wait for it.
TEST_F(RunConfigTest, AStartThatWritesNothingIgnoresABusyIdentityFolder) {
  const HostIdentity seeded = seed();
  // 0ms makes acquire return at once; the test keeps the folder lock for the whole loop, acting as
  // the other writer.
  auto other_writer = platform::FolderLock::acquire(path_.parent_path(), 0ms);
  ASSERT_TRUE(other_writer) << other_writer.error().chain();
  // No device id, and a device id equal to the stored one: neither needs a write, so both must
  // succeed without taking the lock.
  for (const std::optional<std::uint32_t> device_id :
       {std::optional<std::uint32_t>(), std::optional(seeded.device_id)}) {
    Args args = with_config();
    args.device_id = device_id;
    const auto started = std::chrono::steady_clock::now();
    auto run = build_host_config(args);
    ASSERT_TRUE(run) << run.error().chain();
    EXPECT_EQ(run->config.device_id, seeded.device_id);
    EXPECT_EQ(run->config.key, crypto::Secret32(*seeded.device_key()));
    // The lock's limit is 10 s: a start that waited for it would take all of it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, identity::kIdentityLockLimit / 2);
  }
  // Neither start changed the stored identity.
  EXPECT_EQ(stored(), seeded);
}

// Loading errors pass through unchanged: a truncated JSON gives the parse error with the path, and
// a device_token of 'z' characters fails when the key is decoded from hex.
TEST_F(RunConfigTest, IdentityErrorsComeBackUnchanged) {
  std::filesystem::create_directories(path_.parent_path());
  std::ofstream(path_) << "{";
  auto run = build_host_config(with_config());
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().display().starts_with("host.json 解析失败（" + path_.string() + "）："))
      << run.error().chain();

  HostIdentity bad = seed();
  bad.device_token = std::string(64, 'z');
  ASSERT_TRUE(bad.save(path_));
  auto undecodable = build_host_config(with_config());
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().chain(), "非法 hex 字符");
}

}  // namespace
}  // namespace ov::host
