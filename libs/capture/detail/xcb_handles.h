#pragma once
// Internal to the capture back ends: each XCB handle owned through a unique_ptr whose
// deleter is the C call that frees it, so no error path cleans up by hand. Only the back-end
// sources include this header (it pulls in xcb.h).

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace ov::capture::detail {

struct DisconnectDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
/// A connection to the X server, disconnected when dropped.
using Connection = std::unique_ptr<xcb_connection_t, DisconnectDeleter>;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }  // NOLINT(cppcoreguidelines-no-malloc)
};
/// A reply, event or error that XCB allocated with malloc and the caller frees.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
/// The error of a checked request or of a reply (null when there was none).
using ErrorReply = Reply<xcb_generic_error_t>;

}  // namespace ov::capture::detail
