'use strict';
// The browser viewer page in Debian's chromium against the fake host of fake_host.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { FakeHost, SOURCE_DIR } = require('./fake_host');
const installFakeRtc = require('./fake_rtc');
const e2e = require(path.join(SOURCE_DIR, 'tests/e2e/lib'));
const { chromium } = require(path.join(SOURCE_DIR, 'tests/node/node_modules/playwright-core'));

// Mapped to 127.0.0.1 by the browser: a page opened through it is not a secure context, as for a viewer
// on another computer of the network.
const REMOTE_NAME = 'zelk-test.example';

let browser;
test.before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', `--host-resolver-rules=MAP ${REMOTE_NAME} 127.0.0.1`],
  });
});
// What a failed test left open; a listening fake host would keep node running.
const leftOpen = new Set();
test.after(async () => {
  for (const s of leftOpen) await s.close().catch(() => {});
  if (browser) await browser.close();
});

const CLOCK_START = Date.parse('2026-03-01T10:00:00Z');
// The installed clock runs on until it is paused, and it can only be paused ahead of its own time: it is
// installed further back than the test runner lets a whole run take (600 s), so no machine can be slow
// enough for the pause to find it past the moment the tests count from.
const CLOCK_LEAD_MS = 15 * 60 * 1000;

// A step's effect in the page is polled often; the limit is the end-to-end tests' (a loaded machine).
const until = (what, fn, ms = e2e.STEP_MS) => e2e.until(what, fn, ms, 15);
// Whether the page is done with its signalling socket: closed under it, or dropped when the attempt ended.
const socketGone = (page) => page.evaluate(() => !S.ws || S.ws.readyState === WebSocket.CLOSED);

// One page against one fake host; page errors fail the test when the page is closed.
async function open(o = {}) {
  const host = o.host || await new FakeHost().start();
  // Until the page is up, a failed step still stops this host (and a listening host would keep node running).
  const opening = { close: async () => { leftOpen.delete(opening); if (!o.host) await host.stop(); } };
  leftOpen.add(opening);
  if (o.setup) o.setup(host);
  const ctx = await browser.newContext({
    locale: o.locale || 'en-US', viewport: o.viewport || { width: 1000, height: 700 },
    colorScheme: o.colorScheme || 'light', hasTouch: !!o.touch,
  });
  if (o.permissions) await ctx.grantPermissions(o.permissions, { origin: `http://127.0.0.1:${host.port}` });
  if (o.storage) {
    await ctx.addInitScript((s) => {
      if (sessionStorage.getItem('seeded')) return;
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      sessionStorage.setItem('seeded', '1');
    }, o.storage);
  }
  opening.close = async () => { leftOpen.delete(opening); await ctx.close(); if (!o.host) await host.stop(); };
  if (o.init) await ctx.addInitScript(o.init);
  await ctx.exposeBinding('__zelkHostRecv', (src, id, label, data) => host.fromPage(src.page, id, label, data));
  if (!o.realRtc) await ctx.addInitScript(installFakeRtc);
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e));
  // A paused clock: page timers fire only when the test runs the clock.
  if (o.clock) {
    await page.clock.install({ time: CLOCK_START + 1000 - CLOCK_LEAD_MS });
    await page.clock.pauseAt(CLOCK_START + 1000);
  }
  await page.goto(`http://${o.name || '127.0.0.1'}:${host.port}/${o.query || ''}`);
  const close = async () => {
    leftOpen.delete(state);
    await ctx.close();
    await host.stop();
    assert.deepEqual(errors.map(String), [], 'errors in the page');
  };
  // The same page again, reloaded, against a host that has seen nothing.
  const again = async (setup) => {
    host.reset();
    if (setup) setup(host);
    await page.reload();
  };
  const state = { host, ctx, page, close, again };
  leftOpen.delete(opening);
  leftOpen.add(state);
  return state;
}

const status = (page) => page.evaluate(() => {
  const el = document.getElementById('status');
  return { text: el.textContent, kind: el.className, busy: !!el.querySelector('.spin') };
});
const inSession = (page) => page.evaluate(() => !document.getElementById('session').hidden);
const toastOf = (page) => page.evaluate(() => {
  const el = document.getElementById('toast');
  return el.hidden ? null : { text: el.querySelector('.txt').textContent, kind: el.getAttribute('data-kind') };
});

// Binding calls are handled in order: once this one returns, every message sent before it is logged.
const flush = (page) => page.evaluate(() => window.__zelkHostRecv(0, 'flush', ''));

async function login(page, password = 'k7m2pqrs') {
  await page.fill('#pw', password);
  await page.click('#connect');
  await until('the session screen', () => inSession(page));
}

const VECTORS = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'common/testdata/proof_vectors.json'), 'utf8'));

