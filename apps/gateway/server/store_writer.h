#pragma once
// The gateway's writes to its store, committed together: a thread of its own takes every
// write queued meanwhile, runs them in one transaction (each in a savepoint of its own, so
// that a failing write takes back only its own statements and its caller gets its error) and
// commits once, at most once per commit spacing, so that the disk syncs a bounded number of
// times a second however many peers write. Callers await their write without holding a
// thread. Devices' last-seen times (heartbeats, registrations of known devices) are noted in
// memory and written by one job a period. A batch that fails, or throws, fails for all of its
// callers; the thread goes on with the next. Log target "ov_gateway".
//
// The connections open do not bound the queue: a caller aborted meanwhile (a connection a
// newcomer displaces, a first-use registration's among them) leaves its write queued while
// its place in the ledger goes to the newcomer. The rates of the writes themselves bound it:
// tokens, behind the password gate, at each user's sign-in rate; device rows of first-use
// registrations within their sources' and sites' quotas, and of any registration one a
// registration spacing per device (the pass phrase's come from proven connections, which no
// newcomer displaces); session rows (start and end, with the end's audit row) within each
// user's session rate and that of all users; audit rows within the folds per principal and
// per source and the totals of each action from all of them; the failure audit's summaries,
// one write a period. The noted devices are one entry per device id registered on a
// connection since the last write of them.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "gateway/store/store.h"
#include "runtime/oneshot.h"

namespace ov::gateway {

class StoreWriter {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts the writer's thread on `store`: a commit at most every `commit_spacing`, the
  /// devices seen written once every `seen_period`.
  StoreWriter(std::shared_ptr<const Store> store, Clock::duration commit_spacing,
              Clock::duration seen_period);
  /// Stops as stop() does. Dropped on the writer's own thread (only a write holding what owns
  /// the writer, which write() forbids, could drop it there: a runtime destroys the callers it
  /// ends on its own thread), it lets the thread finish that work on its own.
  ~StoreWriter();
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  /// Runs `operation(writes)`, which returns a Result, in the writer's next batch, and gives
  /// its result once that batch has committed. The job owns `operation`: it runs to its end
  /// even when the caller is aborted meanwhile, and is dropped on the writer's thread (so it
  /// must not hold what owns the writer). Errors: the operation's; the batch's own (it could
  /// not begin or commit, or SQLite rolled it back: then nothing of it stands);
  /// "存储写入意外失败" with the exception's text when a write of the batch, or the writer
  /// building it, threw (nothing of it stands either), or when its answer could not be made
  /// (the write may stand); "存储写入已停止" once the writer has stopped.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&, const StoreWrites&>> write(F operation);

  /// Notes that `device_id` was seen at `seen_at` (Unix seconds from the store's clock) and,
  /// when a registration gave one, its new name: each device's latest time and newest name
  /// reach the store with the others' in one job a period. After stop(), nothing is noted.
  void note_seen(std::uint32_t device_id, std::int64_t seen_at,
                 std::optional<std::string> name = std::nullopt);

  /// Writes waiting for their batch to begin.
  std::size_t queued() const;

  /// Writes every queued write and every device noted, then ends the thread; writes asked
  /// for later fail at once. Blocks until that is done; a second call does nothing.
  void stop();

 private:
  /// A queued write, run within a batch, then told how the batch ended.
  class Job {
   public:
    virtual ~Job() = default;
    /// Runs the write's statements; false when they failed (they are rolled back). May
    /// throw: its batch then fails.
    virtual bool run(const StoreWrites& writes) = 0;
    /// The batch committed (`failed` null) or not (its error). Called once; when it throws
    /// (its answer could not be made), once more with the error of that throw.
    virtual void finish(const Error* failed) = 0;
  };

  template <class F>
  class CallerJob;
  class SeenJob;
  /// What the thread works on: it outlives the writer while the thread runs.
  struct Core;

  static Error stopped_error();
  /// A queued write whose answer could not be made at all.
  static Error unanswered_error();
  /// Queues `job`; false (the job dropped) once the writer has stopped.
  bool submit(std::unique_ptr<Job> job);

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

/// A caller's write: its result goes back through a one-shot signal.
template <class F>
class StoreWriter::CallerJob final : public Job {
 public:
  using Outcome = std::invoke_result_t<F&, const StoreWrites&>;

  CallerJob(F operation, rt::OneShotSender<Outcome> done)
      : operation_(std::move(operation)), done_(std::move(done)) {}

  bool run(const StoreWrites& writes) override {
    outcome_.emplace(operation_(writes));
    return outcome_->has_value();
  }

  void finish(const Error* failed) override {
    if (failed != nullptr) {
      (void)done_.send(Outcome(std::unexpected(*failed)));
    } else if (outcome_) {
      (void)done_.send(std::move(*outcome_));
    }
  }

 private:
  F operation_;
  rt::OneShotSender<Outcome> done_;
  std::optional<Outcome> outcome_;
};

template <class F>
asio::awaitable<std::invoke_result_t<F&, const StoreWrites&>> StoreWriter::write(F operation) {
  using Outcome = std::invoke_result_t<F&, const StoreWrites&>;
  rt::OneShot<Outcome> done = rt::oneshot<Outcome>();
  const bool queued =
      submit(std::make_unique<CallerJob<F>>(std::move(operation), std::move(done.sender)));
  std::optional<Outcome> outcome = co_await done.receiver.recv();
  // No answer: the writer had stopped, or the job ran but not even its failure could be told.
  if (!outcome) co_return Outcome(std::unexpected(queued ? unanswered_error() : stopped_error()));
  co_return std::move(*outcome);
}

}  // namespace ov::gateway
