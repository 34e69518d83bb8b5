/*
 * Runs at most one encoder thread per session, each fed through its Worker's one-slot `next`.
 * start fills an existing Worker's slot or makes a Worker and its thread; the thread waits for
 * `next`, waits out kStreamStartSpacing from its previous start, then runs encoder_thread to its
 * end. retire closes a Worker and parks it in retired_ until reap_locked joins it once ended;
 * stop_all closes and joins every Worker. Where both locks are held, mutex_ is taken before a
 * Worker's m.
 */
#include "host/stream/stream_workers.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace ov::host {

/// One session's encoder thread and what it is handed. `next`, `current`, `started_at` and
/// `closing` go with `m`.
struct StreamWorkers::Worker {
  std::uint32_t session_id = 0;
  std::mutex m;
  std::condition_variable wake;
  std::optional<EncoderThreadParams> next;
  // Stop flag of the stream taken last, raised by close.
  StopFlag current;
  std::optional<std::chrono::steady_clock::time_point> started_at;  // of the stream run last
  bool closing = false;
  // Set by the thread as it ends; alive and reap_locked read it without m.
  std::atomic<bool> ended{false};
  std::thread thread;

  /// Raises the running stream's flag, drops a waiting one and lets the thread end.
  void close() {
    std::optional<EncoderThreadParams> dropped;
    {
      std::lock_guard lock(m);
      closing = true;
      dropped.swap(next);
      if (current) current->store(true);
    }
    wake.notify_all();
    if (dropped) log_encoder_yield(dropped->lines, session_id, 0);
  }

  void join() {
    // A thread cannot join itself; it is detached instead so std::thread's destructor does not end
    // the process.
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    if (thread.joinable()) thread.detach();
  }
};

namespace {

using Worker = StreamWorkers::Worker;

/// The thread's body: runs each stream it is handed, one after the other, until closed; one
/// stream starts per kStreamStartSpacing at most, the newest handed over by then.
void serve_streams(const std::shared_ptr<Worker>& worker) {
  pthread_setname_np(pthread_self(), "ov-encode");
  for (;;) {
    EncoderThreadParams params;
    {
      std::unique_lock lock(worker->m);
      worker->wake.wait(lock, [&] { return worker->next.has_value() || worker->closing; });
      if (worker->started_at) {
        // Example: a stream started at 0 ms that yields at 50 ms delays the next until 200 ms; a
        // stream handed over meanwhile only replaces `next`.
        worker->wake.wait_until(lock, *worker->started_at + kStreamStartSpacing,
                                [&] { return worker->closing; });
      }
      // Closing wins over a waiting stream, which close has already taken out and logged.
      if (worker->closing) break;
      params = std::move(*worker->next);
      worker->next.reset();
      // Recorded under m so any close from now on raises this stream's flag.
      worker->current = params.stop;
      worker->started_at = std::chrono::steady_clock::now();
    }
    // Run outside m so start and close are not blocked for the stream's whole run.
    encoder_thread(std::move(params));
  }
  worker->ended.store(true);
}

}  // namespace

StreamWorkers::~StreamWorkers() { stop_all(); }

std::expected<void, std::string> StreamWorkers::start(std::uint32_t session_id,
                                                      EncoderThreadParams params) {
  std::lock_guard lock(mutex_);
  reap_locked();
  // After stop_all the params are released on return and the call still succeeds.
  if (stopped_) return {};
  auto found = workers_.find(session_id);
  if (found != workers_.end()) {
    Worker& worker = *found->second;
    std::optional<EncoderThreadParams> replaced;
    {
      std::lock_guard worker_lock(worker.m);
      replaced.swap(worker.next);
      worker.next.emplace(std::move(params));
    }
    worker.wake.notify_all();
    if (replaced) log_encoder_yield(replaced->lines, session_id, 0);
    return {};
  }
  auto worker = std::make_shared<Worker>();
  worker->session_id = session_id;
  worker->next.emplace(std::move(params));
  try {
    // The lambda's copy of the shared_ptr keeps the Worker alive for its thread after the map
    // drops it.
    worker->thread = std::thread([worker] { serve_streams(worker); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  workers_.emplace(session_id, std::move(worker));
  return {};
}

// Erasing the id lets a later start for it make a fresh Worker while this one still ends.
void StreamWorkers::retire(std::uint32_t session_id) {
  std::lock_guard lock(mutex_);
  auto found = workers_.find(session_id);
  if (found == workers_.end()) return;
  found->second->close();
  retired_.push_back(std::move(found->second));
  workers_.erase(found);
}

void StreamWorkers::stop_all() {
  std::vector<std::shared_ptr<Worker>> all;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [id, worker] : workers_) all.push_back(std::move(worker));
    workers_.clear();
    for (auto& worker : retired_) all.push_back(std::move(worker));
    retired_.clear();
  }
  // Every stream is told to stop before any join, so they wind down together.
  for (auto& worker : all) worker->close();
  for (auto& worker : all) worker->join();
}

std::size_t StreamWorkers::alive() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [id, worker] : workers_) n += !worker->ended.load();
  for (const auto& worker : retired_) n += !worker->ended.load();
  return n;
}

void StreamWorkers::reap_locked() {
  // Only ended threads are joined, so the join under mutex_ does not wait on a running stream.
  std::erase_if(retired_, [](const std::shared_ptr<Worker>& worker) {
    if (!worker->ended.load()) return false;
    worker->join();
    return true;
  });
}

}  // namespace ov::host
