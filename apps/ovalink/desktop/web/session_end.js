// How every page words the end of a session: the prefix of its kind, then the reason. The
// application's own reasons already begin with that prefix ("连接断开：…", "会话被撤销：…"),
// so a reason that carries it is not given it a second time.
const CLOSED_PREFIX = { revoked: '会话被撤销', bye: '被控端结束流' };

// `title`: the kind's prefix without its colon; `detail`: the reason without a repeated prefix.
export function closedWords(kind, reason) {
  const title = CLOSED_PREFIX[kind] ?? '连接断开';
  const text = String(reason ?? '');
  const lead = `${title}：`;
  return { title, detail: text.startsWith(lead) ? text.slice(lead.length) : text };
}
