#include "gateway/server/store_writer.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/peer_text.h"
#include "log/log.h"

namespace ov::gateway {

struct StoreWriter::Core {
  struct Seen {
    std::int64_t at = 0;
    std::optional<std::string> name;
  };
  using Jobs = std::vector<std::unique_ptr<Job>>;

  Core(std::shared_ptr<const Store> store, Clock::duration commit_spacing,
       Clock::duration seen_period)
      : store(std::move(store)),
        commit_spacing(commit_spacing),
        seen_period(seen_period),
        seen_due(Clock::now() + seen_period) {}

  /// Puts back the devices whose write failed, unless noted again meanwhile.
  void restore_seen(const std::vector<SeenDevice>& seen);
  /// The thread's loop: until stopped and nothing is left. Nothing thrown leaves it: a throw
  /// fails the batch it came from, and the next one goes on.
  void run() noexcept;
  /// Waits for the next batch and takes its jobs: the writes queued and, once their period
  /// has ended or at the stop, the devices seen (none when there is nothing to do yet). False
  /// once stopped with nothing left.
  bool take_batch(Jobs& jobs);
  /// Runs `jobs` in one transaction and tells each how it ended.
  void run_batch(Jobs& jobs);
  /// Tells each job how its batch ended (`failed` null: committed), then drops them all.
  static void finish_all(Jobs& jobs, const Error* failed) noexcept;
  /// Fails every job of a batch that threw `thrown` with an error that says so.
  static void fail_batch(Jobs& jobs, const std::exception_ptr& thrown) noexcept;

  const std::shared_ptr<const Store> store;
  const Clock::duration commit_spacing;
  const Clock::duration seen_period;
  std::mutex mutex;
  std::condition_variable wake;
  Jobs queue;
  std::unordered_map<std::uint32_t, Seen> seen;
  bool stopping = false;
  // The thread's own.
  std::optional<Clock::time_point> last_batch;
  Clock::time_point seen_due;
};

/// The devices seen since the last such job, written together, each device's row on its own.
class StoreWriter::SeenJob final : public Job {
 public:
  SeenJob(Core& core, std::vector<SeenDevice> seen) : core_(core), seen_(std::move(seen)) {}

  bool run(const StoreWrites& writes) override {
    auto recorded = writes.record_seen(seen_);
    if (!recorded) {
      failure_.emplace(std::move(recorded.error()));
      return false;
    }
    rows_failed_ = std::move(*recorded);
    return true;
  }

  void finish(const Error* failed) override {
    const auto log = log::get("ov_gateway");
    if (failed != nullptr || failure_) {
      // Nothing of the job stands: every device goes back, for the next period's job.
      log->warn("{} 台设备的最近在线时间落库失败，下个周期重写: {}", seen_.size(),
                (failed != nullptr ? *failed : *failure_).display());
      core_.restore_seen(seen_);
      return;
    }
    // The others stand. These are dropped: each comes again at its device's next heartbeat,
    // where putting them back would fail them again every period.
    if (rows_failed_.count > 0) {
      log->warn("{} 台设备的最近在线时间落库失败，已放弃（设备下次心跳时重写），首个错误: {}",
                rows_failed_.count, rows_failed_.first ? rows_failed_.first->display() : "");
    }
  }

 private:
  Core& core_;
  std::vector<SeenDevice> seen_;
  std::optional<Error> failure_;
  SeenFailures rows_failed_;
};

namespace {

/// The error of a batch that threw: what the exception says (escaped), when it says anything.
Error thrown_error(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return Error(fmt::format("存储写入意外失败: {}", printable_peer_text(e.what())), Fault::Bug);
  } catch (...) {
    return Error("存储写入意外失败", Fault::Bug);
  }
}

}  // namespace

StoreWriter::StoreWriter(std::shared_ptr<const Store> store, Clock::duration commit_spacing,
                         Clock::duration seen_period)
    : core_(std::make_shared<Core>(std::move(store), commit_spacing, seen_period)),
      thread_([core = core_] { core->run(); }) {}

StoreWriter::~StoreWriter() {
  if (thread_.get_id() != std::this_thread::get_id()) {
    stop();
    return;
  }
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  thread_.detach();
}

Error StoreWriter::stopped_error() { return Error("存储写入已停止"); }

Error StoreWriter::unanswered_error() { return Error("存储写入意外失败", Fault::Bug); }

