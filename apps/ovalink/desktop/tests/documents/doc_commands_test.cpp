/*
 * Tests the desktop document commands that pages call. Each command is spawned on the fixture's
 * runtime with a context naming the app, the shared AppState and the "viewer" caller, while the
 * fixture's document task, fed and read by hand, stands in for the session and the host. The tests
 * check the answers with no session, one transfer at a time, a session ending mid-pull, the local
 * inbox folder and the dispatcher's command names. They also check how the inbox folder is chosen
 * and how free names are counted.
 */
#include "desktop/documents/doc_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "apps/ovalink/desktop/tests/documents/doc_test_host.h"
#include "apps/ovalink/desktop/tests/support/call_command.h"
#include "desktop/app/app_state.h"
#include "desktop/app/dispatcher.h"
#include "desktop/documents/local_inbox.h"
#include "platform/process/recording_launcher.h"

namespace ov::desktop::testing {
namespace {

namespace fs = std::filesystem;

// Adds an AppState to the document task fixture; once connect() has run, its session carries the
// sender of that task's command channel.
class DocCommandsTest : public DocTaskFixture {
 protected:
  /// A session whose document sender reaches the fixture's task.
  void connect() {
    // The task must run first, because start() makes the command channel whose sender the session
    // then takes.
    start(short_waits());
    // store_session awaits the session lock, so it runs on the runtime; block_on keeps connect()
    // from returning before the session exists.
    rt_.block_on(store_session(&state_, commands_));
  }
  // Takes the session lock before replacing the session, so a command reading state->session never
  // sees it half set.
  static asio::awaitable<void> store_session(AppState* state, rt::UnboundedSender<DocCommand> tx) {
    auto lock = co_await state->session_lock.lock();
    state->session.emplace();
    state->session->doc_tx = std::move(tx);
  }
  CommandContext ctx() { return {&app_, &state_, "viewer"}; }
  rt::Task<CommandResult> run(asio::awaitable<CommandResult> command) {
    return rt_.spawn(std::move(command));
  }
  // A failed join becomes the error "task failed", so every check compares plain CommandResult
  // values.
  CommandResult finish(rt::Task<CommandResult>& task) {
    auto joined = rt_.block_on(task.join());
    if (!joined) return std::unexpected(std::string("task failed"));
    return std::move(*joined);
  }

  // Shared by every command of a test; its doc_busy flag marks a transfer in progress and is
  // checked to be clear after each one ends.
  AppState state_;
};

// The JSON a transfer command answers on success or cancel; a cancelled send answers true with an
// empty name and path.
Json transfer_result(bool cancelled, const std::string& name, const std::string& path) {
  return {{"cancelled", cancelled}, {"name", name}, {"path", path}};
}

TEST_F(DocCommandsTest, WithoutASessionTheTransferCommandsSaySo) {
  const fs::path file = home_.path() / "a.txt";
  write_bytes(file, pattern_bytes(3));
  // A chosen file lets send_document get past its file dialog and reach the session check.
  app_.set_chosen_file(file);
  auto pull = run(pull_remote_doc(ctx(), {{"name", "a.txt"}}));
  auto list = run(list_remote_docs(ctx(), Json::object()));
  auto send = run(send_document(ctx(), Json::object()));
  // All three give the same error with no session; finish blocks on each join, so none is left
  // running.
  for (auto* task : {&pull, &list, &send}) {
    auto result = finish(*task);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "未连接，无法传输文档");
  }
  // The dialog opened first, titled as the user sees it.
  EXPECT_EQ(app_.chooser_titles(), std::vector<std::string>{"选择要发送的文件"});

