// The main page: the view model behind index.html (Vue's global build compiles the page's
// templates). A file of its own so that the page's policy allows no inline script.
(function () {
  'use strict';
  const H = window.VornaHelpers;
  const FREE_TOKEN_KEY = 'vorna_free5m_token';
  const PAGE_SIZE = 10;
  const TOKEN_INVALID = H.TOKEN_INVALID_TEXT;
  const TOKEN_INVALID_RE = H.TOKEN_INVALID_RE;
  const QUIET_PEER_ERRORS = /session expired|timestamp|clock skew|auto reconnect/i;
  const LOCAL_ID = 'VN-LOCAL-NODE';
  const App = window.App;
  const runtime = window.runtime;

  // ---- helpers without state ----

  const { shortCode, formatBytes } = H;

  function sigFromStatus(st) {
    if (!st) return false;
    for (const k of Object.keys(st)) {
      if (k.toLowerCase().replace(/_/g, '') === 'sigconnected' && st[k]) return true;
    }
    return false;
  }

  // The free space's token is a credential: the browser keeps only a fingerprint of it, which
  // is all the page needs to recognise the token in the form.
  function tokenFingerprint(token) {
    const s = String(token || '').trim();
    let h1 = 0xdeadbeef ^ s.length, h2 = 0x41c6ce57 ^ s.length;
    for (let i = 0; i < s.length; i++) {
      const ch = s.charCodeAt(i);
      h1 = Math.imul(h1 ^ ch, 2654435761);
      h2 = Math.imul(h2 ^ ch, 1597334677);
    }
    h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
    h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
    return 'fp1:' + (h2 >>> 0).toString(16).padStart(8, '0') + (h1 >>> 0).toString(16).padStart(8, '0');
  }

  const remarkKey = (row) => (row && (row.pubKey || row.id)) || '';
  // The network-token prefix is the daemon's build setting; it comes with the configuration.
  let tokenPrefix = '';
  const tokenLooksReady = (t) => H.tokenLooksReady(t, tokenPrefix);

  // ---- fallback without the view library ----

  async function plainStatus() {
    const box = document.getElementById('boot-text');
    try {
      const st = await App.GetStatus();
      let peers = [];
      try { peers = await App.GetPeers(); } catch (e) { peers = []; }
      const lines = [
        '版本: ' + (st.version || ''),
        '信令: ' + (sigFromStatus(st) ? '在线' : '离线（绿点只认信令 WS，能 ping 不等于在线）'),
        '组网IP: ' + (st.assigned_ip || '无'),
        '节点: ' + peers.length + ' 个',
      ];
      for (const p of peers) {
        lines.push('  ' + (p.name || p.id || '') + '  ' + (p.allowedIps || '') + '  ' + (p.status || ''));
      }
      box.textContent = lines.join('\n');
    } catch (e) {
      box.textContent = '无法读取本机状态（请确认已登录）。';
    }
  }

  let mounted = false;
  setTimeout(() => { if (!mounted) plainStatus(); }, 2500);
  if (!window.Vue || !App || !runtime) {
    plainStatus();
    return;
  }

  const { createApp, reactive } = window.Vue;

  const app = createApp({
    data() {
      return {
        view: 'peers',
        version: '',
        connected: false,
        sig: false,
        connecting: false,
        assignedIp: '',
        publicKey: '',
        sn: '',
        speed: '',
        lastTraffic: null,
        history: [],
        peers: [],
        remarks: {},
        search: '',
        page: 1,
        selectedKey: '',
        manageOpen: false,
        bypass: [],
        form: { apiMode: 'official', serverUrl: '', networkToken: '', mtu: 1380, autoConnect: true, uiListen: '0.0.0.0:17890' },
        configTokenReady: false,
        tokenInvalid: false,
        serverCfg: {},
        upd: { latest: '', hasUpdate: false, localHash: '', catalogHash: '', hashMatch: false, message: '', checking: false, applying: false },
        updOverlay: { show: false, phase: '', percent: 0, message: '', version: '' },
        force: { show: false, message: '' },
        service: {},
        pw: { old: '', new: '' },
        fb: { category: 'bug', title: '', description: '', images: [], includeLogs: true, sending: false },
        myFeedbacks: [],
        categories: [{ key: 'bug', name: '缺陷' }, { key: 'suggestion', name: '建议' }, { key: 'opinion', name: '意见' }],
        menu: { show: false, x: 0, y: 0, row: null },
        remarkDlg: { show: false, key: '', text: '' },
        qr: { show: false, payload: '', png: '' },
        toast: { text: '' },
      };
    },

    computed: {
      sortedRows() {
        return H.sortRows(this.peers, (r) => this.isOnline(r));
      },
      filteredRows() {
        const q = this.search.trim().toLowerCase();
        if (!q) return this.sortedRows;
        return this.sortedRows.filter((r) =>
          [r.remark || r.name, r.name, r.allowedIps, r.id].some((v) => String(v || '').toLowerCase().includes(q)));
      },
      pageCount() {
        return Math.max(1, Math.ceil(this.filteredRows.length / PAGE_SIZE));
      },
      pagedRows() {
        const page = Math.min(this.page, this.pageCount);
        return this.filteredRows.slice((page - 1) * PAGE_SIZE, page * PAGE_SIZE);
      },
      onlineCount() {
        return this.peers.filter((r) => this.isOnline(r)).length;
      },
      selected() {
        return this.peers.find((r) => this.rowKey(r) === this.selectedKey) || null;
      },
      maskedToken() {
        const t = this.serverCfg.network_token || this.form.networkToken || '';
        if (!t) return '未填写';
        if (t.length <= 12) return t.slice(0, 3) + '****';
        return t.slice(0, 8) + '****' + t.slice(-4);
      },
      pathRows() {
        const p2p = !!this.serverCfg.stun_mapped_endpoint || this.peers.some((r) => !r.isLocal && r.levelShort === 'P2P');
        return [
          { name: 'P2P直连', active: p2p },
          { name: '沃纳专属中继', active: !!this.serverCfg.derp_udp_ready },
          { name: '沃纳保障通道', active: !!this.serverCfg.derp_active_addr },
        ];
      },
      isFreeToken() {
        const free = localStorage.getItem(FREE_TOKEN_KEY) || '';
        const t = this.form.networkToken.trim();
        return !!free && !!t && tokenFingerprint(t) === free;
      },
      tokenReadyOnPage() {
        if (this.configTokenReady) return true;
        const t = this.form.networkToken.trim();
        if (!tokenLooksReady(t)) return false;
        return this.form.apiMode !== 'custom' || !!this.form.serverUrl.trim();
      },
    },

    methods: {
      shortCode,
      rowKey(row) {
        return row.isLocal ? '@local' : (row.id || row.pubKey || '');
      },
      isOnline(row) {
        return row.isLocal ? this.sig : (row.status === 'online' || row.is_online === true);
      },
      displayName(row) {
        return row.remark || shortCode(row.name || row.id);
      },
      navClass(v) {
        return [
          'rounded-lg px-3 py-2 text-left',
          this.view === v ? 'bg-slate-800 text-white' : 'text-slate-300 hover:bg-slate-800/60'
        ];
      },
      levelClass(s) {
        return { 'P2P': 'bg-green-600/30 text-green-300', '中继': 'bg-orange-600/30 text-orange-300', '保障': 'bg-purple-600/30 text-purple-300', '借路': 'bg-teal-600/30 text-teal-300' }[s] || 'bg-slate-600/40 text-slate-300';
      },
      latencyClass(ms) {
        return ms < 50 ? 'text-green-400' : ms < 150 ? 'text-amber-400' : 'text-red-400';
      },
      accessPath(row) {
        return row.isLocal ? '本机通道' : (row.levelGroup || row.levelLabel || '尚未建立连接');
      },
      levelWhy(row) {
        if (!row.levelWhy) return '';
        const since = row.levelSince > 0 ?
            ' · ' + new Date(row.levelSince * 1000).toLocaleString() + ' 起' :
            '';
        return row.levelWhy + since;
      },
      connectivity(row) {
        if (typeof row.latency !== 'number') return '探测中…';
        return row.latency < 0 ? '未连通' : row.latency + ' ms';
      },
      canOpenAdmin(row) {
        return /Linux|云盒|云路由/.test(row.typeName || '');
      },
      totals(row) {
        if (row.isLocal && this.lastTraffic)
          return {
            rx: formatBytes(this.lastTraffic.rx_bytes),
            tx: formatBytes(this.lastTraffic.tx_bytes)
          };
        return { rx: row.rx || '0 B', tx: row.tx || '0 B' };
      },
      chartPoints(which) {
        const h = this.history;
        const max = Math.max(1024, ...h.map((s) => Math.max(s.rx, s.tx)));
        return h.map((s, i) => (i * 240 / 59).toFixed(1) + ',' + (58 - (s[which] / max) * 56).toFixed(1)).join(' ');
      },
      categoryName(c) {
        return ({bug: '缺陷', suggestion: '建议', opinion: '意见'})[c] || c || '';
      },

      showToast(text) {
        this.toast.text = text;
        clearTimeout(this._toastTimer);
        this._toastTimer = setTimeout(() => { this.toast.text = ''; }, 3000);
      },
      async copy(text) {
        try {
          await navigator.clipboard.writeText(String(text || ''));
        } catch (e) {
          const ta = document.createElement('textarea');
          ta.value = String(text || '');
          document.body.appendChild(ta);
          ta.select();
          try {
            document.execCommand('copy');
          } catch (e2) { /* nothing more to try */
          }
          ta.remove();
        }
        this.showToast('已复制');
      },

      openView(v) {
        this.view = v;
        this.menu.show = false;
        clearInterval(this._fbTimer);
        if (v === 'overview') this.loadOverview();
        if (v === 'feedback') {
          this.loadFeedbacks();
          this._fbTimer = setInterval(() => this.loadFeedbacks(), 20000);
        }
        if (v === 'settings') this.loadService();
      },

      // ---- status, configuration, peers ----

      applyStatus(st) {
        if (!st) return;
        this.version = st.version || this.version;
        if (this.version) document.title = '沃纳联网 - Linux客户端 v' + this.version;
        this.connected = !!st.is_connected;
        this.assignedIp = st.assigned_ip || '';
        this.sig = sigFromStatus(st);
        this.publicKey = st.public_key || this.publicKey;
        this.sn = st.sn || this.sn;
        if (st.token_ready) this.configTokenReady = true;
        this.upsertLocalRow(st);
      },
      upsertLocalRow(st) {
        const id = (st && st.sn) || this.sn || LOCAL_ID;
        const at = this.peers.findIndex((r) => r.isLocal);
        const prev = at >= 0 ? this.peers[at] : null;
        let addr = '本机直连';
        if (this.connected)
          addr = this.assignedIp ||
              (prev && prev.allowedIps !== '本机直连' ? prev.allowedIps : '') || '本机直连';
        const row = {
          isLocal: true, id, name: id, typeName: '本机', icon: 'fa-solid fa-desktop',
          status: this.sig ? 'online' : 'offline', is_online: this.sig,
          allowedIps: addr, endpoint: '虚拟网卡', pubKey: (st && st.public_key) || this.publicKey,
          rx: '0 B', tx: '0 B', lastHandshake: '当前', remark: '',
        };
        row.remark = this.remarks[remarkKey(row)] || '';
        if (at >= 0)
          this.peers.splice(at, 1, row);
        else
          this.peers.unshift(row);
      },
      async refreshStatus() {
        try {
          this.applyStatus(await App.GetStatus());
        } catch (e) { /* the poll tries again */
        }
      },
      async loadConfig() {
        try {
          const cfg = await App.GetLocalConfig();
          tokenPrefix = cfg.network_token_prefix || tokenPrefix;
          this.form.apiMode = cfg.api_mode === 'custom' ? 'custom' : 'official';
          this.form.serverUrl = cfg.server_url || '';
          this.form.networkToken = cfg.network_token || '';
          this.form.mtu = Number(cfg.mtu) > 0 ? Number(cfg.mtu) : 1380;
          this.form.autoConnect = cfg.auto_connect !== false;
          this.form.uiListen = cfg.ui_listen || '0.0.0.0:17890';
          this.configTokenReady = cfg.token_ready === true || tokenLooksReady(this.form.networkToken);
        } catch (e) {
          this.showToast(e.message || '读取配置失败');
        }
      },
      async loadRemarks() {
        try {
          this.remarks = await App.GetPeerRemarks();
        } catch (e) {
          this.remarks = {};
        }
      },
      async loadPeers() {
        try {
          await App.GetPeers();
        } catch (e) { /* peers:sync_error handles it */
        }
      },
      async onPeers(list) {
        const old = new Map(this.peers.filter((r) => !r.isLocal).map((r) => [this.rowKey(r), r]));
        const rows = (Array.isArray(list) ? list : []).map((r) => {
          const row = Object.assign({}, r);
          const prev = old.get(this.rowKey(row));
          if (typeof row.latency !== 'number' && prev && typeof prev.latency === 'number') row.latency = prev.latency;
          row.remark = this.remarks[remarkKey(row)] || '';
          return row;
        });
        const local = this.peers.find((r) => r.isLocal);
        this.peers = local ? [local, ...rows] : rows;
        await this.refreshStatus();
      },
      onPeersError(msg) {
        if (!QUIET_PEER_ERRORS.test(String(msg || ''))) this.showToast('节点列表刷新失败');
        this.peers = this.peers.filter((r) => r.isLocal);
      },
      selectRow(row) {
        this.selectedKey = this.rowKey(row);
        this.manageOpen = false;
        if (!this.bypassLoaded) {
          this.bypassLoaded = true;
          App.GetBypassRoutes().then((l) => { this.bypass = l; }).catch(() => {});
        }
      },
      async pingRow(row) {
        const ip = String(row.allowedIps || '').split('/')[0].trim();
        const key = this.rowKey(row);
        try {
          const ms = await App.PingNode(ip);
          const r = this.peers.find((x) => this.rowKey(x) === key);
          if (r) r.latency = ms;
        } catch (e) {
          this.showToast(e.message);
        }
      },
      async openPeerAdmin(row) {
        this.manageOpen = false;
        try {
          await App.OpenPeerWebAdmin(row.allowedIps);
        } catch (e) {
          this.showToast(e.message);
        }
      },
      async blockPeer(row) {
        this.manageOpen = false;
        try {
          await App.BlockPeer(row.pubKey);
        } catch (e) {
          this.showToast(e.message);
        }
      },
      async removePeer(row) {
        this.manageOpen = false;
        try {
          await App.RemovePeer(row.pubKey);
        } catch (e) {
          this.showToast(e.message);
        }
      },

      // ---- remarks ----

      openMenu(ev, row) {
        this.menu = { show: true, x: ev.clientX, y: ev.clientY, row };
      },
      editRemark(row) {
        const key = remarkKey(row);
        if (!key) {
          this.showToast('无法识别该设备');
          return;
        }
        this.remarkDlg = { show: true, key, text: row.remark || '' };
      },
      async saveRemark() {
        const text = this.remarkDlg.text.trim().slice(0, 64);
        await this.setRemark(this.remarkDlg.key, text);
        this.remarkDlg.show = false;
      },
      async clearRemark(row) {
        const key = remarkKey(row);
        if (!key) {
          this.showToast('无法识别该设备');
          return;
        }
        await this.setRemark(key, '');
      },
      async setRemark(key, text) {
        try {
          await App.SetPeerRemark(key, text);
          if (text)
            this.remarks[key] = text;
          else
            delete this.remarks[key];
          for (const r of this.peers)
            if (remarkKey(r) === key) r.remark = text;
          this.showToast(text ? '备注已保存' : '备注已清除');
        } catch (e) {
          this.showToast('备注保存失败: ' + e.message);
        }
      },

      // ---- connect ----

      async toggleConnect() {
        if (this.connecting) return;
        if (this.connected) {
          try {
            await App.DisconnectSDWAN();
          } catch (e) {
            this.showToast(e.message);
          }
          return;
        }
        await this.loadConfig();
        await this.refreshStatus();
        if (this.connected) return;
        if (!this.tokenReadyOnPage) {
          this.showToast('本机尚未读到组网 Token（不是输入框占位）。已打开设置页。');
          this.openView('settings');
          return;
        }
        if (this.form.networkToken.trim()) {
          try {
            await App.SaveSettings(this.form.serverUrl, this.form.networkToken, this.form.mtu, this.form.autoConnect, this.form.uiListen, this.form.apiMode);
          } catch (e) {
            this.showToast('请先保存配置');
            return;
          }
        }
        this.showToast('正在连接…');
        try {
          await App.ConnectSDWAN();
        } catch (e) { /* sdwan:connect_error reports it */
        }
      },
      onConnectError(msg) {
        this.connecting = false;
        msg = String(msg || '');
        if (TOKEN_INVALID_RE.test(msg)) {
          if (!this.tokenInvalid) {
            this.tokenInvalid = true;
            this.showToast(TOKEN_INVALID);
          }
          this.openView('settings');
          this.loadConfig();
          return;
        }
        if (/未配置|尚未配置|请先配置/.test(msg)) {
          this.showToast(msg);
          this.openView('settings');
          return;
        }
        this.showToast('连接失败: ' + msg);
      },

      // ---- settings ----

      onModeChange() {
        if (this.form.apiMode === 'custom') this.form.networkToken = '';
      },
      async saveSettings() {
        try {
          const reply = await App.SaveSettings(this.form.serverUrl, this.form.networkToken, this.form.mtu, this.form.autoConnect, this.form.uiListen, this.form.apiMode);
          this.showToast(reply && reply.need_restart ? '监听地址已改，请重启服务' : '配置已保存');
          this.tokenInvalid = false;
          await this.loadConfig();
        } catch (e) {
          this.showToast('保存失败: ' + e.message);
        }
      },
      async applyFree() {
        try {
          const token = await App.ApplyFreeSpace();
          if (this.form.apiMode === 'official') this.form.networkToken = token;
          localStorage.setItem(FREE_TOKEN_KEY, tokenFingerprint(token));
          await this.loadConfig();
          this.showToast('已获得免费空间');
        } catch (e) {
          this.showToast('申请失败: ' + e.message);
        }
      },
      async openBuy() {
        try {
          await App.OpenBuyTokenURL();
        } catch (e) {
          this.showToast(e.message);
        }
      },
      async openSelfHosted() {
        try {
          await App.OpenSelfHostedURL();
        } catch (e) {
          this.showToast(e.message);
        }
      },
      async makeJoinQR() {
        try {
          const r = await App.GenerateJoinQR(this.form.apiMode, this.form.serverUrl, this.form.networkToken);
          this.qr = { show: true, payload: r.payload, png: r.png_base64 };
        } catch (e) {
          this.showToast('生成失败: ' + e.message);
        }
      },
      copyJoinCode() {
        if (!this.qr.payload) {
          this.showToast('入网码为空');
          return;
        }
        this.copy(this.qr.payload);
      },
      saveQR() {
        const a = document.createElement('a');
        a.href = 'data:image/png;base64,' + this.qr.png;
        a.download = 'vorna-join-qr.png';
        a.click();
      },

      // ---- update ----

      async checkUpdate() {
        this.upd.checking = true;
        try {
          const r = await App.CheckClientUpdate();
          this.upd.latest = r.latest_version || '';
          this.upd.hasUpdate = !!r.has_update;
          this.upd.localHash = r.local_sha256 || '';
          this.upd.catalogHash = r.catalog_sha256 || '';
          this.upd.hashMatch = !!r.hash_match;
          this.upd.message = r.message || '';
          if (r.phase === 'error')
            this.showToast('检查失败: ' + (r.message || ''));
          else
            this.showToast(r.message || (r.has_update ? '发现新版本' : '已是最新'));
        } catch (e) {
          this.showToast('检查失败: ' + e.message);
        } finally {
          this.upd.checking = false;
        }
      },
      async applyUpdate() {
        if (!this.upd.hasUpdate) {
          this.showToast('请先检查更新');
          return;
        }
        this.upd.applying = true;
        try {
          await App.ApplyClientUpdate();
        } catch (e) {
          this.upd.applying = false;
          this.showToast('升级失败: ' + e.message);
        }
      },
      onUpdateProgress(p) {
        const phase = p && p.phase;
        if (phase === 'downloading' || phase === 'applying' || phase === 'done') {
          this.upd.applying = true;
          this.updOverlay = { show: true, phase, percent: Number(p.percent) || 0, message: p.message || '', version: p.version || '' };
        } else if (phase === 'error') {
          // A failed check reports itself as "检查失败"; this is for an update under way.
          const updating = this.upd.applying || this.updOverlay.show;
          this.upd.applying = false;
          this.updOverlay.phase = 'error';
          this.updOverlay.message = p.message || '';
          setTimeout(() => { if (this.updOverlay.phase === 'error') this.updOverlay.show = false; }, 4000);
          if (updating) this.showToast('升级失败: ' + (p.message || ''));
        } else {
          this.upd.applying = false;
        }
      },

      // ---- service ----

      async loadService() {
        try {
          this.service = (await App.GetServiceStatus()) || {};
        } catch (e) {
          this.showToast(e.message);
        }
      },
      async toggleService(ev) {
        const on = ev.target.checked;
        try {
          const r = await App.ServiceAction(on ? 'install' : 'disable');
          if (r && r.status) this.service = r.status;
          this.showToast(on ? '已安装并启用系统服务' : '已取消服务自启并停止');
        } catch (e) {
          ev.target.checked = !on;
          this.showToast('服务操作失败: ' + e.message);
        }
      },
      async restartService() {
        this.showToast('正在重启服务…');
        try {
          await App.ServiceAction('restart');
          this.showToast('正在重启，请稍后刷新');
        } catch (e) {
          this.showToast('重启失败: ' + e.message);
        }
      },

      // ---- password ----

      async changePassword() {
        try {
          await App.ChangeUIPassword(this.pw.old, this.pw.new);
          this.pw = { old: '', new: '' };
          this.showToast('管理密码已更新');
        } catch (e) {
          this.showToast('修改失败: ' + e.message);
        }
      },
      async logout() {
        await App.LogoutWeb();
      },

      // ---- overview ----

      async loadOverview() {
        try {
          const r = await App.GetServerConfig();
          this.serverCfg = (r && r.data) || {};
        } catch (e) {
          this.showToast(e.message);
        }
        await this.refreshStatus();
      },

      // ---- feedback ----

      addImage(file) {
        if (this.fb.images.length >= 3) {
          this.showToast('最多 3 张图片');
          return;
        }
        const reader = new FileReader();
        reader.onload = () => {
          if (this.fb.images.length >= 3) { this.showToast('最多 3 张图片'); return; }
          const s = String(reader.result || '');
          this.fb.images.push(s.slice(s.indexOf(',') + 1));
        };
        reader.readAsDataURL(file);
      },
      pickImages(ev) {
        for (const f of Array.from(ev.target.files || [])) this.addImage(f);
        ev.target.value = '';
      },
      onPaste(ev) {
        if (this.view !== 'feedback') return;
        for (const item of Array.from((ev.clipboardData && ev.clipboardData.items) || [])) {
          if (item.type && item.type.startsWith('image/')) {
            const f = item.getAsFile();
            if (f) this.addImage(f);
          }
        }
      },
      async submitFeedback() {
        this.fb.sending = true;
        try {
          await App.SubmitFeedback(this.fb.category, this.fb.title.slice(0, 80), this.fb.description.slice(0, 4000), this.fb.images, this.fb.includeLogs);
          this.fb = { category: 'bug', title: '', description: '', images: [], includeLogs: true, sending: false };
          this.showToast('提交成功');
          this.loadFeedbacks();
        } catch (e) {
          this.fb.sending = false;
          this.showToast('提交失败: ' + e.message);
        }
      },
      async loadFeedbacks() {
        try {
          this.myFeedbacks = await App.ListMyFeedbacks();
        } catch (e) { /* shown again at the next load */
        }
      },
    },

    async mounted() {
      mounted = true;
      document.getElementById('boot').style.display = 'none';
      document.addEventListener('click', () => { this.menu.show = false; });
      document.addEventListener('paste', (ev) => this.onPaste(ev));

      runtime.EventsOn('sdwan:connecting', () => { this.connecting = true; });
      runtime.EventsOn('sdwan:connect_success', (ip) => {
        const was = this.connected;
        this.connecting = false;
        this.connected = true;
        this.assignedIp = ip || this.assignedIp;
        this.tokenInvalid = false;
        if (!was) this.showToast('已连接，组网 IP ' + (ip || ''));
        this.upsertLocalRow(null);
        this.loadPeers();
      });
      runtime.EventsOn('sdwan:connect_error', (msg) => this.onConnectError(msg));
      runtime.EventsOn('sdwan:link_down', (msg) => {
        const was = this.connected;
        this.connected = false;
        this.connecting = false;
        this.speed = '';
        this.history = [];
        this.upsertLocalRow(null);
        if (was) this.showToast(msg);
      });
      runtime.EventsOn('sdwan:status_sync', (s) => {
        this.connected = !!s.is_connected;
        this.sig = !!s.sig_connected;
        this.assignedIp = s.assigned_ip || this.assignedIp;
      });
      runtime.EventsOn('sdwan:sig', (s) => {
        this.sig = !!(s && s.sig_connected);
        const local = this.peers.find((r) => r.isLocal);
        if (local) { local.status = this.sig ? 'online' : 'offline'; local.is_online = this.sig; }
      });
      runtime.EventsOn('sdwan:traffic_stats', (t) => {
        this.speed = t.str;
        this.lastTraffic = t;
        this.history.push({ rx: t.rx, tx: t.tx });
        if (this.history.length > 60) this.history.splice(0, this.history.length - 60);
      });
      runtime.EventsOn('app:force_update', (msg) => { this.force = { show: true, message: msg }; });
      runtime.EventsOn('app:update_progress', (p) => this.onUpdateProgress(p));
      runtime.EventsOn('peers:sync_success', (list) => this.onPeers(list));
      runtime.EventsOn('peers:sync_error', (msg) => this.onPeersError(msg));

      let st = null;
      try {
        st = await App.GetStatus();
      } catch (e) {
        st = null;
      }
      this.applyStatus(st);
      await this.loadConfig();
      await this.loadRemarks();
      await this.loadPeers();
      this.loadService();
      if (!this.configTokenReady && !this.connected) {
        this.showToast('本机尚未读到组网 Token，请确认配置文件后刷新本页');
        this.openView('settings');
      }
    },
  });

  try {
    app.mount('#app');
  } catch (e) {
    console.error(e);
    plainStatus();
  }
})();
