#pragma once
// Store operations block (SQLite with a synchronous commit, Argon2id): the server runs its
// reads on the runtime's blocking pool, so the workers go on serving sockets meanwhile, and
// its writes through the state's store writer, which commits many together.

#include <asio/awaitable.hpp>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "gateway/server/gateway_state.h"
#include "gateway/store/store.h"
#include "runtime/blocking.h"

namespace ov::gateway {

/// Runs `operation(store)` on the blocking pool and returns its result. The state must have
/// a store; the job keeps it alive until it ends. `operation` must own what it uses (capture
/// by value): when the caller is aborted the job still runs to its end. Name it before the
/// co_await (g++ 12 destroys a lambda written inside one twice).
template <class F>
asio::awaitable<std::invoke_result_t<F&, const Store&>> on_store(
    std::shared_ptr<const GatewayState> state, F operation) {
  std::shared_ptr<const Store> store = state->store;
  auto job = [store = std::move(store), operation = std::move(operation)]() mutable {
    return operation(*store);
  };
  co_return co_await rt::spawn_blocking(std::move(job));
}

/// Runs `operation(writes)` as a write of the state's store writer and returns its result
/// once it is committed (StoreWriter::write). The state must have a store. `operation` must
/// own what it uses and must not hold the state; name it before the co_await.
template <class F>
asio::awaitable<std::invoke_result_t<F&, const StoreWrites&>> write_store(
    std::shared_ptr<const GatewayState> state, F operation) {
  co_return co_await state->store_writer->write(std::move(operation));
}

/// Appends an audit row when the server runs with a store, and returns once it is
/// committed: true when it was written; false without a store or when it could not be
/// written (logged through the state's audit failure lines).
asio::awaitable<bool> audit(std::shared_ptr<const GatewayState> state, std::string actor,
                            std::string action, std::string detail);

}  // namespace ov::gateway