  // With no file chosen, the send answers as cancelled rather than as an error, and the busy flag
  // stays clear.
  app_.set_chosen_file(std::nullopt);
  auto cancelled = run(send_document(ctx(), Json::object()));
  EXPECT_EQ(finish(cancelled), CommandResult(transfer_result(true, "", "")));
  EXPECT_FALSE(state_.doc_busy.load());
}

TEST_F(DocCommandsTest, APullAnswersTheSavedFilesNameAndPath) {
  connect();
  // A report.pdf already in the local inbox pushes the pulled file to the next free name, report
  // (2).pdf.
  fs::create_directories(inbox());
  write_bytes(inbox() / "report.pdf", pattern_bytes(1));
  auto pull = run(pull_remote_doc(ctx(), {{"name", "report.pdf"}}));
  auto request = to_host();
  ASSERT_TRUE(request);
  // The flag is held from the request until the answer, so it is already set once the request
  // reached the host side.
  EXPECT_TRUE(state_.doc_busy.load());
  // Plays the host for transfer id 1: Accept, 100 bytes in acknowledged chunks, then Done.
  serve_pull(1, pattern_bytes(100), "report.pdf");
  const std::string path = (inbox() / "report (2).pdf").string();
  EXPECT_EQ(finish(pull), CommandResult(transfer_result(false, "report (2).pdf", path)));
  EXPECT_FALSE(state_.doc_busy.load());

  auto missing = run(pull_remote_doc(ctx(), Json::object()));
  ASSERT_FALSE(finish(missing));
}

TEST_F(DocCommandsTest, OneTransferAtATimeAndTheListingWaitsForIt) {
  connect();
  const fs::path file = home_.path() / "a.txt";
  write_bytes(file, pattern_bytes(3));
  app_.set_chosen_file(file);
  auto push = run(send_document(ctx(), Json::object()));
  auto offer = to_host();
  ASSERT_TRUE(offer);

  // While the push holds the flag, each other transfer command is turned away at once, and the
  // listing gets its own wording.
  auto second_push = run(send_document(ctx(), Json::object()));
  auto second_pull = run(pull_remote_doc(ctx(), {{"name", "b.txt"}}));
  auto list = run(list_remote_docs(ctx(), Json::object()));
  EXPECT_EQ(finish(second_push), CommandResult(std::unexpected("已有文档正在传输")));
  EXPECT_EQ(finish(second_pull), CommandResult(std::unexpected("已有文档正在传输")));
  EXPECT_EQ(finish(list), CommandResult(std::unexpected("文档正在传输，请稍候再刷新")));
  EXPECT_TRUE(state_.doc_busy.load());  // still the running push's

  // A push answers the name the host saved under, with an empty local path.
  from_host(FileMessage::Done{1, "a (2).txt"});
  EXPECT_EQ(finish(push), CommandResult(transfer_result(false, "a (2).txt", "")));
  EXPECT_FALSE(state_.doc_busy.load());

  // The listing goes out only after the push ended; the host's List reply becomes dir plus name
  // and size entries, in the host's order.
  auto listing = run(list_remote_docs(ctx(), Json::object()));
  ASSERT_TRUE(to_host());
  from_host(FileMessage::List{"/srv/in", {{3, "a (2).txt"}, {9, "x"}}});
  const Json want = {
      {"dir", "/srv/in"},
      {"entries", {{{"name", "a (2).txt"}, {"size", 3}}, {{"name", "x"}, {"size", 9}}}}};
  EXPECT_EQ(finish(listing), CommandResult(want));
}

TEST_F(DocCommandsTest, TheSessionEndingMidPullAnswersDisconnectedAndFreesTheNextTransfer) {
  connect();
  auto pull = run(pull_remote_doc(ctx(), {{"name", "big.bin"}}));
  ASSERT_TRUE(to_host());
  // Accept announces 1000 bytes but only 10 arrive, so the pull is mid-transfer when the task
  // stops.
  from_host(FileMessage::Accept{1, 1000});
  from_host(FileMessage::Chunk{1, 0, false, pattern_bytes(10)});
  // The ack of that chunk shows the task took it before the stop.
  ASSERT_TRUE(to_host());
  // Aborting the task ends the pending pull: it answers disconnected, the flag clears and no
  // partial file stays in the inbox.
  stop();
  EXPECT_EQ(finish(pull), CommandResult(std::unexpected("连接已断开")));
  EXPECT_FALSE(state_.doc_busy.load());
  EXPECT_TRUE(names_in(inbox()).empty());

  // The session's sender now leads nowhere.
  auto again = run(pull_remote_doc(ctx(), {{"name", "big.bin"}}));
  // The session still holds the old sender, whose receiver went with the stopped task, so a new
  // pull also answers disconnected and leaves the flag clear.
  EXPECT_EQ(finish(again), CommandResult(std::unexpected("连接已断开")));
  EXPECT_FALSE(state_.doc_busy.load());
}

TEST_F(DocCommandsTest, TheLocalInboxIsToldAndOpenedWithTheFileManager) {
  const std::string path = inbox().string();
  // The first call creates the inbox folder as well as answering its path; the second finds it
  // there and answers the same.
  EXPECT_EQ(local_doc_dir(ctx(), Json::object()), CommandResult(Json(path)));
  EXPECT_TRUE(fs::is_directory(inbox()));
  EXPECT_EQ(local_doc_dir(ctx(), Json::object()), CommandResult(Json(path)));

  platform::RecordingProcessLauncher launcher;
  // Opening answers null and has the launcher run xdg-open with the inbox path as its only
  // argument.
  EXPECT_EQ(open_doc_dir_with(launcher), CommandResult(Json(nullptr)));
  const std::vector<platform::RecordingProcessLauncher::Call> calls = {{"xdg-open", {path}}};
  EXPECT_EQ(launcher.calls(), calls);
  // A launcher failure is passed up as its message after a fixed prefix.
  launcher.fail_with("No such file or directory");
  EXPECT_EQ(open_doc_dir_with(launcher),
            CommandResult(std::unexpected("无法打开文件夹：No such file or directory")));
}

TEST_F(DocCommandsTest, ThePagesReachTheCommandsThroughTheDispatcher) {
  // Built on the same app, state and runtime, so commands called by name share the fixture's
  // state.
  CommandTable table(app_, state_, rt_);
  register_documents_commands(table);
  auto call = [&](std::string name, Json args) {
    return testing::call_command(table, std::move(name), std::move(args), "viewer");
  };
  EXPECT_EQ(call("local_doc_dir", Json::object()), CommandResult(Json(inbox().string())));
  EXPECT_EQ(call("list_remote_docs", Json::object()),
            CommandResult(std::unexpected("未连接，无法传输文档")));
  EXPECT_EQ(call("pull_remote_doc", {{"name", "a.txt"}}),
            CommandResult(std::unexpected("未连接，无法传输文档")));
  // With no chosen file, send_document answers cancelled without needing a session.
  app_.set_chosen_file(std::nullopt);
  EXPECT_EQ(call("send_document", Json::object()), CommandResult(transfer_result(true, "", "")));
}

TEST(LocalInboxTest, TheFolderComesFromUserprofileThenHomeNeverTheWorkingFolder) {
  testsupport::ScratchDir profile;
  testsupport::ScratchDir home;
  testsupport::ScratchDir cwd;
  // An empty working folder shows that no inbox is made relative to it.
  testsupport::ScopedCwd in_cwd(cwd.path());
  {
    testsupport::ScopedEnv a("USERPROFILE", profile.path().c_str());
    testsupport::ScopedEnv b("HOME", home.path().c_str());
    // USERPROFILE wins over HOME when both are set; the inbox is Documents/ovalink under it.
    EXPECT_EQ(inbox_dir(), profile.path() / "Documents" / "ovalink");
  }
  {
    testsupport::ScopedEnv a("USERPROFILE", nullptr);
    testsupport::ScopedEnv b("HOME", home.path().c_str());
    EXPECT_EQ(inbox_dir(), home.path() / "Documents" / "ovalink");
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));
  {
    // A file where the folder should be.
    write_bytes(profile.path() / "blocked", {});
    // USERPROFILE names a plain file, so the folders cannot be made under it and inbox_dir answers
    // an error.
    testsupport::ScopedEnv a("USERPROFILE", (profile.path() / "blocked").c_str());
    auto dir = inbox_dir();
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().starts_with("无法创建本机收件箱：")) << dir.error();
  }
}

