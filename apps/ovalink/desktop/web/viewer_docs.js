// The viewer's document dialog: the host's inbox listed, a local file pushed, a listed
// document pulled, the local inbox shown and opened, and the transfer's progress from the
// session's `gui://file` events. Names and folders come from the host: text only.
import { invoke, errorText } from './bridge.js';

const KIB = 1024;
const MIB = KIB * 1024;
const GIB = MIB * 1024;

// "1023 B", "1.5 KB", "2.0 MB", "1.00 GB".
export function sizeText(size) {
  const n = typeof size === 'number' && Number.isFinite(size) ? size : 0;
  if (n < KIB) return `${n} B`;
  if (n < MIB) return `${(n / KIB).toFixed(1)} KB`;
  if (n < GIB) return `${(n / MIB).toFixed(1)} MB`;
  return `${(n / GIB).toFixed(2)} GB`;
}

// The status line for one `gui://file` payload.
export function fileEventText(e) {
  const total = Number(e.total) || 0;
  const transferred = Number(e.transferred) || 0;
  const name = e.name ?? '';
  const message = e.message ?? '';
  switch (e.phase) {
    case 'progress': {
      const verb = e.direction === 'pull' ? '下载' : '发送';
      if (total <= 0) return `${verb} ${name}…`;
      const percent = Math.min(100, Math.floor((transferred * 100) / total));
      return `${verb} ${name} ${percent}%`;
    }
    case 'done':
      return message ? `${name}：${message}` : `${name} 完成`;
    case 'error':
      return message || '传输失败';
    default:
      return null;
  }
}

// Wires the dialog's elements; `showError(text)` puts a failure in the viewer's message bar.
export function createDocsDialog(showError) {
  const $ = (id) => document.getElementById(id);
  const mask = $('docs-mask');
  const fileStatus = $('file-status');
  const remoteDir = $('remote-doc-dir');
  const localDir = $('local-doc-dir');
  const list = $('remote-docs');

  const isOpen = () => !mask.classList.contains('hidden');

  // The transfer's line; a failure (a refused push among them) in the failure colour.
  function setFileStatus(text, failure = false) {
    fileStatus.textContent = text;
    fileStatus.classList.toggle('failed', failure);
  }

  function setOpen(open) {
    mask.classList.toggle('hidden', !open);
    mask.setAttribute('aria-hidden', open ? 'false' : 'true');
  }

  function showListNote(text, className) {
    const item = document.createElement('li');
    item.className = className;
    item.textContent = text;
    list.replaceChildren(item);
  }

  function docRow(entry) {
    const row = document.createElement('li');
    row.className = 'doc-row';
    const name = document.createElement('span');
    name.className = 'doc-name';
    name.textContent = entry.name;
    name.title = entry.name;
    const size = document.createElement('span');
    size.className = 'doc-size';
    size.textContent = sizeText(entry.size);
    const pull = document.createElement('button');
    pull.type = 'button';
    pull.className = 'doc-pull';
    pull.textContent = '下载';
    pull.addEventListener('click', () => pullDoc(entry.name));
    row.append(name, size, pull);
    return row;
  }

  async function refresh() {
    try {
      const answer = await invoke('list_remote_docs');
      remoteDir.textContent = `对方收件箱：${answer?.dir || '—'}`;
      const entries = Array.isArray(answer?.entries) ? answer.entries : [];
      if (entries.length === 0) {
        showListNote('对方收件箱是空的', 'doc-note');
      } else {
        list.replaceChildren(...entries.map(docRow));
      }
    } catch (err) {
      showListNote(errorText(err), 'doc-note doc-error');
    }
  }

  function failed(err) {
    const text = errorText(err);
    setFileStatus(text, true);
    showError(text);
  }

  async function open() {
    setOpen(true);
    setFileStatus('');
    try {
      localDir.textContent = `本机收件箱：${await invoke('local_doc_dir')}`;
    } catch (err) {
      localDir.textContent = `本机收件箱不可用：${errorText(err)}`;
    }
    await refresh();
  }

  async function sendDoc() {
    setFileStatus('请选择文件…');
    try {
      const answer = await invoke('send_document');
      if (answer?.cancelled) {
        setFileStatus('');
        return;
      }
    } catch (err) {
      failed(err);
      return;
    }
    await refresh();
  }

  async function pullDoc(name) {
    setFileStatus(`下载 ${name}…`);
    try {
      const answer = await invoke('pull_remote_doc', { name });
      if (answer?.path) setFileStatus(`已保存：${answer.path}`);
    } catch (err) {
      failed(err);
    }
  }

  $('btn-docs-close').addEventListener('click', () => setOpen(false));
  mask.addEventListener('click', (e) => {
    if (e.target === mask) setOpen(false);
  });
  $('btn-send-doc').addEventListener('click', sendDoc);
  $('btn-refresh-docs').addEventListener('click', refresh);
  $('btn-open-local-docs').addEventListener('click', () =>
    invoke('open_local_doc_dir').catch((err) => showError(errorText(err))),
  );

  return {
    open,
    close: () => setOpen(false),
    isOpen,
    showFileEvent(payload) {
      const text = payload ? fileEventText(payload) : null;
      if (text !== null) setFileStatus(text, payload.phase === 'error');
    },
  };
}