void StoreWriter::note_seen(std::uint32_t device_id, std::int64_t seen_at,
                            std::optional<std::string> name) {
  std::lock_guard lock(core_->mutex);
  if (core_->stopping) return;
  Core::Seen& seen = core_->seen[device_id];
  seen.at = seen_at;
  if (name) seen.name = std::move(name);
}

std::size_t StoreWriter::queued() const {
  std::lock_guard lock(core_->mutex);
  return core_->queue.size();
}

bool StoreWriter::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->stopping) {
      core_->queue.push_back(std::move(job));
      core_->wake.notify_one();
      return true;
    }
  }
  // Dropped outside the lock: its caller hears that the writer has stopped.
  job.reset();
  return false;
}

void StoreWriter::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->wake.notify_one();
  if (thread_.joinable()) thread_.join();
}

void StoreWriter::Core::restore_seen(const std::vector<SeenDevice>& failed) {
  std::lock_guard lock(mutex);
  // At the stop there is no later job to take them.
  if (stopping) return;
  for (const SeenDevice& device : failed) {
    auto [entry, fresh] = seen.try_emplace(device.device_id, Seen{device.seen_at, device.name});
    if (!fresh && !entry->second.name) entry->second.name = device.name;
  }
}

void StoreWriter::Core::run() noexcept {
  for (;;) {
    Jobs jobs;
    try {
      if (!take_batch(jobs)) return;
      if (!jobs.empty()) run_batch(jobs);
    } catch (...) {
      // A write that threw, or memory to build the batch: nothing of the batch stands.
      fail_batch(jobs, std::current_exception());
    }
  }
}

bool StoreWriter::Core::take_batch(Jobs& jobs) {
  std::unique_lock lock(mutex);
  while (queue.empty() && !stopping && Clock::now() < seen_due) wake.wait_until(lock, seen_due);
  // Paced: what is queued meanwhile joins this batch. A write after a quiet spell goes at
  // once.
  if (last_batch && !stopping) {
    wake.wait_until(lock, *last_batch + commit_spacing, [this] { return stopping; });
  }
  jobs = std::exchange(queue, {});
  const Clock::time_point now = Clock::now();
  if (stopping || now >= seen_due) {
    seen_due = now + seen_period;
    // Taken out first: should the job not be made (no memory), these devices come again at
    // their next heartbeat, not the same failure at every turn.
    auto due = std::exchange(seen, {});
    if (!due.empty()) {
      std::vector<SeenDevice> devices;
      devices.reserve(due.size());
      for (auto& [id, entry] : due) devices.push_back({id, entry.at, std::move(entry.name)});
      jobs.push_back(std::make_unique<SeenJob>(*this, std::move(devices)));
    }
  }
  if (jobs.empty()) return !stopping;
  last_batch = now;
  return true;
}

void StoreWriter::Core::run_batch(Jobs& jobs) {
  std::vector<BatchJob> batch;
  batch.reserve(jobs.size());
  for (const std::unique_ptr<Job>& job : jobs) {
    batch.emplace_back([job = job.get()](const StoreWrites& writes) { return job->run(writes); });
  }
  const Result<void> committed = store->write_batch(batch);
  finish_all(jobs, committed ? nullptr : &committed.error());
}

void StoreWriter::Core::finish_all(Jobs& jobs, const Error* failed) noexcept {
  for (std::unique_ptr<Job>& job : jobs) {
    try {
      job->finish(failed);
    } catch (...) {
      // Its answer could not be made (no memory, a value that would not move): its caller
      // hears why its write failed, not that the writer stopped.
      try {
        const Error error = thrown_error(std::current_exception());
        job->finish(&error);
      } catch (...) {
        // Not even that: it goes unanswered (write() tells its caller so).
      }
    }
    // Dropped outside the lock: it may hold what owns the writer.
    job.reset();
  }
  jobs.clear();
}

void StoreWriter::Core::fail_batch(Jobs& jobs, const std::exception_ptr& thrown) noexcept {
  try {
    const Error error = thrown_error(thrown);
    log::get("ov_gateway")->error("{}，本批 {} 个写入均未落库", error.display(), jobs.size());
    finish_all(jobs, &error);
  } catch (...) {
    // Not even the error could be made: the jobs go unanswered.
  }
  jobs.clear();
}

}  // namespace ov::gateway