TEST(LocalInboxTest, FreeNamesCountUpBeforeTheExtension) {
  testsupport::ScratchDir dir;
  const fs::path d = dir.path();
  EXPECT_EQ(unique_inbox_name(d, "a.tar.gz"), d / "a.tar.gz");
  write_bytes(d / "a.tar.gz", {});
  // The counter goes before the last extension only: a.tar.gz becomes a.tar (2).gz.
  EXPECT_EQ(unique_inbox_name(d, "a.tar.gz"), d / "a.tar (2).gz");
  write_bytes(d / ".profile", {});
  // A name that starts with its only dot has no extension, so the counter goes at its end.
  EXPECT_EQ(unique_inbox_name(d, ".profile"), d / ".profile (2)");
  // A dangling link holds its name.
  fs::create_symlink(d / "nowhere", d / "link.txt");
  // The link's target is missing, yet its name still counts as taken.
  EXPECT_EQ(unique_inbox_name(d, "link.txt"), d / "link (2).txt");
  write_bytes(d / "full", {});
  // "full" and every name from "full (2)" to "full (9999)" exist.
  for (int n = 2; n <= 9999; ++n) write_bytes(d / ("full (" + std::to_string(n) + ")"), {});
  // With all those taken, the lookup gives up with an error instead of counting on.
  auto none = unique_inbox_name(d, "full");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "本机收件箱中同名文件过多");
}

}  // namespace
}  // namespace ov::desktop::testing