// Each test has its own fake host and browser context.
test.describe('browser viewer page', () => {

test('proofs equal the shared vectors with Web Crypto and with the page\'s own functions', async () => {
  for (const name of ['127.0.0.1', REMOTE_NAME]) {
    const { page, close } = await open({ name });
    const env = await page.evaluate(() => ({ secure: isSecureContext, subtle: !!(window.crypto && crypto.subtle) }));
    assert.deepEqual(env, { secure: name === '127.0.0.1', subtle: name === '127.0.0.1' }, name);
    for (const v of VECTORS.vectors) {
      const got = await page.evaluate((v) =>
        proof(v.password, v.salt, v.nonce, 60000, v.offer_fingerprint, v.answer_fingerprint), v);
      assert.equal(got, v.proof, `${name}: ${v.name}`);
    }
    await close();
  }
});

test('login over the fake host, also where the page is not a secure context', async () => {
  for (const name of ['127.0.0.1', REMOTE_NAME]) {
    // The page's clock is paused: its once-a-second key-frame requests would otherwise join the messages
    // below whenever the machine is slow enough for a second to pass.
    const { host, page, close } = await open({ name, clock: true });
    await page.fill('#pw', 'k7m2pqrs');
    await page.press('#pw', 'Enter');
    await until('the session screen', () => inSession(page));
    assert.deepEqual(await status(page), { text: '', kind: '', busy: false });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'video');
    const offer = host.signals.find((m) => m.type === 'offer');
    assert.match(offer.sdp, /a=fingerprint:sha-256 4A:AD/);
    assert.deepEqual(host.signals.find((m) => m.type === 'candidate').candidate, {
      candidate: 'candidate:1 1 udp 2122260223 192.0.2.7 50000 typ host', sdpMid: '0', sdpMLineIndex: 0,
      usernameFragment: 'u1' });
    await flush(page);
    assert.deepEqual(host.log.map((m) => m.t), ['hello', 'auth', 'quality', 'audio']);
    assert.equal(host.sent('control', 'auth')[0].name, 'Web');
    assert.deepEqual(host.sent('control', 'quality')[0],
      { label: 'control', t: 'quality', max_width: 1920, fps: 60, bitrate: 5000 });
    assert.deepEqual(host.sent('control', 'audio')[0], { label: 'control', t: 'audio', on: true });
    const pc = await page.evaluate(() => {
      const p = __zelkFake.last();
      const h264 = (RTCRtpReceiver.getCapabilities('video').codecs || [])
        .filter((c) => c.mimeType.toLowerCase() === 'video/h264').map((c) => c.mimeType);
      return { channels: p.channelOrder, iceServers: p.config.iceServers, h264,
        transceivers: p.transceivers.map((t) => [t.kind, t.direction, t.prefs]) };
    });
    assert.deepEqual(pc.channels, ['control', 'input', 'clipboard', 'file']);
    assert.deepEqual(pc.iceServers, []);
    assert.deepEqual(pc.transceivers, [['video', 'recvonly', pc.h264.length ? pc.h264 : null],
      ['audio', 'recvonly', null]]);
    await close();
  }
});

test('the extra host candidate follows the page address and the greeting\'s port', async () => {
  const cases = [
    { name: '127.0.0.1', udpPort: 40000, want: '127.0.0.1 40000' },
    { name: 'localhost', udpPort: 40001, want: '127.0.0.1 40001' },
    { name: '127.0.0.1', udpPort: undefined, want: '127.0.0.1 21118' },
    { name: '127.0.0.1', udpPort: 0, want: '127.0.0.1 21118' },
    { name: REMOTE_NAME, udpPort: 40000, want: null },
  ];
  let s = null;
  for (const c of cases) {
    const setup = (h) => { h.udpPort = c.udpPort; };
    if (s && s.name === c.name) {
      await s.again(setup);
    } else {
      if (s) await s.close();
      s = { name: c.name, ...await open({ name: c.name, setup }) };
    }
    await login(s.page);
    const cands = await s.page.evaluate(() => __zelkFake.last().remoteCandidates);
    assert.deepEqual(cands, c.want === null ? [] : [{
      candidate: `candidate:9 1 udp 2122260223 ${c.want} typ host`, sdpMid: '0', sdpMLineIndex: 0 }],
    JSON.stringify(c));
  }
  await s.close();
});

test('a refused proof shows its text and Connect re-authenticates on the same connection', async () => {
  const { host, page, close } = await open({ setup: (h) => { h.password = 'right-one'; } });
  const cases = [
    { reply: { retry_after: 0, attempts: 1 }, want: 'Wrong password.' },
    { reply: { retry_after: 1, attempts: 2 }, want: 'Wrong password.' },
    { reply: { retry_after: 7, attempts: 3 }, want: 'Too many attempts. Wait 7 s.' },
    { reply: { reason: 'rejected' }, want: 'The remote user declined or did not answer.' },
  ];
  await page.fill('#pw', 'wrong');
  for (const [i, c] of cases.entries()) {
    host.failReply = () => ({ t: 'auth_fail', ...c.reply });
    await page.click('#connect');
    await until(`auth_fail ${i + 1}`, async () => (await status(page)).text === c.want);
    assert.deepEqual(await status(page), { text: c.want, kind: 'error', busy: false });
    assert.equal(await page.isDisabled('#connect'), false);
  }
  await page.fill('#pw', 'right-one');
  await page.press('#pw', 'Enter');
  await until('the session screen', () => inSession(page));
  assert.equal(host.sockets.length, 1);
  assert.equal(await page.evaluate(() => __zelkFake.pcs.length), 1);
  assert.equal(host.sent('control', 'hello').length, 5);
  await close();
});

test('a challenge with a cheap or huge iteration count or bad base64 ends the attempt at once', async () => {
  const bad = [{ iter: 59999 }, { iter: 1000001 }, { iter: '60000' }, { iter: 60000.5 }, { salt: 'AAEC!' },
    { salt: 'AAECAw' }, { nonce: 'not base64' }, { nonce: 42 }];
  const { host, page, close } = await open();
  await page.fill('#pw', 'k7m2pqrs');
  for (const [i, extra] of bad.entries()) {
    const name = JSON.stringify(extra);
    host.helloChallenge = extra;
    await page.click('#connect');
    // Not "Connecting…" until the host gives up a minute later.
    await until(`${name}: the failure text`, async () => host.sockets.length === i + 1 &&
      (await status(page)).text === 'Could not connect.');
    assert.deepEqual(await status(page), { text: 'Could not connect.', kind: 'error', busy: false }, name);
    assert.equal(await page.isDisabled('#connect'), false, name);
  }
  await flush(page);
  assert.equal(host.sent('control', 'auth').length, 0);
  host.helloChallenge = {};
  await page.click('#connect');
  await until('the session screen', () => inSession(page));
  assert.equal(host.proofIsRight(host.sent('control', 'auth')[0].proof), true);
  await close();
});

test('attempts end with the text of what happened', async () => {
  const bye = (reason) => (h) => h.sockets[0].send(JSON.stringify(reason ? { reason, type: 'bye' } : { type: 'bye' }));
  const cases = [
    { name: 'empty password', password: '', want: 'Enter the password.', sockets: 0 },
    { name: 'busy', setup: (h) => { h.onSocket = (ws) => { ws.send('{"reason":"busy","type":"bye"}'); return true; }; },
      want: 'Another session is active on this computer.' },
    { name: 'bye before the session', setup: (h) => { h.onSocket = (ws) => { ws.send('{"type":"bye"}'); return true; }; },
      want: 'Could not connect.' },
    { name: 'socket closed before the session', setup: (h) => { h.onSocket = (ws) => { ws.close(); return true; }; },
      want: 'Could not connect.' },
    { name: 'fifth failure keeps the wait text',
      setup: (h) => { h.password = 'other'; h.failReply = () => ({ t: 'auth_fail', retry_after: 30, attempts: 5 }); },
      after: async (h, page) => {
        h.sockets[0].send('{"type":"bye"}');
        h.sockets[0].close();
        // The text below is the one left once the page has handled the bye and the close.
        await until('the page to let the socket go', () => page.evaluate(() => S.ws === null));
      },
      want: 'Too many attempts. Wait 30 s.' },
    { name: 'closed by the host', session: true, act: (h) => h.toPage('control', { t: 'closed', reason: 'host' }),
      want: 'Connection closed.' },
    { name: 'bye in the session', session: true, act: bye(), want: 'Connection closed.' },
    { name: 'peer failed in the session', session: true,
      act: (h, page) => page.evaluate(() => __zelkFake.last()._state('failed')), want: 'Connection closed.' },
    { name: 'disconnect button', session: true, act: (h, page) => page.click('#disc'), want: '' },
  ];
  const s = await open();
  const { host, page } = s;
  for (const c of cases) {
    await s.again(c.setup);
    await page.fill('#pw', c.password ?? 'k7m2pqrs');
    if (c.session) {
      await page.click('#connect');
      await until('the session screen', () => inSession(page));
      await c.act(host, page);
      await until(`${c.name}: the login screen`, async () => !(await inSession(page)));
    } else {
      await page.click('#connect');
      if (c.after) {
        await until('auth_fail', async () => (await status(page)).text === c.want);
        await c.after(host, page);
      }
    }
    await until(`${c.name}: "${c.want}"`, async () => (await status(page)).text === c.want);
    assert.deepEqual(await status(page), { text: c.want, kind: c.want ? 'error' : '', busy: false }, c.name);
    assert.equal(await page.isDisabled('#connect'), false, c.name);
    if (c.sockets !== undefined) assert.equal(host.sockets.length, c.sockets, c.name);
    if (c.name === 'disconnect button') assert.equal(host.sent('control', 'bye').length, 1);
    if (c.name === 'fifth failure keeps the wait text') {
      host.password = 'k7m2pqrs';
      await page.click('#connect');
      await until('a new connection', () => host.sockets.length === 2 && inSession(page));
    }
  }
  await s.close();
});

test('approval, then the session outlives a closed signalling socket', async () => {
  const { host, page, close } = await open({ setup: (h) => { h.autoAuth = false; } });
  await page.fill('#pw', 'k7m2pqrs');
  await page.click('#connect');
  assert.equal(await page.isDisabled('#connect'), true);
  await until('auth', () => host.sent('control', 'auth').length === 1);
  assert.deepEqual(await status(page), { text: 'Connecting…', kind: 'info', busy: true });
  await host.toPage('control', { t: 'waiting_approval' });
  assert.deepEqual(await status(page), { text: 'Waiting for the remote user to accept…', kind: 'info', busy: true });
  await host.toPage('control', { host: 'PC', monitors: host.monitors, t: 'auth_ok', wol: [] });
  await until('the session screen', () => inSession(page));
  host.sockets[0].close();
  await until('the page to see its socket closed', () => socketGone(page));
  assert.equal(await inSession(page), true);
  await page.selectOption('#qsel', 'low');
  await until('quality after the socket closed', () => host.sent('control', 'quality').length === 2);
  await close();
});

test('texts follow the stored language, else the browser\'s; the choice is stored', async () => {
  const noLanguage = () => {
    Object.defineProperty(Navigator.prototype, 'language', { get: () => '' });
    Object.defineProperty(Navigator.prototype, 'languages', { get: () => [] });
  };
  const cases = [
    { locale: 'de-AT', want: 'de' },
    { locale: 'fr-FR', want: 'en' },
    { locale: 'en-US', init: noLanguage, want: 'tr' },
  ];
  const subtitle = { tr: 'Bu bilgisayara bağlanmak için şifreyi girin.',
    en: 'Enter the password to connect to this computer.',
    de: 'Geben Sie das Passwort ein, um sich mit diesem Computer zu verbinden.' };
  for (const c of cases) {
    const { page, close } = await open(c);
    const got = await page.evaluate(() => [document.documentElement.lang, document.getElementById('lang').value,
      document.getElementById('subtitle').textContent, document.getElementById('connect').textContent]);
    assert.deepEqual(got, [c.want, c.want, subtitle[c.want], { tr: 'Bağlan', en: 'Connect', de: 'Verbinden' }[c.want]],
      JSON.stringify(c));
    if (c.locale === 'de-AT') {
      // A stored choice wins over the browser's language; an unknown stored value gives English.
      for (const [stored, want] of [['tr', 'tr'], ['en', 'en'], ['xx', 'en']]) {
        await page.evaluate((v) => localStorage.setItem('zelk_lang', v), stored);
        await page.reload();
        assert.deepEqual(await page.evaluate(() => [document.documentElement.lang,
          document.getElementById('subtitle').textContent]), [want, subtitle[want]], `stored ${stored}`);
      }
    }
    await close();
  }

  const { host, page, close } = await open({ locale: 'en-US', setup: (h) => {
    h.monitors = [{ index: 0, width: 1920, height: 1080 }, { index: 1, width: 1280, height: 1024 }];
  } });
  await login(page);
  const tips = () => page.evaluate(() => ['disc', 'sendfile', 'sas', 'hidebar', 'showbar']
    .map((id) => [document.getElementById(id).title, document.getElementById(id).getAttribute('aria-label')]));
  const options = () => page.evaluate(() => [...document.getElementById('monsel').options].map((o) => o.textContent));
  assert.deepEqual(await tips(), [['Disconnect', 'Disconnect'], ['Send file', 'Send file'],
    ['Ctrl+Alt+Del', 'Ctrl+Alt+Del'], ['Hide toolbar', 'Hide toolbar'], ['Show toolbar', 'Show toolbar']]);
  await page.selectOption('#lang', 'de');
  assert.deepEqual(await tips(), [['Trennen', 'Trennen'], ['Datei senden', 'Datei senden'],
    ['Ctrl+Alt+Del', 'Ctrl+Alt+Del'], ['Symbolleiste ausblenden', 'Symbolleiste ausblenden'],
    ['Symbolleiste anzeigen', 'Symbolleiste anzeigen']]);
  assert.equal(await page.evaluate(() => localStorage.getItem('zelk_lang')), 'de');
  assert.deepEqual(await options(), ['Screen 1 (1920×1080)', 'Screen 2 (1280×1024)']);
  await host.toPage('control', { t: 'video', w: 1280, h: 1024, monitor: 1, monitors: host.monitors, encoder: 'x' });
  assert.deepEqual(await options(), ['Bildschirm 1 (1920×1080)', 'Bildschirm 2 (1280×1024)']);
  await page.selectOption('#lang', 'tr');
  assert.equal(await page.getAttribute('#sas', 'title'), 'Ctrl+Alt+Del');
  assert.equal(await page.getAttribute('#disc', 'title'), 'Bağlantıyı kes');
  await page.reload();
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'tr');
  await close();
});

