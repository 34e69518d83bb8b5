#include "desktop/documents/doc_transfer_task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "apps/ovalink/desktop/tests/documents/doc_test_host.h"
#include "host/documents/doc_transfers.h"

namespace ov::desktop::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DocTransferTaskTest : public DocTaskFixture {};

// The Error the task queues when it abandons a transfer the host did not end itself; tests compare
// against it to check that the host was told.
FileMessage interrupted(std::uint32_t id) { return FileMessage::Error{id, "传输中断"}; }

TEST_F(DocTransferTaskTest, APushSendsAcknowledgedChunksAndReportsProgressAndTheSavedName) {
  start();
  const Bytes data = pattern_bytes(kMiB);
  const fs::path file = home_.path() / "report.bin";
  write_bytes(file, data);
  auto answer = push(file);

  auto offer = to_host();
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, FileMessage(FileMessage::Offer{1, kMiB, "report.bin"}));
  from_host(FileMessage::Accept{1, 0});
  Bytes received;
  for (;;) {
    auto message = to_host();
    ASSERT_TRUE(message);
    // Index 3 of the message variant is Chunk, the alternative read on the next line, so the
    // assert stops the test before std::get could throw; if the task sent an Error instead, its
    // text is printed.
    ASSERT_EQ(message->value.index(), 3u)
        << (std::holds_alternative<FileMessage::Error>(message->value)
                ? std::get<FileMessage::Error>(message->value).message
                : "");
    auto& chunk = std::get<FileMessage::Chunk>(message->value);
    EXPECT_EQ(chunk.transfer_id, 1u);
    EXPECT_EQ(chunk.offset, received.size());
    EXPECT_LE(chunk.data.size(), host::kDocumentChunk);
    received.insert(received.end(), chunk.data.begin(), chunk.data.end());
    // The last flag must be set on exactly the chunk that brings the total to kMiB (1048576
    // bytes), and on no earlier one.
    EXPECT_EQ(chunk.last, received.size() == kMiB);
    if (chunk.last) break;
    // The Ack carries the cumulative count of bytes received. The task sends the next chunk only
    // after an Ack that matches what it sent; a mismatched count is ignored, as the late-replies
    // test shows.
    from_host(FileMessage::Ack{1, received.size()});
  }
  EXPECT_EQ(received, data);
  // The host's Done names the file as it saved it, which may differ from the offered name; that
  // name becomes the push's answer.
  from_host(FileMessage::Done{1, "report (2).bin"});

  auto saved = answer.wait(rt_);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, "report (2).bin");
  // The progress events step by 294912 bytes (0, 294912, 589824, 884736), and a push ends with
  // done at the full size instead of a last progress event.
  const std::vector<Json> expected = {
      file_event("progress", "push", "report.bin", 0, kMiB),
      file_event("progress", "push", "report.bin", 294912, kMiB),
      file_event("progress", "push", "report.bin", 589824, kMiB),
      file_event("progress", "push", "report.bin", 884736, kMiB),
      file_event("done", "push", "report (2).bin", kMiB, kMiB, "已保存到对方收件箱"),
  };
  EXPECT_EQ(file_events(), expected);
  // A completed push leaves nothing more for the host, in particular no interruption Error.
  EXPECT_TRUE(host_hears_nothing());
}

