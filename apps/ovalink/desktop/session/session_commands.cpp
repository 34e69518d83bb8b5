/*
 * Binds the viewer session's command names to their handlers in the dispatcher's table;
 * connecting, input and stream quality run as asynchronous handlers, while frame-channel
 * registration and launch flags answer synchronously.
 */
#include "desktop/session/session_commands.h"

#include "desktop/app/dispatcher.h"
#include "desktop/session/connect.h"
#include "desktop/session/input_commands.h"
#include "desktop/session/launch.h"
#include "desktop/session/preview.h"

namespace ov::desktop {

void register_session_commands(CommandTable& table) {
  table.add_async("connect", connect);
  table.add_async("send_input", send_input);
  table.add_async("set_stream_quality", set_stream_quality);
  table.add_sync("register_frame_channel", register_frame_channel);
  table.add_sync("launch_flags", launch_flags);
}

}  // namespace ov::desktop
