// Calls real commands of the application through the bridge and reports what came back.
const shell = window.ovShell;
const outcome = async (cmd, args) => {
  try {
    return { ok: await shell.invoke(cmd, args) };
  } catch (e) {
    return { error: e };
  }
};
const results = {
  before: await outcome('get_close_behavior'),
  set: await outcome('set_close_behavior', { behavior: ' quit ' }),
  after: await outcome('get_close_behavior'),
  parsed: await outcome('parse_target_id', { raw: ' 42-1A2B3C ' }),
  unknown: await outcome('Status'),
  missing: await outcome('set_ball_panel', {}),
  noSession: await outcome('show_viewer'),
  status: await outcome('status'),
};
// Every command name reaches its module through the bridge: commands that take arguments
// get a mistyped one (their argument error names them), the others run as they are. Left
// out: quit_app (ends the loop), uninstall_host_autostart (a service uninstall as root),
// open_local_doc_dir (starts a file manager) and send_document (waits on the file chooser).
const mistyped = {
  connect: { path: 5 }, register_frame_channel: {}, send_input: { kind: 5 },
  set_stream_quality: { quality: 'x' }, start_local_host: { gateway: 5 },
  set_host_control_mode: { allowControl: 'x' }, install_host_autostart: { gateway: 5 },
  reset_local_password: { password: 5 }, discover: { port: 'x' },
  list_gateway_devices: { gateway: 5 }, forget_session: { device: 'x' },
  pull_remote_doc: { name: 5 }, set_ball_panel: { open: 'x' },
  set_close_behavior: { behavior: 5 }, parse_target_id: { raw: 5 }, check_update: { url: 5 },
  apply_update: { mode: 5 },
};
const plain = ['status', 'disconnect', 'stop_local_host', 'local_host_status', 'local_identity',
  'refresh_temp_password', 'list_sessions', 'last_target', 'list_remote_docs',
  'local_doc_dir', 'show_main', 'show_viewer', 'hide_viewer', 'minimize_to_ball',
  'get_close_behavior', 'launch_flags', 'distribution_info'];
results.every = {};
for (const [cmd, args] of Object.entries(mistyped)) {
  results.every[cmd] = Object.assign({ mistyped: true }, await outcome(cmd, args));
}
for (const cmd of plain) results.every[cmd] = await outcome(cmd, {});
await shell.invoke('show_main', {});
await shell.invoke('set_close_behavior', { behavior: 'quit' });
await shell.invoke('test_report', results);
