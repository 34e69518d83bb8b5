#pragma once
// Telling a refused connection (no gateway listening) from other connection failures, so
// the relay loop can choose its reconnect timing.

#include <system_error>

#include "base/error.h"

namespace ov::host {

/// True when `error` or any of its causes is a TransportError / IoError whose system code
/// is "connection refused" (ECONNREFUSED, or the Windows code 10061); otherwise whether the
/// whole chain's text contains "10061", "积极拒绝" or "Connection refused".
bool is_connection_refused(const ErrorBase& error);
/// The same for a bare system error code.
bool is_connection_refused(const std::error_code& code);

}  // namespace ov::host
