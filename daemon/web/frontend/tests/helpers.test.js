// The page's pure helpers, as bridge.js and app.js load them: node --test frontend/tests
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const H = require('../helpers.js');

test('short device codes', () => {
  const cases = [
    ['', ''],
    [null, ''],
    ['VN-LX-1234', 'VN-LX-1234'],
    ['x'.repeat(20), 'x'.repeat(20)],
    // 24 characters beginning with VN-LX-: the text after the first "-" is longer than 16.
    ['VN-LX-ABCDEFGH12345678WX', 'VN-LX-ABCDE...78WX'],
    ['VN-' + 'a'.repeat(16), 'VN-' + 'a'.repeat(16)], // 19 characters: unchanged
    ['ABCDEFGHIJ-0123456789abcdefZ', 'ABCDEFGHIJ-01234567...defZ'],
    ['ABCDEFGHIJKL-0123456789abcdefgh', 'ABCDEFGHIJKL...efgh'], // "-" at index 12: no type part
    ['-' + 'b'.repeat(25), '-bbbbbbbbbbb...bbbb'], // "-" at index 0
    ['0123456789abcdefghijklmnop', '0123456789ab...mnop'],
  ];
  for (const [input, want] of cases) assert.equal(H.shortCode(input), want, String(input));
});

test('byte and rate formatting', () => {
  const bytes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.00 KB'], [1048575, '1024.00 KB'],
    [1048576, '1.00 MB'], ['x', '0 B'], [undefined, '0 B']];
  for (const [n, want] of bytes) assert.equal(H.formatBytes(n), want, String(n));
  const rates = [[0, '0 B/s'], [1023.4, '1023 B/s'], [1023.6, '1024 B/s'], [1024, '1.0 KB/s'],
    [1048575, '1024.0 KB/s'], [1048576, '1.00 MB/s'], [5 * 1048576 + 10000, '5.01 MB/s']];
  for (const [n, want] of rates) assert.equal(H.formatRate(n), want, String(n));
});

test('rows sort local first, online before offline, then by display name', () => {
  const rows = [
    { id: 'z-off', name: 'zeta', status: 'offline' },
    { id: 'b-on', name: 'beta', status: 'online' },
    { id: 'remark-on', name: 'zzz', remark: 'alpha', status: 'online' },
    { id: 'local', name: 'me', isLocal: true, status: 'offline' },
    { id: 'a-off', name: 'alef', status: 'offline' },
    { id: 'noname-on', status: 'online' },
  ];
  const online = (r) => r.status === 'online';
  const order = H.sortRows(rows, online).map((r) => r.id);
  assert.deepEqual(order, ['local', 'remark-on', 'b-on', 'noname-on', 'a-off', 'z-off']);
  assert.equal(rows[0].id, 'z-off', 'the input is not reordered');
});

test('token readiness needs the daemon prefix', () => {
  assert.equal(H.tokenLooksReady('PFX_0123456789abc', 'PFX_'), true);
  assert.equal(H.tokenLooksReady('PFX_0123456789ab', 'PFX_'), true); // 16 characters
  assert.equal(H.tokenLooksReady('PFX_0123456789a', 'PFX_'), false);
  assert.equal(H.tokenLooksReady('XXX_0123456789abc', 'PFX_'), false);
  assert.equal(H.tokenLooksReady('PFX_0123456789abc', ''), false);
  assert.equal(H.tokenLooksReady(undefined, 'PFX_'), false);
});

test('the token-invalid notice shows once per occurrence', () => {
  const feed = H.tokenInvalidOnce();
  const seq = [
    ['', false],
    ['连接失败: timeout', false],
    ['token无效或者过期', true],
    ['token无效或者过期', false],
    ['无效的组网空间 Token', false], // same occurrence, other text
    ['', false],
    ['缺少组网空间 Token', true],
    [undefined, false],
    ['无效的组网空间 Token', true],
  ];
  seq.forEach(([err, want], i) => assert.equal(feed(err), want, `step ${i}: ${err}`));
});

test('update progress events are de-duplicated', () => {
  const feed = H.updateEvents();
  const p = (phase, percent, message = '', version = '1.2.3') => ({ phase, percent, message, version });
  assert.equal(feed(null), null);
  assert.equal(feed(p('checking', 0)), null);
  assert.deepEqual(feed(p('downloading', 10)), { phase: 'downloading', percent: 10, message: '', version: '1.2.3' });
  assert.equal(feed(p('downloading', 10)), null);
  assert.equal(feed(p('idle', 0)), null);
  assert.equal(feed(p('downloading', 10)), null, 'a phase not shown in between changes nothing');
  assert.deepEqual(feed(p('downloading', 55.5)).percent, 55.5);
  assert.deepEqual(feed(p('error', 55.5, 'boom')), { phase: 'error', percent: 55.5, message: 'boom', version: '1.2.3' });
  assert.deepEqual(feed({ phase: 'done', percent: 'x' }), { phase: 'done', percent: 0, message: '', version: '' });
});
