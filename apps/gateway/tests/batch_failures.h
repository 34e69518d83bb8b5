#pragma once
// Ways a batch of the store's writes fails as a whole, for the tests of Store::write_batch
// and of the store writer: each is set up on the database through a plain connection (or,
// for a RELEASE that fails, through an authorizer on the store's own connection) and set off
// by one job of the batch, whose other jobs write rows that must not stand.

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/store/store.h"

namespace ov::gateway::testing {

/// While it lives, every connection opened (the store must open after it) has an authorizer
/// that denies the RELEASE of a batch's savepoint once refuse_next_release() asks for it.
class ReleaseRefusal {
 public:
  ReleaseRefusal() { sqlite3_auto_extension(entry_point()); }
  ~ReleaseRefusal() {
    sqlite3_cancel_auto_extension(entry_point());
    refusing().store(false);
  }
  ReleaseRefusal(const ReleaseRefusal&) = delete;
  ReleaseRefusal& operator=(const ReleaseRefusal&) = delete;

  /// The next RELEASE of a batch's savepoint that is prepared fails ("not authorized").
  static void refuse_next_release() { refusing().store(true); }

 private:
  static std::atomic<bool>& refusing() {
    static std::atomic<bool> flag{false};
    return flag;
  }

  static int authorize(void* /*unused*/, int action, const char* operation, const char* name,
                       const char* /*database*/, const char* /*trigger*/) {
    const bool release = action == SQLITE_SAVEPOINT && operation != nullptr &&
                         std::strcmp(operation, "RELEASE") == 0 && name != nullptr &&
                         std::strcmp(name, "batch_job") == 0;
    return release && refusing().exchange(false) ? SQLITE_DENY : SQLITE_OK;
  }

  static int install(sqlite3* db, const char** /*error*/, const sqlite3_api_routines* /*api*/) {
    return sqlite3_set_authorizer(db, &authorize, nullptr);
  }

  /// SQLite takes every extension's entry point as a plain function pointer.
  static void (*entry_point())() { return reinterpret_cast<void (*)()>(&install); }
};

/// One way for a batch to fail, set off by the job `set_off` of the batch.
struct BatchFailure {
  std::string name;
  /// Run on the database through a plain connection before the batch.
  std::string setup;
  std::function<bool(const StoreWrites&)> set_off;
  /// The batch's error; for a job that throws, what the exception says ("" for one that is no
  /// std::exception).
  std::string error;
  bool throws = false;
};

/// Each job that sets a failure off writes an audit row of the action "fail" first.
inline std::vector<BatchFailure> batch_failures() {
  const auto write_fail = [](const StoreWrites& writes) {
    return writes.audit("test", "fail", "").has_value();
  };
  return {
      {"a COMMIT that fails",
       // The dangling row is checked only at the COMMIT.
       "CREATE TABLE dangling(group_id INTEGER REFERENCES groups(group_id) DEFERRABLE "
       "INITIALLY DEFERRED);"
       "CREATE TRIGGER dangle AFTER INSERT ON audit_events WHEN NEW.action = 'fail' "
       "BEGIN INSERT INTO dangling VALUES (999); END",
       write_fail, "FOREIGN KEY constraint failed"},
      {"a rollback SQLite makes on its own",
       "CREATE TRIGGER roll_back BEFORE INSERT ON audit_events WHEN NEW.action = 'fail' "
       "BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END",
       [write_fail](const StoreWrites& writes) {
         // The job goes on after its failure, as one writing several audit rows does.
         (void)write_fail(writes);
         (void)writes.audit("test", "after the rollback", "");
         return false;
       },
       "the batch's transaction was rolled back"},
      {"a RELEASE that fails", "",
       [write_fail](const StoreWrites& writes) {
         ReleaseRefusal::refuse_next_release();
         return write_fail(writes);
       },
       "not authorized"},
      {"a job that throws", "",
       [write_fail](const StoreWrites& writes) -> bool {
         (void)write_fail(writes);
         throw std::runtime_error("thrown by a job");
       },
       "thrown by a job", true},
      {"a job that throws what is no exception", "",
       [write_fail](const StoreWrites& writes) -> bool {
         (void)write_fail(writes);
         throw 42;
       },
       "", true},
  };
}

}  // namespace ov::gateway::testing
