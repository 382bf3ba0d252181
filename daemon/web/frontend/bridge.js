// The page's adapter to the daemon. The main page is written against the desktop client's call
// surface: an `App` object with asynchronous methods and a `runtime` object with EventsOn. Here both
// are built on the local API (/api/local/*), and the events the desktop client would push come from
// periodic polls of the status, the peers and the update progress.
(function () {
  'use strict';

  const LOGIN_PAGE = '/login.html';
  const DEFAULT_LISTEN = '0.0.0.0:17890';
  const PEER_WEB_PORT = 17890;
  const H = window.VornaHelpers;
  const TOKEN_INVALID_TEXT = H.TOKEN_INVALID_TEXT;

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const onLoginPage = () => window.location.pathname === LOGIN_PAGE;
  // Only one navigation to the login page: a poll answered 401 right after a logout would start a
  // second one, which aborts the first and leaves the browser between two loads.
  let leaving = false;
  function toLogin() {
    if (leaving || onLoginPage()) return;
    leaving = true;
    window.location.href = LOGIN_PAGE;
  }

  // ---- events ----

  const listeners = new Map();

  function emit(name, payload) {
    const list = listeners.get(name);
    if (!list) return;
    for (const cb of list.slice()) {
      try {
        cb(payload);
      } catch (e) {
        // One broken listener must not keep the event from the others.
        console.error('[bridge] listener of ' + name + ' failed:', e);
      }
    }
  }

  const noop = () => {};
  const runtime = {
    EventsOn(name, callback) {
      if (typeof callback !== 'function') return noop;
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(callback);
      return () => {
        const list = listeners.get(name) || [];
        const at = list.indexOf(callback);
        if (at >= 0) list.splice(at, 1);
      };
    },
    EventsOff(name) {
      listeners.delete(name);
    },
    // The desktop client's window operations mean nothing in a browser tab.
    WindowMinimise: noop,
    WindowMaximise: noop,
    WindowUnmaximise: noop,
    WindowToggleMaximise: noop,
    WindowHide: noop,
    WindowShow: noop,
    Quit: noop,
  };

  // ---- requests ----

  // One same-origin request with cookies. 401 sends the browser to the login page; any other
  // non-2xx status fails with the body text; a 2xx reply is its JSON (null when empty).
  async function request(method, path, body) {
    const init = { method, credentials: 'same-origin', headers: {}, cache: 'no-store' };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    if (res.status === 401) {
      toLogin();
      throw new Error('未登录');
    }
    const text = await res.text();
    if (!res.ok) throw new Error(text.trim() || 'HTTP ' + res.status);
    if (!text.trim()) return null;
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new Error('接口返回非 JSON：HTTP ' + res.status);
    }
  }

  function okOrThrow(reply, fallback) {
    if (!reply || typeof reply !== 'object') throw new Error(fallback);
    if (reply.ok === false) throw new Error(reply.error || fallback);
    return reply;
  }

  const getJSON = (path) => request('GET', path);
  const postJSON = (path, body) => request('POST', path, body === undefined ? {} : body);
  const errorText = (e, fallback) => (e && e.message) || fallback;

  // ---- the call surface ----

  const App = {
    GetStatus() {
      return getJSON('/api/local/status');
    },

    async GetPeers() {
      try {
        const list = await getJSON('/api/local/peers');
        const rows = Array.isArray(list) ? list : [];
        emit('peers:sync_success', rows);
        return rows;
      } catch (e) {
        emit('peers:sync_error', errorText(e, '读取节点失败'));
        throw e;
      }
    },

    async GetLocalConfig() {
      let last = null;
      for (let i = 0; i < 4; i++) {
        if (i > 0) await sleep(150);
        try {
          const cfg = await getJSON('/api/local/config');
          if (cfg && typeof cfg === 'object') return cfg;
          last = new Error('读取配置失败');
        } catch (e) {
          last = e;
          if (e.message === '未登录') break;
        }
      }
      throw last || new Error('读取配置失败');
    },

    GetServerConfig() {
      return getJSON('/api/local/server_config');
    },

    async SaveSettings(serverUrl, networkToken, mtu, autoConnect, uiListen, apiMode) {
      const reply = await postJSON('/api/local/settings', {
        api_mode: apiMode || 'official',
        server_url: serverUrl || '',
        network_token: networkToken || '',
        mtu: Number(mtu) > 0 ? Math.floor(Number(mtu)) : 1380,
        auto_connect: autoConnect === undefined ? true : !!autoConnect,
        ui_listen: uiListen || DEFAULT_LISTEN,
      });
      return okOrThrow(reply, '保存失败');
    },

    async ApplyFreeSpace() {
      const reply = okOrThrow(await postJSON('/api/local/apply_free'), '申请失败');
      return reply.token || '';
    },

    async GenerateJoinQR(apiMode, serverUrl, token) {
      const reply = okOrThrow(
        await postJSON('/api/local/join_qr', {
          api_mode: apiMode || 'official',
          server_url: serverUrl || '',
          token: token || '',
        }),
        '生成入网码失败');
      return { payload: reply.payload || '', png_base64: reply.png_base64 || '' };
    },

    async SubmitFeedback(category, title, description, imagesB64, includeLogs) {
      const reply = okOrThrow(
        await postJSON('/api/local/feedback', {
          category: category || 'bug',
          title: title || '',
          description: description || '',
          images_b64: Array.isArray(imagesB64) ? imagesB64 : [],
          include_logs: !!includeLogs,
        }),
        '提交失败');
      return reply.id || '';
    },

    async GetFeedback(publicID) {
      const reply = okOrThrow(
        await getJSON('/api/local/feedback?id=' + encodeURIComponent(publicID || '')), '查询失败');
      return reply.data || {};
    },

    async ListMyFeedbacks() {
      const reply = okOrThrow(await getJSON('/api/local/feedback?mine=1'), '查询失败');
      return Array.isArray(reply.items) ? reply.items : [];
    },

    async CheckClientUpdate() {
      okOrThrow(await postJSON('/api/local/update', { action: 'check' }), '检查更新失败');
      for (let i = 0; i < 60; i++) {
        await sleep(400);
        let p;
        try {
          p = await getJSON('/api/local/update');
        } catch (e) {
          if (e.message === '未登录') throw e;
          continue;
        }
        if (!p) continue;
        // A check still running (or an update) is not the answer, whatever it says of versions.
        if (p.phase === 'checking' || p.phase === 'downloading' || p.phase === 'applying') continue;
        if (p.phase === 'idle' || p.phase === 'available' || p.phase === 'error') {
          return {
            latest_version: p.latest_version || p.version || '',
            current_version: p.current_version || '',
            local_sha256: p.local_sha256 || '',
            catalog_sha256: p.catalog_sha256 || '',
            hash_match: !!p.hash_match,
            has_update: !!p.has_update,
            need: !!p.has_update,
            message: p.message || '',
            phase: p.phase,
          };
        }
      }
      return { has_update: false, need: false, message: '检查超时', phase: 'error' };
    },

    async ApplyClientUpdate() {
      return okOrThrow(await postJSON('/api/local/update', { action: 'apply' }), '启动升级失败');
    },

    async OpenBuyTokenURL() {
      await postJSON('/api/local/open_url', { kind: 'buy' });
    },

    async OpenSelfHostedURL() {
      await postJSON('/api/local/open_url', { kind: 'self' });
    },

    GetServiceStatus() {
      return getJSON('/api/local/service');
    },

    async ServiceAction(action) {
      return okOrThrow(await postJSON('/api/local/service', { action: action || '' }), '服务操作失败');
    },

    async ChangeUIPassword(oldPassword, newPassword) {
      okOrThrow(
        await postJSON('/api/local/auth/password', {
          old_password: oldPassword || '',
          new_password: newPassword || '',
        }),
        '修改失败');
      return true;
    },

    async LogoutWeb() {
      try {
        await postJSON('/api/local/auth/logout');
      } finally {
        toLogin();
      }
      return true;
    },

    async ConnectSDWAN() {
      emit('sdwan:connecting', '正在连接…');
      try {
        okOrThrow(await postJSON('/api/local/connect'), '连接失败');
      } catch (e) {
        emit('sdwan:connect_error', errorText(e, '连接失败'));
        throw e;
      }
      for (let i = 0; i < 90; i++) {
        await sleep(500);
        let st;
        try {
          st = await getJSON('/api/local/status');
        } catch (e) {
          if (e.message === '未登录') throw e;
          continue;
        }
        if (!st) continue;
        if (st.connecting) continue;
        if (st.is_connected && st.assigned_ip) {
          emit('sdwan:connect_success', st.assigned_ip);
          return st.assigned_ip;
        }
        if (st.last_error) {
          emit('sdwan:connect_error', st.last_error);
          throw new Error(st.last_error);
        }
      }
      emit('sdwan:connect_error', '连接超时');
      throw new Error('连接超时');
    },

    async DisconnectSDWAN() {
      okOrThrow(await postJSON('/api/local/disconnect'), '断开失败');
      emit('sdwan:link_down', '已断开');
      return true;
    },

    async GetPeerRemarks() {
      const reply = await getJSON('/api/local/remarks');
      return reply && typeof reply === 'object' && !Array.isArray(reply) ? reply : {};
    },

    async SetPeerRemark(key, remark) {
      okOrThrow(await postJSON('/api/local/remarks', { key: key || '', remark: remark || '' }),
        '备注失败');
      return true;
    },

    async OpenPeerWebAdmin(ip) {
      const host = String(ip || '').split('/')[0].trim();
      if (!host) throw new Error('无效组网 IP');
      const shown = host.includes(':') ? '[' + host + ']' : host;
      window.open('http://' + shown + ':' + PEER_WEB_PORT + '/', '_blank', 'noopener');
    },

    async PingNode(ip) {
      const reply = await getJSON('/api/local/ping?ip=' + encodeURIComponent(ip || ''));
      return reply && typeof reply.latency === 'number' ? reply.latency : -1;
    },

    async GetBypassRoutes() {
      const list = await getJSON('/api/local/bypass');
      return Array.isArray(list) ? list : [];
    },

    async AddBypassRoute() {
      return false;
    },

    async RemoveBypassRoute() {
      return false;
    },

    async BlockPeer() {
      throw new Error('Linux Web 暂不支持封禁对端（请用管控台）');
    },

    async RemovePeer() {
      throw new Error('Linux Web 暂不支持移除对端（请用管控台）');
    },
  };

  // ---- polls ----

  // Runs fn every `ms` after the previous run ended, so a slow daemon never piles requests up.
  function every(ms, fn) {
    const tick = async () => {
      try {
        await fn();
      } catch (e) {
        // A failed poll is retried at the next tick; 401 has already left the page.
      }
      setTimeout(tick, ms);
    };
    setTimeout(tick, 0);
  }

  const sigOf = (st) => !!(st && (st.sig_connected || st.sigConnected));

  const formatRate = H.formatRate;

  const statusPoll = {
    connected: null, // null until the first poll sets the baseline
    forceMsg: '',
    tokenInvalid: H.tokenInvalidOnce(),
    sample: null, // {t, rx, tx} of the previous poll while connected
  };

  async function pollStatus() {
    const st = await getJSON('/api/local/status');
    if (!st) return;
    const s = statusPoll;

    if (st.force_update) {
      const msg = st.force_update_msg || '';
      if (msg !== s.forceMsg) {
        s.forceMsg = msg;
        emit('app:force_update', msg);
      }
    } else {
      s.forceMsg = '';
    }

    if (s.tokenInvalid(st.last_error)) emit('sdwan:connect_error', TOKEN_INVALID_TEXT);

    emit('sdwan:sig', { sig_connected: sigOf(st) });

    const connected = !!st.is_connected;
    if (s.connected === null) {
      if (connected) {
        emit('sdwan:status_sync', {
          is_connected: true,
          sig_connected: sigOf(st),
          assigned_ip: st.assigned_ip || '',
        });
      }
    } else if (connected && !s.connected) {
      emit('sdwan:connect_success', st.assigned_ip || '');
    } else if (!connected && s.connected) {
      emit('sdwan:link_down', '连接已断开');
    }
    s.connected = connected;

    if (!connected) {
      s.sample = null;
      return;
    }
    const now = Date.now();
    const rx = Number(st.rx_bytes) || 0;
    const tx = Number(st.tx_bytes) || 0;
    if (s.sample) {
      const dt = Math.max(0.5, (now - s.sample.t) / 1000);
      const rxRate = Math.max(0, (rx - s.sample.rx) / dt);
      const txRate = Math.max(0, (tx - s.sample.tx) / dt);
      emit('sdwan:traffic_stats', {
        str: formatRate(rxRate + txRate),
        rx: rxRate,
        tx: txRate,
        rx_bytes: rx,
        tx_bytes: tx,
      });
    }
    s.sample = { t: now, rx, tx };
  }

  async function pollPeers() {
    const st = await getJSON('/api/local/status');
    if (st && st.is_connected) await App.GetPeers();
  }

  const progressEvent = H.updateEvents();

  async function pollUpdate() {
    const ev = progressEvent(await getJSON('/api/local/update'));
    if (ev) emit('app:update_progress', ev);
  }

  // ---- start-up gate ----

  async function gate() {
    let st = null;
    try {
      st = await request('GET', '/api/local/auth/status');
    } catch (e) {
      st = null;
    }
    if (!st || !st.authenticated) {
      toLogin();
      return false;
    }
    return true;
  }

  window.runtime = runtime;
  window.App = App;
  window.go = { main: { App } };
  window.vornaBridge = {
    formatRate,
    ready: onLoginPage()
      ? Promise.resolve(false)
      : gate().then((ok) => {
          if (ok) {
            every(1000, pollStatus);
            every(2000, pollPeers);
            every(400, pollUpdate);
          }
          return ok;
        }),
  };
})();
