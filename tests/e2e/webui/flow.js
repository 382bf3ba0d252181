#!/usr/bin/env node
// Walks the daemon's web page in a real headless Chromium: first visit -> setup form -> password ->
// main page (title, version, peer rows) -> logout -> login page -> wrong password -> login.
//
//   node flow.js --url http://10.201.0.11:17890/ --chromium /usr/bin/chromium --password secret1 \
//                --version 1.1.122 --expect member-1 --expect 10.9.0.12 [--setup-code CODE] \
//                [--shots DIR]
//
// With --hold-ms N it only logs in (the password is set already), prints the line READY, then for
// N ms reads the status through the page once a second and checks the main page stays live; the
// result carries the response times.
//
// Prints one JSON object: {"ok": true, "steps": [...]} or {"ok": false, "step": ..., "error": ...}
// (exit status 1). Every wait is bounded; requests that leave the page's own origin are recorded
// and fail the run.
'use strict';

const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

function parseArgs(argv) {
  const a = { expect: [], timeout: 30000 };
  for (let i = 2; i < argv.length; i++) {
    const k = argv[i].replace(/^--/, '');
    const v = argv[++i];
    if (k === 'expect') a.expect.push(v);
    else if (k === 'timeout') a.timeout = Number(v);
    else a[k] = v;
  }
  a.hold = Number(a['hold-ms'] || 0);
  for (const need of ['url', 'chromium', 'password', 'version']) {
    if (!a[need]) throw new Error('missing --' + need);
  }
  return a;
}

async function main() {
  const args = parseArgs(process.argv);
  const origin = new URL(args.url).origin;
  const steps = [];
  const foreign = [];
  const pageErrors = [];
  let step = 'launch';
  let browser = null;
  let page = null;
  // A hard stop for the whole walk, whatever hangs.
  const guard = setTimeout(() => {
    console.log(JSON.stringify({ ok: false, step, error: 'walk did not finish in time', steps }));
    process.exit(1);
  }, args.timeout * 6);

  try {
    browser = await chromium.launch({
      executablePath: args.chromium,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
    });
    const context = await browser.newContext({ locale: 'zh-CN' });
    context.setDefaultTimeout(args.timeout);
    page = await context.newPage();
    page.on('request', (req) => {
      const u = req.url();
      if (!u.startsWith(origin + '/') && !u.startsWith('data:') && !u.startsWith('blob:')) foreign.push(u);
    });
    page.on('pageerror', (e) => pageErrors.push(String(e)));
    // The page's policy must not block anything the page itself needs.
    page.on('console', (msg) => {
      if (/Content Security Policy|Refused to/i.test(msg.text())) pageErrors.push('csp: ' + msg.text());
    });

    const done = (name, detail) => steps.push(detail === undefined ? name : { [name]: detail });
    const text = (sel) => page.locator(sel).innerText();

    if (args.hold > 0) return await hold(page, args, steps, pageErrors);

    step = 'first visit';
    await page.goto(args.url);
    await page.waitForURL(/\/login\.html$/);
    await page.locator('#setup-form').waitFor({ state: 'visible' });
    done(step, page.url());

    step = 'setup mismatch';
    await page.fill('#setup-password', args.password);
    await page.fill('#setup-confirm', args.password + 'x');
    await page.click('#setup-submit');
    await page.locator('#error', { hasText: '两次输入不一致' }).waitFor();
    done(step);

    if (args['setup-code']) {
      // Opened from another address than the node's loopback: the code is asked for.
      step = 'setup without code';
      await page.locator('#setup-code').waitFor({ state: 'visible' });
      await page.fill('#setup-confirm', args.password);
      await page.click('#setup-submit');
      await page.locator('#error', { hasText: '安装码错误' }).waitFor();
      done(step);
      await page.fill('#setup-code', args['setup-code']);
    }

    step = 'setup';
    await page.fill('#setup-confirm', args.password);
    await page.click('#setup-submit');
    await page.waitForURL((u) => u.pathname === '/');
    done(step);

    step = 'main page';
    await page.locator('#app-title', { hasText: '沃纳联网 - Linux客户端' }).waitFor();
    await page.locator('#app-version', { hasText: args.version }).waitFor();
    await page.waitForFunction((v) => document.title.includes(v), args.version);
    for (const want of args.expect) {
      await page.locator('#peer-list', { hasText: want }).waitFor();
    }
    const rows = await page.locator('#peer-list .peer-row').allInnerTexts();
    done(step, { title: await page.title(), version: await text('#app-version'), rows });
    if (args.shots) await page.screenshot({ path: path.join(args.shots, 'main.png') });

    step = 'peer detail';
    const other = args.expect[args.expect.length - 1];
    await page.locator('#peer-list .peer-row', {hasText: other}).click();
    await page.locator('[data-test=level-why]').waitFor();
    done(step, {levelWhy: await text('[data-test=level-why]')});

    step = 'logout';
    await page.click('#nav-settings');
    await page.click('#logout');
    await page.waitForURL(/\/login\.html$/);
    await page.locator('#login-form').waitFor({ state: 'visible' });
    done(step);

    step = 'wrong password';
    await page.fill('#login-password', args.password + '-wrong');
    await page.press('#login-password', 'Enter');
    await page.locator('#error', { hasText: '密码错误' }).waitFor();
    done(step, await text('#error'));

    step = 'login';
    await page.fill('#login-password', args.password);
    await page.press('#login-password', 'Enter');
    await page.waitForURL((u) => u.pathname === '/');
    await page.locator('#app-title').waitFor();
    done(step);

    step = 'own origin only';
    if (foreign.length) throw new Error('requests left the page origin: ' + foreign.join(', '));
    if (pageErrors.length) throw new Error('page errors: ' + pageErrors.join(' | '));
    done(step);

    console.log(JSON.stringify({ ok: true, steps }));
    return 0;
  } catch (e) {
    let shot = '';
    if (page && args.shots) {
      shot = path.join(args.shots, 'failure.png');
      await page.screenshot({ path: shot }).catch(() => { shot = ''; });
    }
    let html = '';
    if (page) html = await page.content().catch(() => '');
    if (args.shots && html) fs.writeFileSync(path.join(args.shots, 'failure.html'), html);
    console.log(JSON.stringify({ ok: false, step, error: String(e && e.message || e), steps,
      url: page ? page.url() : '', pageErrors, foreign, shot }));
    return 1;
  } finally {
    clearTimeout(guard);
    if (browser) await browser.close().catch(() => {});
  }
}

