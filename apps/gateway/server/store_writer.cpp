#include "gateway/server/store_writer.h"

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "log/log.h"

namespace ov::gateway {

struct StoreWriter::Core {
  struct Seen {
    std::int64_t at = 0;
    std::optional<std::string> name;
  };

  Core(std::shared_ptr<const Store> store, Clock::duration commit_spacing,
       Clock::duration seen_period)
      : store(std::move(store)), commit_spacing(commit_spacing), seen_period(seen_period) {}

  /// Puts back the devices whose write failed, unless noted again meanwhile.
  void restore_seen(const std::vector<SeenDevice>& seen);
  /// The thread's loop: until stopped and nothing is left.
  void run();
  void run_batch(std::vector<std::unique_ptr<Job>>& jobs);

  const std::shared_ptr<const Store> store;
  const Clock::duration commit_spacing;
  const Clock::duration seen_period;
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::unique_ptr<Job>> queue;
  std::unordered_map<std::uint32_t, Seen> seen;
  bool stopping = false;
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

void StoreWriter::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->stopping) {
      core_->queue.push_back(std::move(job));
      core_->wake.notify_one();
      return;
    }
  }
  // Dropped outside the lock: its caller hears that the writer has stopped.
  job.reset();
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

void StoreWriter::Core::run() {
  std::unique_lock lock(mutex);
  std::optional<Clock::time_point> last_batch;
  Clock::time_point seen_due = Clock::now() + seen_period;
  for (;;) {
    while (queue.empty() && !stopping && Clock::now() < seen_due) wake.wait_until(lock, seen_due);
    // Paced: what is queued meanwhile joins this batch. A write after a quiet spell goes at
    // once.
    if (last_batch && !stopping) {
      wake.wait_until(lock, *last_batch + commit_spacing, [this] { return stopping; });
    }
    std::vector<std::unique_ptr<Job>> jobs = std::exchange(queue, {});
    const Clock::time_point now = Clock::now();
    if (stopping || now >= seen_due) {
      if (!seen.empty()) {
        std::vector<SeenDevice> due;
        due.reserve(seen.size());
        for (auto& [id, entry] : seen) due.push_back({id, entry.at, std::move(entry.name)});
        seen.clear();
        jobs.push_back(std::make_unique<SeenJob>(*this, std::move(due)));
      }
      seen_due = now + seen_period;
    }
    if (jobs.empty()) {
      if (stopping) return;
      continue;
    }
    last_batch = now;
    lock.unlock();
    run_batch(jobs);
    jobs.clear();
    lock.lock();
  }
}

void StoreWriter::Core::run_batch(std::vector<std::unique_ptr<Job>>& jobs) {
  std::vector<BatchJob> batch;
  batch.reserve(jobs.size());
  for (const std::unique_ptr<Job>& job : jobs) {
    batch.emplace_back([job = job.get()](const StoreWrites& writes) { return job->run(writes); });
  }
  const Result<void> committed = store->write_batch(batch);
  for (const std::unique_ptr<Job>& job : jobs) {
    job->finish(committed ? nullptr : &committed.error());
  }
}

}  // namespace ov::gateway