test('the theme follows the system until the button sets and stores one', async () => {
  const { page, close } = await open({ colorScheme: 'dark' });
  // Media-query changes are reported with the next rendered frame.
  const theme = () => page.evaluate(async () => [await new Promise((r) => requestAnimationFrame(() => r(effectiveTheme()))), document.querySelector('#theme use').getAttribute('href'),
    document.getElementById('theme').title, getComputedStyle(document.body).backgroundColor]);
  const dark = await theme();
  assert.deepEqual(dark.slice(0, 3), ['dark', '#i-sun', 'Light theme']);
  await page.emulateMedia({ colorScheme: 'light' });
  await until('the system theme', async () => (await theme())[1] === '#i-moon');
  const light = await theme();
  assert.deepEqual(light.slice(0, 3), ['light', '#i-moon', 'Dark theme']);
  assert.notEqual(light[3], dark[3]);
  await page.click('#theme');
  assert.deepEqual((await theme()).slice(0, 3), ['dark', '#i-sun', 'Light theme']);
  assert.equal(await page.evaluate(() => localStorage.getItem('zelk_theme')), 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.reload();
  assert.deepEqual(await theme(), dark);
  await close();
});

test('quality presets, monitor select, sound and Ctrl+Alt+Del send their messages', async () => {
  // A paused clock: no key-frame request joins the messages, and the toasts stay until looked at.
  const { host, page, close } = await open({ storage: { zelk_quality: 'high', zelk_sound: '0' }, clock: true });
  await login(page);
  await flush(page);
  assert.deepEqual(host.log.slice(2).map(({ label, ...m }) => m), [
    { t: 'quality', max_width: 0, fps: 60, bitrate: 12000 }, { t: 'audio', on: false }]);
  assert.equal(await page.isHidden('#monsel'), true);

  const presets = [['low', 1280, 2500], ['balanced', 1920, 5000], ['high', 0, 12000]];
  for (const [name, width, bitrate] of presets) {
    await page.selectOption('#qsel', name);
    let q;
    await until(`preset ${name}`, () => (q = host.sent('control', 'quality').pop()).max_width === width);
    assert.deepEqual(q, { label: 'control', t: 'quality', max_width: width, fps: 60, bitrate });
    assert.equal(await page.evaluate(() => localStorage.getItem('zelk_quality')), name);
  }

  const monitors = [{ index: 0, width: 1920, height: 1080, name: 'a' }, { index: 1, width: 2560, height: 1440, name: 'b' }];
  await host.toPage('control', { t: 'video', w: 2560, h: 1440, monitor: 1, monitors, encoder: 'x264' });
  assert.equal(await page.isVisible('#monsel'), true);
  assert.equal(await page.inputValue('#monsel'), '1');
  assert.deepEqual(await page.evaluate(() => [S.w, S.h]), [2560, 1440]);
  await page.selectOption('#monsel', '0');
  await until('monitor', () => host.sent('control', 'monitor').length === 1);
  assert.deepEqual(host.sent('control', 'monitor')[0], { label: 'control', t: 'monitor', index: 0 });

  await page.click('#sound');
  await until('audio on', () => host.sent('control', 'audio').length === 2);
  assert.deepEqual(host.sent('control', 'audio')[1], { label: 'control', t: 'audio', on: true });
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('zelk_sound'), document.getElementById('audio').muted,
    document.getElementById('sound').title, document.getElementById('sound').getAttribute('aria-pressed')]),
  ['1', false, 'Turn sound off', 'true']);
  assert.deepEqual(await toastOf(page), { text: 'Remote computer sound is on', kind: 'info' });

  await page.click('#sas');
  await until('sas', () => host.sent('control', 'sas').length === 1);
  await host.toPage('control', { t: 'sas_result', ok: false });
  assert.deepEqual(await toastOf(page), { kind: 'warning',
    text: 'Ctrl+Alt+Del requires zelk Remote to be installed as a service on the remote computer.' });

  await page.click('#statsbtn');
  assert.deepEqual([await page.getAttribute('#stats', 'hidden'), await page.getAttribute('#statsbtn', 'aria-pressed')],
    [null, 'true']);
  await page.click('#hidebar');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'video');
  assert.equal(await page.isVisible('#showbar'), true);
  await page.click('#showbar');
  assert.equal(await page.isHidden('#showbar'), true);

  const fullscreen = () => page.evaluate(() => (document.fullscreenElement || {}).id || null);
  await page.click('#full');
  await until('full screen', async () => (await fullscreen()) === 'session');
  await page.click('#full');
  await until('full screen left', async () => (await fullscreen()) === null);
  await page.click('#full');
  await until('full screen again', async () => (await fullscreen()) === 'session');
  await host.toPage('control', { t: 'closed', reason: 'host' });
  await until('the end of the session leaves full screen', async () => (await fullscreen()) === null);
  assert.equal(await inSession(page), false);
  await close();
});

