#pragma once
// Internal to the store: what a `Store` holds, shared by the files of its operations.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/time_text.h"
#include "gateway/store/sql.h"
#include "gateway/store/store.h"

namespace ov::gateway {

struct Store::Impl {
  /// Opened without SQLite's own mutex: `mutex` already serializes every use.
  sql::DbHandle db;
  UnixClock clock;
  std::mutex mutex;
  /// Transactions committed on the connection (counted by SQLite's commit hook).
  std::atomic<std::uint64_t> commits{0};
  /// A batch's transaction is open (Store::write_batch): the commit hook refuses any other
  /// commit meanwhile. Read and written under `mutex`, by the hook too.
  bool batch_open = false;

  /// Whole Unix seconds from the clock; a time before 1970 counts as 0.
  std::int64_t now() const {
    const std::int64_t t = clock ? clock() : unix_now();
    return t < 0 ? 0 : t;
  }
};

}  // namespace ov::gateway
