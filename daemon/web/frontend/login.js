// The login page: first password (with the setup code when the page is opened from another
// host) and login. Loaded as a file of its own so that the page's policy allows no inline script.
(function () {
  'use strict';
  const $ = (id) => document.getElementById(id);
  const UNREACHABLE =
    '无法连接本机 Web 管理服务。\n' +
    '请用该节点的组网 IP 访问：http://<组网IP>:17890/（当前地址 ' + window.location.host + '）\n' +
    '在节点上检查监听端口：ss -ltnp | grep 17890\n' +
    '重启服务：sudo systemctl restart vorna-client';

  // Set up from another host than this one: the daemon also asks for its one-time setup code.
  let needCode = false;

  class ReplyError extends Error {}

  // POST or GET with the session cookie; a reply that is not JSON is an error of its own.
  async function call(method, path, body) {
    let res;
    try {
      res = await fetch(path, {
        method,
        credentials: 'same-origin',
        cache: 'no-store',
        headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    } catch (e) {
      throw new ReplyError(UNREACHABLE);
    }
    const text = await res.text();
    try {
      return JSON.parse(text);
    } catch (e) {
      throw new ReplyError('接口返回非 JSON：HTTP ' + res.status);
    }
  }

  function showError(text) {
    $('error').textContent = text || '';
  }

  function show(form) {
    $('loading').style.display = 'none';
    $('setup-form').style.display = form === 'setup' ? 'block' : 'none';
    $('login-form').style.display = form === 'login' ? 'block' : 'none';
    const first = form === 'setup' ? (needCode ? $('setup-code') : $('setup-password')) : $('login-password');
    first.focus();
  }

  function busy(button, on) {
    button.disabled = on;
    button.classList.toggle('opacity-60', on);
  }

  async function submit(path, body, fallback, button) {
    showError('');
    busy(button, true);
    try {
      const reply = await call('POST', path, body);
      if (reply && reply.ok) {
        window.location.href = '/';
        return;
      }
      showError((reply && reply.error) || fallback);
      if (reply && reply.need_setup) show('setup');
    } catch (e) {
      showError(e instanceof ReplyError ? e.message : fallback);
    } finally {
      busy(button, false);
    }
  }

  $('setup-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const a = $('setup-password').value;
    const b = $('setup-confirm').value;
    if (a !== b) {
      showError('两次输入不一致');
      return;
    }
    const body = { password: a };
    if (needCode) body.setup_code = $('setup-code').value;
    submit('/api/local/auth/setup', body, '设置失败', $('setup-submit'));
  });

  // Enter in the password field submits the form.
  $('login-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    submit('/api/local/auth/login', { password: $('login-password').value }, '登录失败', $('login-submit'));
  });

  (async function start() {
    try {
      const st = await call('GET', '/api/local/auth/status');
      if (st && st.authenticated) {
        window.location.href = '/';
        return;
      }
      needCode = !!(st && st.need_setup_code);
      $('setup-code-box').style.display = needCode ? 'block' : 'none';
      show(st && st.need_setup ? 'setup' : 'login');
    } catch (e) {
      $('loading').style.display = 'none';
      show('login');
      showError(e.message);
    }
  })();
})();