test('toasts: host texts stay text, one at a time, 3 s for info and 5 s for the others', async () => {
  const { host, page, close } = await open({ clock: true });
  await login(page);
  const name = '<img src=x onerror="window.__owned=1">.txt';
  await host.toPage('control', { t: 'file_saved', name });
  assert.deepEqual(await toastOf(page), { text: `Saved: ${name}`, kind: 'success' });
  assert.equal(await page.evaluate(() => document.querySelectorAll('#toast img').length), 0);
  await page.clock.runFor(4000);
  assert.notEqual(await toastOf(page), null);
  await host.toPage('control', { t: 'file_failed', id: '1', reason: 'io' });
  assert.deepEqual(await toastOf(page), { text: 'File could not be sent.', kind: 'error' });
  await page.clock.runFor(4900);
  assert.notEqual(await toastOf(page), null);
  await page.clock.runFor(200);
  assert.equal(await toastOf(page), null);
  await page.click('#sound');
  await page.clock.runFor(2900);
  assert.equal((await toastOf(page)).kind, 'info');
  await page.clock.runFor(200);
  assert.equal(await toastOf(page), null);
  await close();
});

test('clipboard text goes out by button or paste; files go out in pieces, one after another', async () => {
  // Secure page with clipboard permission.
  let { host, page, close } = await open({ permissions: ['clipboard-read', 'clipboard-write'] });
  await login(page);
  await host.toPage('clipboard', { t: 'text', s: 'from the host' });
  await until('clipboard written', async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'from the host');
  await page.evaluate(() => navigator.clipboard.writeText('from the viewer'));
  await page.click('#sendclip');
  await until('clipboard sent', () => host.sent('clipboard').length === 1);
  assert.deepEqual(host.sent('clipboard')[0], { label: 'clipboard', t: 'text', s: 'from the viewer' });
  assert.deepEqual(await toastOf(page), { text: 'Clipboard sent', kind: 'success' });
  await page.evaluate(() => navigator.clipboard.writeText(''));
  await page.click('#sendclip');
  await until('empty clipboard toast', async () => (await toastOf(page)).kind === 'warning');

  const big = Buffer.alloc(40000);
  for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 0xff;
  await page.setInputFiles('#filepick', [{ name: 'a.bin', mimeType: 'application/octet-stream', buffer: big },
    { name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) }]);
  await until('both files', () => host.sent('file', 'file_end').length === 2);
  const files = host.sent('file');
  assert.deepEqual(files.map((m) => m.t), ['file_start', 'file_chunk', 'file_chunk', 'file_chunk', 'file_end',
    'file_start', 'file_end']);
  assert.deepEqual([files[0].name, files[0].size, files[5].name, files[5].size], ['a.bin', 40000, 'empty.txt', 0]);
  assert.match(files[0].id, /^\d{13}[0-9a-f]{0,4}$/);
  assert.notEqual(files[0].id, files[5].id);
  assert.ok(files.slice(0, 5).every((m) => m.id === files[0].id));
  assert.deepEqual(files.slice(1, 4).map((m) => Buffer.from(m.data, 'base64').length), [16384, 16384, 7232]);
  assert.ok(Buffer.concat(files.slice(1, 4).map((m) => Buffer.from(m.data, 'base64'))).equals(big));
  assert.equal(await page.evaluate(() => document.getElementById('filepick').value), '');
  const drop = () => page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped'], 'drop.txt'));
    const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
    const e = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    document.body.dispatchEvent(over);
    document.body.dispatchEvent(e);
    return [over.defaultPrevented, e.defaultPrevented];
  });
  assert.deepEqual(await drop(), [true, true]);
  await until('the dropped file', () => host.sent('file', 'file_end').length === 3);
  assert.deepEqual(host.sent('file').slice(7).map((m) => [m.t, m.name ?? m.data]),
    [['file_start', 'drop.txt'], ['file_chunk', Buffer.from('dropped').toString('base64')], ['file_end', undefined]]);
  await page.click('#disc');
  assert.deepEqual(await drop(), [false, false]);
  await close();

  // Over plain HTTP from another computer there is no clipboard API: the toast asks for Ctrl+V and a
  // paste event carries the text.
  ({ host, page, close } = await open({ name: REMOTE_NAME }));
  await login(page);
  assert.equal(await page.evaluate(() => !!(navigator.clipboard && navigator.clipboard.readText)), false);
  await page.click('#sendclip');
  assert.deepEqual(await toastOf(page), { kind: 'warning',
    text: 'Clipboard is empty or unreadable. Paste with Ctrl+V.' });
  await page.evaluate(() => {
    for (const s of ['pasted text', '']) {
      const dt = new DataTransfer();
      dt.setData('text/plain', s);
      document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true }));
    }
  });
  await until('pasted text', () => host.sent('clipboard').length === 1);
  await flush(page);
  assert.deepEqual(host.sent('clipboard'), [{ label: 'clipboard', t: 'text', s: 'pasted text' }]);
  await close();
});

