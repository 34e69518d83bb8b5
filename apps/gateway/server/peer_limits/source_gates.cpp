/*
 * Keeps one shared Entry per source in a table under one mutex: join counts a task in, creating
 * the entry on first use; leave counts it out and erases the entry at zero; enter wraps the gate
 * wait between the two. The count covers waiting tasks too, so an entry stays while any task is
 * queued on its gate.
 */
#include "gateway/server/peer_limits/source_gates.h"

#include <exception>
#include <utility>

namespace ov::gateway {

std::shared_ptr<SourceGates::Entry> SourceGates::join(const std::string& source) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<Entry>& entry = entries_[source];
  // The gate is sized once, at creation; later joiners of the same source share it.
  if (!entry) entry = std::make_shared<Entry>(per_source_);
  ++entry->users;
  return entry;
}

void SourceGates::leave(const std::string& source, const std::shared_ptr<Entry>& entry) {
  std::lock_guard lock(mutex_);
  if (--entry->users != 0) return;
  const auto found = entries_.find(source);
  // Erased only if the table still holds this very entry.
  if (found != entries_.end() && found->second == entry) entries_.erase(found);
}

asio::awaitable<SourceGates::Pass> SourceGates::enter(std::string source) {
  std::shared_ptr<Entry> entry = join(source);
  AsyncGate::Pass pass;
  std::exception_ptr cancelled;
  try {
    pass = co_await entry->gate.enter();
  } catch (...) {
    cancelled = std::current_exception();
  }
  // A wait that is cancelled or fails gives back the count taken by join before the exception goes
  // on, so the source does not stay in the table.
  if (cancelled) {
    leave(source, entry);
    std::rethrow_exception(cancelled);
  }
  co_return Pass(this, Pass::Seat{std::move(source), std::move(entry), std::move(pass)});
}

std::size_t SourceGates::sources() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ov::gateway
