'use strict';
// The real host and Debian's chromium, as a user on the same network meets them in direct mode: the
// page is opened through the namespace's veth address (not a secure context), a wrong password is
// refused and the temporary password from the local API logs in; the picture, a tone from the sound
// server, the pointer, the keyboard, the wheel, clipboard text both ways and a file go through the real
// session; a quality change resizes the picture, the second monitor is picked, a second browser is told
// the host is busy, and the host's disconnect ends the session.
// Run under with-netns, with-xvfb and with-pulse; argument: the zelk-host binary.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  until, start, localApi, directHost, launchChromium, TARGET, RIGHT, sessionDesktop, xevEvents, expectKnownPicture,
  stepLogger, watchdog, reportFailure, cleanUp,
} = require('./lib');

const HOST_BIN = process.argv[2];
const HOST_ADDR = '198.51.100.1';  // the namespace's veth end, see with-netns
const DIRECT_PORT = 21118;
const API_PORT = 21119;
const API_TOKEN = 'e2eTokenA1b2C3d4E5f6G7h8I9j0KkLm';
const SCREEN = { w: 1920, h: 1080 };  // with-xvfb's screen
// The known desktop's xev window receives the click, the keys and the wheel, and reports them.
const CLICK_AT = { x: TARGET.x + 250, y: TARGET.y + 170 };  // inside the target's client area

const hostApi = localApi(API_PORT, API_TOKEN);
const api = hostApi.call;
const hostStatus = hostApi.status;

function pointer() {
  const m = /x:(\d+) y:(\d+)/.exec(execFileSync('xdotool', ['getmouselocation']).toString());
  return { x: Number(m[1]), y: Number(m[2]) };
}

// Where a point of the monitor shows inside the letterboxed video element.
const shownAt = (page, p, monitor) => page.evaluate(({ p, monitor }) => {
  const r = document.getElementById('video').getBoundingClientRect();
  const s = Math.min(r.width / monitor.w, r.height / monitor.h);
  const ox = r.left + (r.width - monitor.w * s) / 2, oy = r.top + (r.height - monitor.h * s) / 2;
  return { x: ox + (p.x + 0.5) * s, y: oy + (p.y + 0.5) * s };
}, { p, monitor });