test('a paste before the host has accepted the proof is not sent', async () => {
  const { host, page, close } = await open({ name: REMOTE_NAME, setup: (h) => { h.password = 'right-one'; } });
  const paste = (s) => page.evaluate((text) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', text);
    document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true }));
  }, s);
  await page.fill('#pw', 'wrong');
  await page.click('#connect');
  await until('the refused proof', async () => (await status(page)).text === 'Wrong password.');
  // The channels are open for the next try, and the user pastes the password into the field.
  await paste('right-one');
  await flush(page);
  assert.deepEqual(host.sent('clipboard'), []);
  await page.fill('#pw', 'right-one');
  await page.click('#connect');
  await until('the session screen', () => inSession(page));
  await paste('after login');
  await until('the pasted text', () => host.sent('clipboard').length === 1);
  assert.deepEqual(host.sent('clipboard'), [{ label: 'clipboard', t: 'text', s: 'after login' }]);
  await close();
});

test('key-frame requests until the first picture, pings every 5 s and the statistics text', async () => {
  const { host, page, close } = await open({ clock: true });
  await page.evaluate(() => {
    __zelkFake.stats = {
      p: { type: 'candidate-pair', nominated: true, currentRoundTripTime: 0.0123 },
      v: { type: 'inbound-rtp', kind: 'video', timestamp: 1000, bytesReceived: 0, framesPerSecond: 30 },
    };
  });
  await login(page);
  const count = (t) => host.sent('control', t).length;
  await page.clock.runFor(10000);
  await until('ten key frames', () => count('keyframe') === 10);
  assert.equal(count('ping'), 2);
  assert.equal(host.sent('control', 'ping')[1].ts, CLOCK_START + 11000);
  await page.clock.runFor(5000);
  await until('key frames at 12 and 15 s', () => count('keyframe') === 12);
  assert.equal(count('ping'), 3);
  assert.equal(await page.textContent('#stats'), '30 fps · 0 kbps · 12 ms');
  await page.evaluate(() => Object.assign(__zelkFake.stats.v, { timestamp: 3000, bytesReceived: 250000 }));
  await page.clock.runFor(1000);
  await until('the rate', async () => (await page.textContent('#stats')) === '30 fps · 1000 kbps · 12 ms');
  await page.evaluate(() => { delete __zelkFake.stats.p; });
  await page.clock.runFor(1000);
  await until('no round-trip time', async () => (await page.textContent('#stats')) === '30 fps · 0 kbps');

  await page.evaluate(() => __zelkFake.videoTrack());
  await until('a decoded picture', () => page.evaluate(() => document.getElementById('video').videoWidth > 0));
  await page.clock.runFor(6000);
  await flush(page);
  assert.equal(count('keyframe'), 12);

  // Sound on, but the browser refuses to play: the page says so.
  const audio = await page.evaluate(() => {
    HTMLMediaElement.prototype.play = () => Promise.reject(new DOMException('no gesture', 'NotAllowedError'));
    const receiver = __zelkFake.audioTrack();
    const a = document.getElementById('audio');
    return { receiver, tracks: a.srcObject.getTracks().map((t) => t.kind), muted: a.muted };
  });
  assert.deepEqual(audio, { receiver: { playoutDelayHint: 0, jitterBufferTarget: 0 }, tracks: ['audio'], muted: false });
  await until('the sound-blocked toast', async () => (await toastOf(page) || {}).kind === 'warning');
  assert.deepEqual(await toastOf(page), { text: 'The browser blocked sound. Tap the sound button.', kind: 'warning' });
  await close();
});

