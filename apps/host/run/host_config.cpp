/*
 * Makes a new shared allow-control flag and the fixed placeholder gateway address.
 */
#include "host/run/host_config.h"

namespace ov::host {

SharedFlag make_shared_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

SocketAddress gateway_placeholder() { return SocketAddress::v4(127, 0, 0, 1, 42117); }

}  // namespace ov::host
