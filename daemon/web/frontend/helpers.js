// The page's pure helpers, shared by bridge.js and app.js in the browser (window.VornaHelpers)
// and loaded by the helpers' tests under Node (module.exports). Nothing here touches the page.
(function (root) {
  'use strict';

  const TOKEN_INVALID_TEXT = 'token无效或者过期。';
  const TOKEN_INVALID_RE = /token无效或者过期|无效的组网空间 Token|缺少组网空间 Token/;

  // A device name short enough for a row: long serials keep their type before the first "-",
  // then 8 characters, "..." and the last 4.
  function shortCode(text) {
    const s = String(text || '');
    if (s.length <= 20) return s;
    const dash = s.indexOf('-');
    if (dash >= 1 && dash <= 11) {
      const rest = s.slice(dash + 1);
      if (rest.length <= 16) return s;
      return s.slice(0, dash + 1) + rest.slice(0, 8) + '...' + s.slice(-4);
    }
    return s.slice(0, 12) + '...' + s.slice(-4);
  }

  function formatBytes(n) {
    n = Number(n) || 0;
    if (n < 1024) return n + ' B';
    if (n >= 1048576) return (n / 1048576).toFixed(2) + ' MB';
    return (n / 1024).toFixed(2) + ' KB';
  }

  function formatRate(bytesPerSecond) {
    if (bytesPerSecond < 1024) return Math.round(bytesPerSecond) + ' B/s';
    if (bytesPerSecond < 1024 * 1024) return (bytesPerSecond / 1024).toFixed(1) + ' KB/s';
    return (bytesPerSecond / (1024 * 1024)).toFixed(2) + ' MB/s';
  }

  // The peer list's order: the local row, then online before offline, then by remark, name or id
  // in Chinese collation.
  function sortRows(rows, isOnline) {
    const collator = new Intl.Collator('zh-CN');
    const name = (r) => r.remark || r.name || r.id || '';
    return rows.slice().sort((a, b) => {
      if (!!a.isLocal !== !!b.isLocal) return a.isLocal ? -1 : 1;
      const oa = !!isOnline(a), ob = !!isOnline(b);
      if (oa !== ob) return oa ? -1 : 1;
      return collator.compare(name(a), name(b));
    });
  }

  // Whether a token looks usable: it starts with the daemon's prefix and has at least 16
  // characters. Without a known prefix nothing looks ready.
  function tokenLooksReady(token, prefix) {
    return typeof token === 'string' && !!prefix && token.startsWith(prefix) && token.length >= 16;
  }

  // The token-invalid notice, once per occurrence: feed every status poll's last_error; true
  // means "show it now". An empty error ends the occurrence.
  function tokenInvalidOnce() {
    let shown = false;
    return function feed(lastError) {
      const text = String(lastError || '');
      if (!text) {
        shown = false;
        return false;
      }
      if (shown || !TOKEN_INVALID_RE.test(text)) return false;
      shown = true;
      return true;
    };
  }

  // Update progress records to events: only the shown phases, and only when the phase, percent,
  // message or version changed since the last event. null: nothing to emit.
  function updateEvents() {
    const shownPhases = new Set(['downloading', 'applying', 'done', 'error']);
    let last = '';
    return function feed(p) {
      if (!p || !shownPhases.has(p.phase)) return null;
      const key = [p.phase, p.percent, p.message, p.version].join('\u0001');
      if (key === last) return null;
      last = key;
      return {
        phase: p.phase,
        percent: Number(p.percent) || 0,
        message: p.message || '',
        version: p.version || '',
      };
    };
  }

  const api = {
    TOKEN_INVALID_TEXT,
    TOKEN_INVALID_RE,
    shortCode,
    formatBytes,
    formatRate,
    sortRows,
    tokenLooksReady,
    tokenInvalidOnce,
    updateEvents,
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = api;
  } else {
    root.VornaHelpers = api;
  }
})(typeof window !== 'undefined' ? window : globalThis);
