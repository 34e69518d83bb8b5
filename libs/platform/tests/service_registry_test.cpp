/*
 * Covers the file-based service registry and its control messages. register_service writes a
 * private folder holding service.json under a root, and load_service reads it back.
 * write_service_state and query_service_state hold the run state, and delete_service removes the
 * folder. A second registration never overwrites the first, names that leave the root and damaged
 * service.json are refused, control text parses only in its exact form, and a process without a
 * control descriptor gets an error.
 */
#include "platform/service/service_registry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/service/service_control.h"
#include "platform/service/service_state.h"
#include "tests/support/scoped_state.h"

namespace ov::platform {
namespace {

using testsupport::mode_bits;
using testsupport::ScratchDir;

ServiceEntry host_entry() {
  ServiceEntry entry;
  entry.name = "ov-host";
  entry.display_name = "Vantorra";
  entry.description = "Vantorra 远程桌面被控服务";
  entry.program = "/opt/ovalink/ovalink";
  // The arguments include a blank and a quote, to show that each survives storage as one argument.
  entry.arguments = {"host", "--name", "install", "--service", "with blank", "quote\"d"};
  return entry;
}

TEST(ServiceRegistryTest, RegistersOnceKeepsEveryArgumentAndRemovesWholly) {
  ScratchDir root;
  ASSERT_TRUE(register_service(root.path(), host_entry()));
  EXPECT_EQ(mode_bits(service_folder(root.path(), "ov-host")), 0700u);
  EXPECT_EQ(mode_bits(service_folder(root.path(), "ov-host") / "service.json"), 0600u);
  // A fresh registration reads back as state 1, which the message calls stopped.
  EXPECT_EQ(query_service_state(root.path(), "ov-host"), 1u) << "registered stopped";

  auto again = host_entry();
  again.arguments = {"other"};
  auto second = register_service(root.path(), again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "指定的服务已存在：ov-host");

  auto loaded = load_service(root.path(), "ov-host");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->arguments, host_entry().arguments) << "the first registration stays";
  EXPECT_EQ((*loaded)->program, "/opt/ovalink/ovalink");
  // start_mode and account were never set in host_entry, so these are defaults filled in by
  // registering or loading.
  EXPECT_EQ((*loaded)->start_mode, "auto");
  EXPECT_EQ((*loaded)->account, "LocalSystem");

  ASSERT_TRUE(write_service_state(root.path(), "ov-host", ServiceState::Running));
  EXPECT_TRUE(host_service_running(root.path()));

  ASSERT_TRUE(delete_service(root.path(), "ov-host"));
  EXPECT_FALSE(std::filesystem::exists(service_folder(root.path(), "ov-host")));
  auto gone = load_service(root.path(), "ov-host");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // A starter still running after the removal does not bring the folder back.
  EXPECT_FALSE(write_service_state(root.path(), "ov-host", ServiceState::Stopped));
  EXPECT_FALSE(std::filesystem::exists(service_folder(root.path(), "ov-host")));
  auto twice = delete_service(root.path(), "ov-host");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().display(), "指定的服务未安装：ov-host");
}

TEST(ServiceRegistryTest, EntriesVanishingDuringTheRemovalDoNotFailIt) {
  ScratchDir root;
  ASSERT_TRUE(register_service(root.path(), host_entry()));
  const auto folder = service_folder(root.path(), "ov-host");
  constexpr int kFiles = 4000;
  // The extra files make the removal long enough for the other thread to delete entries while
  // delete_service is still walking the folder.
  for (int i = 0; i < kFiles; ++i) std::ofstream(folder / std::to_string(i)) << i;
  // Another process clearing its own entries at the same time.
  std::thread other([&] {
    for (int i = kFiles - 1; i >= 0; --i) std::filesystem::remove(folder / std::to_string(i));
  });
  const auto deleted = delete_service(root.path(), "ov-host");
  other.join();
  // Entries that vanish before delete_service reaches them must not turn into an error.
  ASSERT_TRUE(deleted) << deleted.error().chain();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(ServiceRegistryTest, NamesThatLeaveTheRootAndBrokenEntriesAreRefused) {
  ScratchDir root;
  // An empty name, a dot, a double dot or a name with a slash would point at the root, its parent
  // or a subfolder, so both register and load refuse them.
  for (const char* name : {"", ".", "..", "../x", "a/b"}) {
    auto entry = host_entry();
    entry.name = name;
    EXPECT_FALSE(register_service(root.path(), entry)) << name;
    EXPECT_FALSE(load_service(root.path(), name)) << name;
  }
  std::filesystem::create_directories(root.path() / "ov-host");
  // An empty text, unterminated or non-object JSON, missing fields, and a complete entry whose
  // name differs from its folder all count as damaged.
  for (const char* text : {"", "{", "[]", R"({"name":"ov-host"})",
                           R"({"name":"other","display_name":"","description":"",
                               "start_mode":"auto","account":"","program":"/x","arguments":[]})"}) {
    std::ofstream(root.path() / "ov-host" / "service.json") << text;
    auto loaded = load_service(root.path(), "ov-host");
    ASSERT_FALSE(loaded) << text;
    EXPECT_TRUE(loaded.error().display().starts_with("服务登记已损坏")) << text;
  }
}

TEST(ServiceControlTest, MessagesParseOnlyInTheirExactForm) {
  const ServiceStatus running{ServiceState::Running, kAcceptStop, 0};
  auto status = parse_control_message(status_text(running));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, ControlMessage::Kind::Status);
  EXPECT_EQ(status->status, running);
  auto control = parse_control_message(control_text(kControlStop));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->kind, ControlMessage::Kind::Control);
  EXPECT_EQ(control->value, kControlStop);
  for (const char* text :
       {"", "CONTROL", "CONTROL 1 2", "CONTROL -1", "CONTROL x", "control 1", "CONTROL  1",
        "STATUS 4 1", "STATUS 0 1 0", "STATUS 8 1 0", "ANSWER 99999999999", "HELLO 1"}) {
    EXPECT_FALSE(parse_control_message(text)) << text;
  }
}

TEST(ServiceControlTest, AProcessNotStartedByAStarterHasNoControlLine) {
  for (const char* value : {static_cast<const char*>(nullptr), "", "x", "0", "99999"}) {
    // Passing nullptr to ScopedEnv unsets the variable, which covers the case where no starter set
    // it.
    testsupport::ScopedEnv env(std::string(kServiceControlFdVariable).c_str(), value);
    auto line = service_control_from_environment();
    ASSERT_FALSE(line) << (value ? value : "unset");
    // Unset, empty, non-numeric or unusable descriptor values all give the same os error 1063.
    EXPECT_NE(line.error().display().find("os error 1063"), std::string::npos);
  }
}

}  // namespace
}  // namespace ov::platform