// Picture 2:1 in a 1000x1000 window: shown at y 250..750.
async function inputSession(o = {}) {
  const s = await open({ viewport: { width: 1000, height: 1000 }, clock: true, ...o });
  await login(s.page);
  await s.page.click('#hidebar');
  s.input = async () => { await flush(s.page); return s.host.sent('input').map(({ label, ...m }) => m); };
  s.host.log.length = 0;
  return s;
}

test('mouse positions map into the letterboxed picture; buttons, moves and wheel', async () => {
  const { host, page, input, close } = await inputSession();
  // Before any "video" message and without a picture the element's own box is the picture.
  await page.mouse.move(250, 600);
  assert.deepEqual((await input()).pop(), { t: 'mm', x: 0.25, y: 0.6 });
  // Wide picture: black bars above and below (shown at y 250..750); tall picture: bars left and right
  // (shown at x 250..750). A point on a bar maps to the nearest edge.
  const cases = [
    [2000, 1000, [[0, 250, 0, 0], [500, 500, 0.5, 0.5], [500, 100, 0.5, 0], [250, 900, 0.25, 1], [750, 375, 0.75, 0.25]]],
    [1000, 2000, [[100, 500, 0, 0.5], [900, 250, 1, 0.25], [250, 999, 0, 0.999], [625, 600, 0.75, 0.6]]],
  ];
  for (const [w, h, points] of cases) {
    await host.toPage('control', { t: 'video', w, h, monitor: 0, monitors: [], encoder: 'x' });
    for (const [px, py, x, y] of points) {
      await page.clock.runFor(10);
      await page.mouse.move(px, py);
      assert.deepEqual((await input()).pop(), { t: 'mm', x, y }, `${w}x${h} at ${px},${py}`);
    }
  }
  // Moves within 8 ms of the last one sent are dropped.
  host.log.length = 0;
  await page.clock.runFor(10);
  await page.mouse.move(500, 500);
  await page.mouse.move(510, 500);
  await page.clock.runFor(8);
  await page.mouse.move(520, 500);
  await page.clock.runFor(1);
  await page.mouse.move(530, 500);
  assert.deepEqual((await input()).map((m) => m.x), [0.5, 0.56]);

  host.log.length = 0;
  for (const button of ['left', 'right', 'middle']) {
    await page.mouse.down({ button });
    await page.mouse.up({ button });
  }
  const cdp = await page.context().newCDPSession(page);
  for (const button of ['back', 'forward']) {
    for (const type of ['mousePressed', 'mouseReleased']) {
      await cdp.send('Input.dispatchMouseEvent', { type, x: 530, y: 500, button, clickCount: 1 });
    }
  }
  assert.deepEqual((await input()).filter((m) => m.t === 'mb').map((m) => [m.b, m.down]),
    [[0, true], [0, false], [1, true], [1, false], [2, true], [2, false], [3, true], [3, false], [4, true], [4, false]]);
  assert.deepEqual((await input()).find((m) => m.t === 'mb'), { t: 'mb', b: 0, down: true, x: 0.56, y: 0.5 });
  assert.equal(await page.evaluate(() => {
    const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    document.getElementById('video').dispatchEvent(e);
    return e.defaultPrevented;
  }), true);

  host.log.length = 0;
  const wheels = [[0, 3, 1, 0, 120], [0, 100, 0, 0, 100], [0, -3, 1, 0, -120], [2, 0.6, 0, 2, 1], [0, 1, 2, 0, 1]];
  const prevented = await page.evaluate((wheels) => wheels.map(([dx, dy, mode]) => {
    const e = new WheelEvent('wheel', { deltaX: dx, deltaY: dy, deltaMode: mode, bubbles: true, cancelable: true });
    document.getElementById('video').dispatchEvent(e);
    return e.defaultPrevented;
  }), wheels);
  assert.deepEqual(prevented, wheels.map(() => true));
  assert.deepEqual(await input(), wheels.map(([, , , dx, dy]) => ({ t: 'wh', dx, dy })));
  await close();
});

