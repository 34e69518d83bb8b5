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
await shell.invoke('test_report', results);