// Logs in and keeps the main page open while something else happens to the daemon, reading the
// status through the page (same origin, with the session) once a second.
async function hold(page, args, steps, pageErrors) {
  await page.goto(args.url);
  await page.waitForURL(/\/login\.html$/);
  await page.locator('#login-form').waitFor({ state: 'visible' });
  await page.fill('#login-password', args.password);
  await page.press('#login-password', 'Enter');
  await page.waitForURL((u) => u.pathname === '/');
  await page.locator('#app-version', { hasText: args.version }).waitFor();
  steps.push('login');
  console.log('READY');
  const times = [];
  const failures = [];
  const end = Date.now() + args.hold;
  while (Date.now() < end) {
    const r = await page.evaluate(async () => {
      const t0 = performance.now();
      try {
        const res = await fetch('/api/local/status', { credentials: 'same-origin', cache: 'no-store' });
        const j = await res.json();
        return { status: res.status, ms: performance.now() - t0, version: j.version || '' };
      } catch (e) {
        return { status: 0, ms: performance.now() - t0, error: String(e) };
      }
    });
    if (r.status === 200) times.push(Math.round(r.ms)); else failures.push(r);
    await page.waitForTimeout(1000);
  }
  await page.locator('#app-version', { hasText: args.version }).waitFor({ timeout: 5000 });
  times.sort((x, y) => x - y);
  const result = {
    ok: failures.length === 0 && times.length > 0 && pageErrors.length === 0,
    steps,
    samples: times.length,
    median_ms: times.length ? times[Math.floor(times.length / 2)] : -1,
    max_ms: times.length ? times[times.length - 1] : -1,
    failures,
    pageErrors,
  };
  console.log(JSON.stringify(result));
  return result.ok ? 0 : 1;
}

main().then((rc) => process.exit(rc), (e) => {
  console.log(JSON.stringify({ ok: false, step: 'start', error: String(e && e.message || e) }));
  process.exit(1);
});