TEST_F(DocTransferTaskTest, APullLandsUnderAFreeNameWithProgressAndLeavesNoPartialFile) {
  start();
  fs::create_directories(inbox());
  write_bytes(inbox() / "report.pdf", pattern_bytes(3));
  write_bytes(inbox() / "report (2).pdf", pattern_bytes(4));
  const Bytes data = pattern_bytes(kMiB);
  // Leading and trailing spaces and the trailing dot are trimmed before the Pull is sent, so the
  // host is asked for "report.pdf".
  auto answer = pull(" report.pdf. ");

  auto request = to_host();
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, FileMessage(FileMessage::Pull{1, "report.pdf"}));
  serve_pull(1, data, "report.pdf");

  auto saved = answer.wait(rt_);
  ASSERT_TRUE(saved && *saved) << (saved ? saved->error() : "dropped");
  // "report.pdf" and "report (2).pdf" already exist, so the first free name is "report (3).pdf".
  EXPECT_EQ(**saved, (inbox() / "report (3).pdf").string());
  EXPECT_EQ(read_bytes(inbox() / "report (3).pdf"), data);
  // Exactly the three names remain, so no partial or temporary file survives the pull.
  EXPECT_EQ(names_in(inbox()),
            (std::vector<std::string>{"report (2).pdf", "report (3).pdf", "report.pdf"}));
  const std::vector<Json> expected = {
      file_event("progress", "pull", "report.pdf", 0, 0),
      file_event("progress", "pull", "report.pdf", 294912, kMiB),
      file_event("progress", "pull", "report.pdf", 589824, kMiB),
      file_event("progress", "pull", "report.pdf", 884736, kMiB),
      file_event("progress", "pull", "report.pdf", kMiB, kMiB),
      file_event("done", "pull", "report (3).pdf", kMiB, kMiB, "已保存到本机收件箱"),
  };
  EXPECT_EQ(file_events(), expected);
}

/// One way a pull goes wrong after the host accepted it; nothing may stay in the inbox.
struct PullFailure {
  std::string what;
  // The size the host announces in its Accept.
  std::uint64_t size;
  std::vector<FileMessage> host_sends;  // after Accept (each chunk is acknowledged)
  bool close_incoming;
  // The error text the pull command must answer with.
  std::string answer;
  bool interrupt_sent;  // "传输中断" queued for the host
  bool error_event;
};

TEST_F(DocTransferTaskTest, AFailedPullLeavesNoFileAndTellsTheHostWhenItDidNotEndIt) {
  const Bytes four = pattern_bytes(4);
  const std::vector<PullFailure> cases = {
      {"offset skips ahead",
       10,
       {FileMessage::Chunk{1, 2, false, four}},
       false,
       "文档块顺序错误",
       true,
       false},
      {"chunk beyond the size",
       6,
       {FileMessage::Chunk{1, 0, false, four}, FileMessage::Chunk{1, 4, true, four}},
       false,
       "文档块顺序错误",
       true,
       false},
      {"last chunk short",
       10,
       {FileMessage::Chunk{1, 0, true, four}},
       false,
       "文档大小不符",
       true,
       false},
      {"Done before the end",
       10,
       {FileMessage::Chunk{1, 0, false, four}, FileMessage::Done{1, "x"}},
       false,
       "文档大小不符",
       false,
       false},
      {"host error",
       10,
       {FileMessage::Chunk{1, 0, false, four}, FileMessage::Error{1, "磁盘坏了"}},
       false,
       "磁盘坏了",
       false,
       true},
      {"host goes silent",
       10,
       {FileMessage::Chunk{1, 0, false, four}},
       false,
       "对方响应超时",
       true,
       true},
      {"session ends", 10, {FileMessage::Chunk{1, 0, false, four}}, true, "连接已断开", true, true},
      {"size above the limit",
       host::kMaxDocumentSize + 1,
       {},
       false,
       "文件超过 512MB 上限",
       true,
       false},
  };
  for (const PullFailure& row : cases) {
    SCOPED_TRACE(row.what);
    // Each row gets a fresh task, so the id is 1 again and the events start empty. On the first
    // row stop is a no-op, because nothing is running yet.
    stop();
    app_.clear();
    start(short_waits());
    auto answer = pull("doc.txt");
    // This is the Pull request; its id is 1 on the fresh task.
    ASSERT_TRUE(to_host());
    from_host(FileMessage::Accept{1, row.size});
    for (const FileMessage& message : row.host_sends) from_host(message);
    if (row.close_incoming) close_incoming();
    // With short_waits, the silent-host row fails after the 400 ms per-chunk wait.
    auto result = answer.wait(rt_);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), row.answer);
    std::vector<FileMessage> told;
    for (FileMessage& message : drain_to_host()) {
      // The acknowledgements of the chunks taken are not the point here.
      if (!std::holds_alternative<FileMessage::Ack>(message.value))
        told.push_back(std::move(message));
    }
    EXPECT_EQ(told, row.interrupt_sent ? std::vector<FileMessage>{interrupted(1)}
                                       : std::vector<FileMessage>{});
    // The streamed front() is evaluated only when the expectation fails, which is when the list is
    // not empty.
    EXPECT_TRUE(names_in(inbox()).empty()) << names_in(inbox()).front();
    const auto events = file_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["phase"] == "error", row.error_event) << events.back();
  }
}