test('keys map to HID usages; unknown keys keep their browser action; focus loss releases held keys', async () => {
  const HID = {};
  for (let i = 0; i < 26; i++) HID[`Key${String.fromCharCode(65 + i)}`] = 0x04 + i;
  for (let i = 1; i <= 9; i++) HID[`Digit${i}`] = 0x1d + i;
  HID.Digit0 = 0x27;
  for (let i = 1; i <= 12; i++) HID[`F${i}`] = 0x39 + i;
  for (let i = 1; i <= 9; i++) HID[`Numpad${i}`] = 0x58 + i;
  HID.Numpad0 = 0x62;
  Object.assign(HID, {
    Enter: 0x28, Escape: 0x29, Backspace: 0x2a, Tab: 0x2b, Space: 0x2c, Minus: 0x2d, Equal: 0x2e, BracketLeft: 0x2f,
    BracketRight: 0x30, Backslash: 0x31, Semicolon: 0x33, Quote: 0x34, Backquote: 0x35, Comma: 0x36, Period: 0x37,
    Slash: 0x38, CapsLock: 0x39, PrintScreen: 0x46, ScrollLock: 0x47, Pause: 0x48, Insert: 0x49, Home: 0x4a,
    PageUp: 0x4b, Delete: 0x4c, End: 0x4d, PageDown: 0x4e, ArrowRight: 0x4f, ArrowLeft: 0x50, ArrowDown: 0x51,
    ArrowUp: 0x52, NumLock: 0x53, NumpadDivide: 0x54, NumpadMultiply: 0x55, NumpadSubtract: 0x56, NumpadAdd: 0x57,
    NumpadEnter: 0x58, NumpadDecimal: 0x63, IntlBackslash: 0x64, ContextMenu: 0x65, ControlLeft: 0xe0,
    ShiftLeft: 0xe1, AltLeft: 0xe2, MetaLeft: 0xe3, ControlRight: 0xe4, ShiftRight: 0xe5, AltRight: 0xe6,
    MetaRight: 0xe7,
  });
  assert.equal(Object.keys(HID).length, 105);
  const unknown = ['F13', 'F24', 'NumpadEqual', 'IntlRo', 'IntlYen', 'Lang1', 'AudioVolumeUp', 'BrowserBack', 'Fn', ''];

  const { host, page, input, close } = await inputSession();
  const codes = [...Object.keys(HID), ...unknown];
  const prevented = await page.evaluate((codes) => codes.map((code) => ['keydown', 'keyup'].map((type) => {
    const e = new KeyboardEvent(type, { code, bubbles: true, cancelable: true });
    document.getElementById('video').dispatchEvent(e);
    return e.defaultPrevented;
  })), codes);
  assert.deepEqual(prevented, codes.map((c) => (c in HID ? [true, true] : [false, false])));
  assert.deepEqual(await input(), Object.values(HID).flatMap((hid) => [{ t: 'key', hid, down: true },
    { t: 'key', hid, down: false }]));

  // Real key events: auto-repeat gives further key-downs, focus loss releases what is held.
  host.log.length = 0;
  await page.focus('#video');
  await page.keyboard.down('ShiftLeft');
  await page.keyboard.down('KeyQ');
  await page.keyboard.down('KeyQ');
  await page.keyboard.up('KeyQ');
  await page.evaluate(() => document.getElementById('video').blur());
  assert.deepEqual(await input(), [{ t: 'key', hid: 0xe1, down: true }, { t: 'key', hid: 0x14, down: true },
    { t: 'key', hid: 0x14, down: true }, { t: 'key', hid: 0x14, down: false }, { t: 'key', hid: 0xe1, down: false }]);
  await page.keyboard.up('ShiftLeft');
  assert.equal((await input()).length, 5);
  await close();
});

test('touch gestures through CDP touch events', async () => {
  // 1000x1000 window, picture 1000x1000: client pixels map to x/1000.
  const P = (x, y) => ({ x: x / 1000, y: y / 1000 });
  const mm = (x, y) => ({ t: 'mm', ...P(x, y) });
  const mb = (b, down, p) => ({ t: 'mb', b, down, ...p });
  const click = (b, x, y) => [mb(b, true, P(x, y)), mb(b, false, P(x, y))];
  // Steps: ['down', id, x, y] | ['move', id, x, y] | ['up', id] | ['wait', ms]
  const cases = [
    { name: 'tap', steps: [['down', 1, 400, 400], ['wait', 100], ['up', 1]],
      want: [mm(400, 400), ...click(0, 400, 400)] },
    { name: 'double tap', steps: [['down', 1, 400, 400], ['up', 1], ['wait', 200], ['down', 1, 404, 400], ['up', 1]],
      want: [mm(400, 400), ...click(0, 400, 400), mm(404, 400), ...click(0, 404, 400)] },
    { name: 'a second tap after 300 ms is a new tap',
      steps: [['down', 1, 400, 400], ['up', 1], ['wait', 301], ['down', 1, 400, 400], ['move', 1, 450, 400], ['up', 1]],
      want: [mm(400, 400), ...click(0, 400, 400), mm(400, 400), mm(450, 400)] },
    { name: 'tap then drag', steps: [['down', 1, 400, 400], ['up', 1], ['wait', 100], ['down', 1, 400, 400],
      ['move', 1, 405, 400], ['move', 1, 420, 400], ['move', 1, 440, 400], ['up', 1]],
    want: [mm(400, 400), ...click(0, 400, 400), mm(400, 400), mm(405, 400), mb(0, true, P(420, 400)), mm(420, 400),
      mm(440, 400), mb(0, false, P(440, 400))] },
    { name: 'tap then hold', steps: [['down', 1, 400, 400], ['up', 1], ['wait', 100], ['down', 1, 500, 500],
      ['wait', 550], ['up', 1]],
    want: [mm(400, 400), ...click(0, 400, 400), mm(500, 500), mb(0, true, P(500, 500)), mb(0, false, P(500, 500))] },
    { name: 'long press', steps: [['down', 1, 300, 300], ['move', 1, 305, 305], ['wait', 550], ['up', 1]],
      want: [mm(300, 300), mm(305, 305), ...click(1, 300, 300)] },
    { name: 'long press that moved too far', steps: [['down', 1, 300, 300], ['move', 1, 313, 300], ['wait', 600],
      ['up', 1]], want: [mm(300, 300), mm(313, 300)] },
    { name: 'two-finger tap', steps: [['down', 1, 300, 300], ['down', 2, 400, 300], ['wait', 100], ['up', 1], ['up', 2]],
      want: [mm(300, 300), ...click(1, 400, 300)] },
    { name: 'slow two-finger tap', steps: [['down', 1, 300, 300], ['down', 2, 400, 300], ['wait', 400], ['up', 1],
      ['up', 2]], want: [mm(300, 300)] },
    // The first move of the pair only sets the mean; each pixel of the mean moving up is 4 wheel units up.
    { name: 'two-finger slide up', steps: [['down', 1, 300, 500], ['down', 2, 400, 500], ['move', 1, 301, 500],
      ['move', 1, 301, 495], ['move', 2, 400, 495], ['move', 1, 301, 490], ['move', 2, 400, 490], ['wait', 400],
      ['up', 1], ['up', 2]],
    want: [mm(300, 500), ...[1, 2, 3, 4].map(() => ({ t: 'wh', dx: 0, dy: -10 }))] },
    { name: 'two-finger slide down in small steps',
      steps: [['down', 1, 300, 500], ['down', 2, 400, 500], ['move', 1, 301, 500], ['move', 1, 301, 500.25],
        ['move', 1, 301, 500.5], ['move', 2, 400, 500.75], ['wait', 400], ['up', 1], ['up', 2]],
      want: [mm(300, 500), { t: 'wh', dx: 0, dy: 1 }, { t: 'wh', dx: 0, dy: 1 }] },
    { name: 'a second finger ends a hold at the remote cursor',
      steps: [['cursor', 0.2, 0.3], ['down', 1, 400, 400], ['up', 1], ['down', 1, 400, 400], ['wait', 550],
        ['down', 2, 500, 400], ['up', 2], ['up', 1]],
      want: [mm(400, 400), ...click(0, 400, 400), mm(400, 400), mb(0, true, P(400, 400)), mb(0, false, { x: 0.2, y: 0.3 })] },
  ];

  const { host, page, input, close } = await inputSession({ touch: true });
  await host.toPage('control', { t: 'video', w: 1000, h: 1000, monitor: 0, monitors: [], encoder: 'x' });
  const cdp = await page.context().newCDPSession(page);
  for (const c of cases) {
    await page.clock.runFor(1000);
    host.log.length = 0;
    const fingers = new Map();
    const dispatch = (type) => cdp.send('Input.dispatchTouchEvent', {
      type, touchPoints: [...fingers].map(([id, [x, y]]) => ({ id, x, y })) });
    for (const [op, a, b, cc] of c.steps) {
      if (op === 'wait') { await page.clock.runFor(a); continue; }
      if (op === 'cursor') { await host.toPage('control', { t: 'cursor', x: a, y: b }); continue; }
      if (op === 'up') {
        const last = fingers.get(a);
        fingers.delete(a);
        await cdp.send('Input.dispatchTouchEvent', fingers.size
          ? { type: 'touchMove', touchPoints: [...fingers].map(([id, [x, y]]) => ({ id, x, y })) }
          : { type: 'touchEnd', touchPoints: [] });
        void last;
        continue;
      }
      const first = fingers.size === 0;
      fingers.set(a, [b, cc]);
      await dispatch(op === 'down' ? (first ? 'touchStart' : 'touchStart') : 'touchMove');
    }
    assert.deepEqual(await input(), c.want, c.name);
  }
  assert.equal(await page.isVisible('#ring'), true);
  await close();
});

