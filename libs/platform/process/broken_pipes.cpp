/*
 * Sets SIGPIPE to ignored only while its action is still the default, so a handler already
 * installed is left alone.
 */
#include "platform/process/broken_pipes.h"

#include <signal.h>

namespace ov::platform {

void ignore_broken_pipes() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace ov::platform