TEST_F(DocTransferTaskTest, StoppingTheTaskMidPullDeletesTheFileDropsTheReplyAndTellsTheHost) {
  start();
  auto answer = pull("big.bin");
  ASSERT_TRUE(to_host());
  from_host(FileMessage::Accept{1, 1000});
  from_host(FileMessage::Chunk{1, 0, false, pattern_bytes(100)});
  // The task acknowledges a chunk only after writing it, so the partial file now exists in the
  // inbox.
  ASSERT_TRUE(to_host());  // its Ack: the chunk is on disk
  EXPECT_EQ(names_in(inbox()).size(), 1u);

  stop();
  // Stopping the task drops the reply without answering, so wait yields no value rather than an
  // error.
  EXPECT_FALSE(answer.wait(rt_).has_value());
  auto told = to_host();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, interrupted(1));
  EXPECT_TRUE(names_in(inbox()).empty());
}

TEST_F(DocTransferTaskTest, AnEmptyDocumentIsSavedEvenWithoutTheHostsDone) {
  start(short_waits());
  auto answer = pull("empty.txt");
  ASSERT_TRUE(to_host());
  from_host(FileMessage::Accept{1, 0});
  // With size 0, the Accept alone completes the pull: no chunk or Done is awaited. Otherwise the
  // 400 ms wait would turn this into a time-out error.
  auto saved = answer.wait(rt_);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(fs::file_size(inbox() / "empty.txt"), 0u);
  EXPECT_EQ(file_events().back(),
            file_event("done", "pull", "empty.txt", 0, 0, "已保存到本机收件箱"));
  // A finished empty pull sends no interruption.
  EXPECT_TRUE(host_hears_nothing());
}

TEST_F(DocTransferTaskTest, UnusableNamesAreRefusedWithoutAskingTheHost) {
  start();
  const std::vector<std::string> names = {"",
                                          " . ",
                                          "..",
                                          "a/b",
                                          "a\\b",
                                          "c:x",
                                          "a*b",
                                          "a?b",
                                          "a\"b",
                                          "a<b",
                                          "a>b",
                                          "a|b",
                                          std::string{'a', '\x01', 'b'},
                                          std::string{'a', '\x7f', 'b'},
                                          "a\u0085b",
                                          "\xff\xfe.txt",
                                          "../../etc/passwd",
                                          std::string(181, 'a')};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto answer = pull(name);
    auto result = answer.wait(rt_);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), "文件名无效");
  }
  // 180 bytes after cleaning is still a name.
  auto answer = pull(std::string(180, 'a') + " ..");
  // If any refused name had queued a Pull, this would read that message and the name check below
  // would fail.
  auto request = to_host();
  ASSERT_TRUE(request);
  EXPECT_EQ(std::get<FileMessage::Pull>(request->value).name, std::string(180, 'a'));
  EXPECT_TRUE(app_.wait_for_event("gui://file"));
  EXPECT_EQ(file_events().size(), 1u);
}