test('mode "server": ID field, connect, session, wrapped signals and the server\'s errors', async () => {
  const { host, page, close, again } = await open({ setup: (h) => { h.mode = 'server'; }, query: '?id=12a 345' });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('idrow').hidden,
    document.getElementById('rid').value, document.getElementById('subtitle').textContent]),
  [false, '12a 345', 'Enter the remote computer\'s ID and password.']);
  await page.fill('#rid', '');
  await page.type('#rid', '12x3456789012');
  assert.equal(await page.inputValue('#rid'), '123 456 789');
  await page.press('#rid', 'Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pw');

  const server = (answer) => (h) => {
    h.mode = 'server';
    h.autoAuth = false;
    h.challenge = () => {};
    h.onSocket = (ws) => {
      ws.on('message', (d) => { h.signals.push(JSON.parse(String(d))); answer(ws, h.signals[h.signals.length - 1]); });
      return true;
    };
  };
  const ice = [{ urls: 'stun:127.0.0.1:3478' }];
  const cases = [
    { name: 'offline', answer: (ws, m) => m.t === 'connect' && ws.send('{"t":"error","code":"offline"}'),
      want: 'This ID is offline or does not exist.' },
    { name: 'rate limited', answer: (ws, m) => m.t === 'connect' && ws.send('{"t":"error","code":"rate_limited"}'),
      want: 'Too many connection requests. Wait a minute.' },
    { name: 'other error', answer: (ws, m) => m.t === 'connect' && ws.send('{"t":"error","code":"nope"}'),
      want: 'Could not connect.' },
    { name: 'peer left', want: 'Could not connect.', answer: (ws, m) => {
      if (m.t === 'connect') ws.send(JSON.stringify({ t: 'session', sid: 's1', ice }));
      if (m.t === 'signal' && m.data.type === 'offer') {
        ws.send(JSON.stringify({ t: 'signal', sid: 's2', data: { type: 'bye' } }));
        ws.send(JSON.stringify({ t: 'signal', sid: 's1', data: { type: 'answer', sdp: 'v=0\r\n' } }));
      }
      // The host leaves once the page has answered with its candidate, after the answer above.
      if (m.t === 'signal' && m.data.type === 'candidate') ws.send('{"t":"peer_left"}');
    } },
  ];
  for (const c of cases) {
    await again(server(c.answer));
    await page.fill('#rid', '123 456 789');
    await page.fill('#pw', 'k7m2pqrs');
    await page.click('#connect');
    await until(`${c.name}: "${c.want}"`, async () => (await status(page)).text === c.want);
    assert.deepEqual(host.signals[0], { t: 'connect', target: '123456789' }, c.name);
  }
  const sent = host.signals.filter((m) => m.t === 'signal');
  assert.deepEqual([...new Set(sent.map((m) => m.sid))], ['s1']);
  assert.deepEqual(sent.map((m) => m.data.type), ['offer', 'candidate']);
  const pc = await page.evaluate(() => {
    const p = __zelkFake.last();
    return { ice: p.config.iceServers, answered: !!p.remoteDescription, extra: p.remoteCandidates };
  });
  assert.deepEqual(pc, { ice, answered: true, extra: [] });

  await again((h) => { h.mode = 'server'; });
  await page.fill('#rid', '12 345');
  await page.fill('#pw', 'k7m2pqrs');
  await page.click('#connect');
  assert.deepEqual(await status(page), { text: 'Enter the 9-digit remote ID.', kind: 'error', busy: false });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'rid');
  assert.equal(host.sockets.length, 0);
  await close();
});

test('with the browser\'s own peer connection the offer is receive-only and H.264 alone', async () => {
  const { host, page, close } = await open({ realRtc: true });
  await page.fill('#pw', 'k7m2pqrs');
  await page.click('#connect');
  const offer = await until('the offer', () => host.signals.find((m) => m.type === 'offer'));
  const h264 = await page.evaluate(() => RTCRtpReceiver.getCapabilities('video').codecs
    .filter((c) => c.mimeType.toLowerCase() === 'video/h264').length);
  const sections = offer.sdp.split(/\r\n(?=m=)/).slice(1);
  assert.deepEqual(sections.map((m) => m.slice(0, m.indexOf(' '))), ['m=video', 'm=audio', 'm=application']);
  for (const m of sections.slice(0, 2)) assert.match(m, /\r\na=recvonly\r\n/);
  const rtpmaps = sections[0].match(/a=rtpmap:\d+ [^/\r]+/g).map((l) => l.split(' ')[1]);
  if (h264) assert.deepEqual([...new Set(rtpmaps)], ['H264']);
  assert.match(offer.sdp, /\r\na=fingerprint:sha-256 [0-9A-F:]+\r\n/);
  // The fake host's answer is no real SDP: the attempt ends as a failed connection.
  await until('the failure', async () => (await status(page)).text === 'Could not connect.');
  await close();
});

});