async function main() {
  assert.ok(HOST_BIN, 'usage: direct.test.js <zelk-host>');
  assert.ok(process.env.DISPLAY, 'needs with-xvfb');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-e2e-'));
  const { configDir, downloads, start: startHost } = directHost(tmp, {
    directPort: DIRECT_PORT, apiPort: API_PORT, apiToken: API_TOKEN, computerName: 'E2E-PC',
  });

  let host, xev, browser, page;
  const pageLog = [];
  const step = stepLogger();
  try {
    step('desktop: root colour and the target window');
    xev = await sessionDesktop();

    step('host');
    host = startHost(HOST_BIN);
    const status = await hostApi.ready(host);
    assert.equal(status.host, 'E2E-PC');
    assert.equal(status.session, null);
    assert.match(status.temp_password, /^\S{6,}$/);

    step('browser');
    browser = await launchChromium();
    const ctx = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 720 } });
    // Over plain HTTP the browser has no clipboard API; a stand-in records what the page would write.
    await ctx.addInitScript(() => {
      window.__clipWritten = [];
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: {
        writeText: (text) => { window.__clipWritten.push(text); return Promise.resolve(); },
      } });
    });
    page = await ctx.newPage();
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e}`));
    page.on('console', (m) => pageLog.push(`${m.type()}: ${m.text()}`));
    await page.goto(`http://${HOST_ADDR}:${DIRECT_PORT}/`);
    assert.equal(await page.evaluate(() => isSecureContext), false);

    step('a wrong password, then the temporary one on the same connection');
    await page.fill('#pw', 'not-the-password');
    await page.click('#connect');
    await until('the refusal', async () => (await page.textContent('#status')) === 'Wrong password.');
    assert.equal((await hostStatus()).session.authenticated, false);
    await page.fill('#pw', status.temp_password);
    await page.click('#connect');
    await until('the session screen', () => page.evaluate(() => !document.getElementById('session').hidden));
    const session = (await hostStatus()).session;
    assert.ok(session && session.authenticated, JSON.stringify(session));

    step('picture');
    step(await expectKnownPicture(page, SCREEN));
    // The picture and the sound are the two tracks of the stream the host names (the browser gives the
    // tracks ids of its own), and every msid of the answer says so.
    assert.deepEqual(await page.evaluate(() => {
      const stream = document.getElementById('video').srcObject;
      const msids = S.pc.remoteDescription.sdp.split('\r\n').filter((l) => l.includes('msid:'))
        .map((l) => l.replace(/^a=(ssrc:\d+ )?msid:/, ''));
      return { id: stream.id, kinds: stream.getTracks().map((t) => t.kind).sort(), msids: [...new Set(msids)].sort() };
    }), { id: 'zelk-screen', kinds: ['audio', 'video'], msids: ['zelk-screen zelk-audio', 'zelk-screen zelk-video'] });

    step('click');
    const at = await shownAt(page, CLICK_AT, SCREEN);
    await page.mouse.click(at.x, at.y);
    const press = await until('the click in the target window', () =>
      xevEvents(xev).find((e) => e.type === 'ButtonPress' && e.button === 1));
    const release = await until('the button release', () =>
      xevEvents(xev).find((e) => e.type === 'ButtonRelease' && e.button === 1));
    for (const e of [press.root, release.root, pointer()]) {
      assert.ok(Math.abs(e.x - CLICK_AT.x) <= 2 && Math.abs(e.y - CLICK_AT.y) <= 2,
        `pointer at ${JSON.stringify(e)}, wanted ${JSON.stringify(CLICK_AT)}`);
    }

    step('keys');
    await page.keyboard.type('zelk');
    await page.keyboard.press('Shift+KeyQ');
    const keys = await until('the typed keys', () => {
      const k = xevEvents(xev).filter((e) => e.type === 'KeyPress').map((e) => e.keysym);
      return k.length >= 6 ? k : null;
    });
    assert.deepEqual(keys, ['z', 'e', 'l', 'k', 'Shift_L', 'Q']);

    step('wheel');
    await page.mouse.wheel(0, 240);
    await until('a wheel step down', () => xevEvents(xev).find((e) => e.type === 'ButtonPress' && e.button === 5));
    await page.mouse.wheel(0, -240);
    await until('a wheel step up', () => xevEvents(xev).find((e) => e.type === 'ButtonPress' && e.button === 4));

    step('file upload');
    // Several of the page's 16 KiB pieces, and every byte value.
    const data = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)), crypto.randomBytes(70000)]);
    const name = 'e2e upload ü.bin';
    await page.setInputFiles('#filepick', { name, mimeType: 'application/octet-stream', buffer: data });
    const saved = path.join(downloads, 'ZelkRemote', name);
    await until('the saved toast', () => page.evaluate(() => {
      const el = document.getElementById('toast');
      return !el.hidden && el.querySelector('.txt').textContent;
    }).then((t) => t === `Saved: ${name}`));
    assert.ok(fs.readFileSync(saved).equals(data), 'the saved file differs from the sent one');
    assert.deepEqual(fs.readdirSync(path.dirname(saved)), [name]);

    step('sound');
    await until('tone packets', () => page.evaluate(async () => {
      let audio = null;
      (await S.pc.getStats()).forEach((r) => { if (r.type === 'inbound-rtp' && r.kind === 'audio') audio = r; });
      return audio && audio.packetsReceived > 20 && audio.totalAudioEnergy > 0;
    }));

    step('clipboard from the viewer');
    // Without a readable clipboard the page sends pasted text.
    const clip = 'zelk e2e pano ğüşiöç';
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', text);
      document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt }));
    }, clip);
    await until('the text on the X clipboard', () => {
      try {
        return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 2000 }).toString() === clip;
      } catch (e) { return false; }
    });

    step('clipboard from the host');
    const hostClip = 'from the host: çalışma ışığı';
    fs.writeFileSync(path.join(tmp, 'clip.txt'), hostClip);
    start('xclip', ['-quiet', '-selection', 'clipboard', path.join(tmp, 'clip.txt')]);
    await until('the host\'s text in the page', () => page.evaluate((t) => window.__clipWritten.includes(t), hostClip));

    step('quality');
    await page.selectOption('#qsel', 'low');
    await until('the smaller picture', () => page.evaluate(() => {
      const v = document.getElementById('video');
      return v.videoWidth === 1280 && v.videoHeight === 720;
    }));

    step('monitor');
    assert.deepEqual(await page.evaluate(() => Array.from(document.getElementById('monsel').options, (o) => o.value)),
      ['0', '1']);
    await page.selectOption('#monsel', '1');
    await until('the right monitor\'s picture', () => page.evaluate((m) => {
      const v = document.getElementById('video');
      return v.videoWidth === m.w && v.videoHeight === m.h;
    }, RIGHT));
    // The pointer lands on the chosen monitor: its left edge is the screen's middle.
    const inRight = { x: 480, y: 540 };
    const moveTo = await shownAt(page, inRight, RIGHT);
    await page.mouse.move(moveTo.x, moveTo.y);
    await until('the pointer on the right monitor', () => {
      const p = pointer();
      return Math.abs(p.x - (RIGHT.x + inRight.x)) <= 2 && Math.abs(p.y - inRight.y) <= 2;
    });

    step('a second viewer is told busy');
    const other = await (await browser.newContext({ locale: 'en-US' })).newPage();
    await other.goto(`http://${HOST_ADDR}:${DIRECT_PORT}/`);
    await other.fill('#pw', status.temp_password);
    await other.click('#connect');
    await until('the busy text', async () =>
      (await other.textContent('#status')) === 'Another session is active on this computer.');
    await other.context().close();
    assert.ok((await hostStatus()).session.authenticated, 'the first session survives the second viewer');

    step('disconnect through the local API');
    const r = await api('POST', '/api/disconnect');
    assert.equal(r.status, 200);
    await until('the login screen', () => page.evaluate(() => !document.getElementById('login').hidden));
    assert.equal(await page.textContent('#status'), 'Connection closed.');
    await until('the host without a session', async () => (await hostStatus()).session === null);

    step('a second session on the same port, with the permanent password');
    assert.equal((await api('POST', '/api/password', { password: 'kalici-sifre-1' })).status, 200);
    await page.fill('#pw', 'kalici-sifre-1');
    await page.click('#connect');
    await until('the second session', () => page.evaluate(() => !document.getElementById('session').hidden));
    await until('the second session authenticated', async () => {
      const s = (await hostStatus()).session;
      return s && s.authenticated;
    });
    assert.equal((await api('POST', '/api/disconnect')).status, 200);
    await until('the host without a session again', async () => (await hostStatus()).session === null);
    assert.equal(host.exited, undefined, 'zelk-host ended during the test');
    assert.deepEqual(pageLog.filter((l) => l.startsWith('pageerror')), []);
    step('done');
  } catch (e) {
    let log = '';
    try { log = fs.readFileSync(path.join(configDir, 'host.log'), 'utf8').slice(-6000); } catch (x) { /* no log */ }
    reportFailure(e, { host, pageLog, extra: { 'host.log': log } });
  } finally {
    await cleanUp(browser, tmp);
  }
}

const stopWatchdog = watchdog();
main().finally(stopWatchdog);