TEST_F(DocTransferTaskTest, AHostileHostsTextsNeverNameALocalFile) {
  start();
  auto listing = list();
  ASSERT_TRUE(to_host());
  from_host(FileMessage::List{"C:\\inbox\x1b[2J",
                              {{5, "../../escape.txt"}, {6, "<img src=x onerror=alert(1)>"}}});
  auto listed = listing.wait(rt_);
  ASSERT_TRUE(listed && *listed);
  // Listed as sent: the page shows these as text.
  EXPECT_EQ((*listed)->entries.at(0).name, "../../escape.txt");

  auto refused = pull((*listed)->entries.at(0).name);
  auto result = refused.wait(rt_);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "文件名无效");

  // The host's Done text in a pull is ignored: the file has the name we asked for.
  auto answer = pull("plain.txt");
  auto request = to_host();
  ASSERT_TRUE(request);
  // The Done name tries to point outside the inbox. The task keeps the name it asked for.
  serve_pull(std::get<FileMessage::Pull>(request->value).transfer_id, pattern_bytes(10),
             "../../../tmp/owned");
  auto saved = answer.wait(rt_);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(names_in(inbox()), std::vector<std::string>{"plain.txt"});
  // Only the inbox folder exists under home, so nothing was written outside it.
  EXPECT_EQ(names_in(home_.path()), (std::vector<std::string>{"Documents"}));
}

TEST_F(DocTransferTaskTest, PushLimitsAndFilesThatCannotBeRead) {
  start(short_waits());
  const fs::path too_big = home_.path() / "too_big.bin";
  const fs::path at_limit = home_.path() / "at_limit.bin";
  write_bytes(too_big, {});
  write_bytes(at_limit, {});
  // resize_file extends the empty files to the sizes needed without writing their contents.
  fs::resize_file(too_big, host::kMaxDocumentSize + 1);
  fs::resize_file(at_limit, host::kMaxDocumentSize);
  const fs::path fifo = home_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Row {
    fs::path path;
    std::string answer;
  };
  const std::vector<Row> rows = {
      {too_big, "文件超过 512MB 上限"},
      {home_.path() / "missing.bin", "无法读取文件：No such file or directory"},
      {home_.path(), "无法读取文件：Is a directory"},
      {fifo, "无法读取文件：not a regular file"},
      {home_.path() / "..", "文件名无效"},
      {fs::path("/"), "文件名无效"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto result = push(row.path).wait(rt_);
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error(), row.answer);
  }
  // None of the refused pushes reached the host or emitted an event.
  EXPECT_TRUE(host_hears_nothing());
  EXPECT_TRUE(file_events().empty());

  // Exactly at the limit is offered; the host's refusal is the answer.
  auto answer = push(at_limit);
  auto offer = to_host();
  ASSERT_TRUE(offer);
  const std::uint32_t id = std::get<FileMessage::Offer>(offer->value).transfer_id;
  EXPECT_EQ(std::get<FileMessage::Offer>(offer->value).size, host::kMaxDocumentSize);
  from_host(FileMessage::Reject{id, "收件箱已满"});
  auto result = answer.wait(rt_);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "收件箱已满");
  EXPECT_EQ(file_events().back(),
            file_event("error", "push", "at_limit.bin", 0, host::kMaxDocumentSize, "收件箱已满"));
  EXPECT_TRUE(host_hears_nothing());
}

TEST_F(DocTransferTaskTest, AnEmptyPushEndsWithTheHostsDoneAndFailsWhenOnlyAccepted) {
  start(short_waits());
  const fs::path empty = home_.path() / "empty.txt";
  write_bytes(empty, {});

  auto done = push(empty);
  ASSERT_TRUE(to_host());
  // A Done in answer to the Offer completes an empty push without any Accept.
  from_host(FileMessage::Done{1, "empty (2).txt"});
  auto saved = done.wait(rt_);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, "empty (2).txt");

  auto accepted = push(empty);
  ASSERT_TRUE(to_host());
  // An Accept of 0 bytes sends nothing and then waits for Done; that wait times out with an error
  // and an interruption for id 2.
  from_host(FileMessage::Accept{2, 0});
  auto result = accepted.wait(rt_);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "对方未确认接收完成");
  auto told = to_host();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, interrupted(2));
}

