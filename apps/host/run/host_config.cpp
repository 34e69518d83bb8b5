#include "host/run/host_config.h"

namespace ov::host {

SharedFlag make_shared_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

}  // namespace ov::host