TEST_F(DocTransferTaskTest, NoFirstReplyTimesOutAndTellsTheHost) {
  start(short_waits());
  const fs::path file = home_.path() / "a.txt";
  write_bytes(file, pattern_bytes(10));
  auto pushed = push(file);
  // The Offer gets no answer, so the 400 ms first-reply wait expires.
  ASSERT_TRUE(to_host());
  auto result = pushed.wait(rt_);
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), "对方响应超时");
  auto told = to_host();
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, interrupted(1));

  auto pulled = pull("a.txt");
  ASSERT_TRUE(to_host());
  // The pull took id 2. The host's Reject ends it, so no interruption is sent back.
  from_host(FileMessage::Reject{2, "找不到文件：a.txt"});
  auto refused = pulled.wait(rt_);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "找不到文件：a.txt");
  EXPECT_EQ(file_events().back(), file_event("error", "pull", "a.txt", 0, 0, "找不到文件：a.txt"));
  EXPECT_TRUE(host_hears_nothing());
}

TEST_F(DocTransferTaskTest, LateRepliesToEarlierTransfersAreDiscarded) {
  start();
  const fs::path file = home_.path() / "a.txt";
  write_bytes(file, pattern_bytes(10));
  auto pushed = push(file);
  ASSERT_TRUE(to_host());
  // Replies with ids other than the current transfer's are dropped without ending it.
  from_host(FileMessage::Done{0, "stale"});
  from_host(FileMessage::Reject{7, "stale"});
  from_host(FileMessage::Accept{1, 10});
  // All 10 bytes fit in this single chunk.
  auto chunk = to_host();
  ASSERT_TRUE(chunk);
  // Ignored: the Ack must equal the bytes sent, 10, so the push keeps waiting for Done.
  from_host(FileMessage::Ack{1, 3});  // not the count sent
  from_host(FileMessage::Error{2, "stale"});
  from_host(FileMessage::Done{1, "a.txt"});
  auto saved = pushed.wait(rt_);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, "a.txt");
}

TEST_F(DocTransferTaskTest, EveryCommandTakesTheNextTransferIdAndTheIdsWrapPastZero) {
  // The first command takes the largest uint32 id, and the ids after it wrap around.
  start({.first_transfer_id = std::numeric_limits<std::uint32_t>::max()});
  auto listing = list();
  auto request = to_host();
  ASSERT_TRUE(request);
  // A ListReq carries no id, so any Error answers the listing.
  EXPECT_EQ(*request, FileMessage(FileMessage::ListReq{}));
  // Any Error answers a listing, whatever its transfer id.
  from_host(FileMessage::Error{0, "无法读取收件箱：Permission denied"});
  auto listed = listing.wait(rt_);
  ASSERT_TRUE(listed && !*listed);
  EXPECT_EQ(listed->error(), "无法读取收件箱：Permission denied");

  // The counter wraps from the largest id straight to 1, skipping 0.
  auto pulled = pull("x.txt");  // takes 1: the listing used the largest id
  auto pull_request = to_host();
  ASSERT_TRUE(pull_request);
  EXPECT_EQ(*pull_request, FileMessage(FileMessage::Pull{1, "x.txt"}));
  from_host(FileMessage::Error{1, "找不到文件：x.txt"});
  ASSERT_TRUE(pulled.wait(rt_));
  auto listing2 = list();
  ASSERT_TRUE(to_host());
  from_host(FileMessage::List{"/srv/inbox", {{5, "a.txt"}}});
  auto listed2 = listing2.wait(rt_);
  ASSERT_TRUE(listed2 && *listed2);
  EXPECT_EQ((*listed2)->dir, "/srv/inbox");
  auto pulled2 = pull("y.txt");
  auto request3 = to_host();
  ASSERT_TRUE(request3);
  // The second listing took 2, so this pull takes 3.
  EXPECT_EQ(*request3, FileMessage(FileMessage::Pull{3, "y.txt"}));
}

}  // namespace
}  // namespace ov::desktop::testing
