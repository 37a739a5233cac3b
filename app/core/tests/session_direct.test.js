'use strict';
// The app's viewer session against the real host in direct mode on loopback: the permanent password is
// proved, the monitors, the video message and decoded frames of the screen's size arrive, a click and
// typed text reach an X client, clipboard text goes both ways, a 5 MB file is stored intact, the sound
// plays, quality and monitor switch the picture, and "bye" leaves no thread or socket in the viewer. Then
// wrong passwords give the refusal and the back-off, and a host that is not there fails at once.
// Run under with-netns, with-xvfb and with-pulse; arguments: the zelk-host and zelk_cli_viewer binaries.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startViewer, expectNothingLeft, expectKnownPicture } = require('./viewer_lib');
const {
  until, start, localApi, directHost, TARGET, RIGHT, sessionDesktop, xevEvents, stepLogger, watchdog, reportFailure,
  cleanUp, STEP_MS,
} = require(path.join(process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../../..'), 'tests/e2e/lib'));

const [HOST_BIN, VIEWER_BIN] = process.argv.slice(2);
const DIRECT_PORT = 21118;
const API_PORT = 21119;
const API_TOKEN = 'appE2eTokenA1b2C3d4E5f6G7h8I9j0K';
const PASSWORD = 'kalici-sifre-1';
const SCREEN = { w: 1920, h: 1080 };
const CLICK_AT = { x: TARGET.x + 250, y: TARGET.y + 170 };

const hostApi = localApi(API_PORT, API_TOKEN);

async function main() {
  assert.ok(HOST_BIN && VIEWER_BIN, 'usage: session_direct.test.js <zelk-host> <zelk_cli_viewer>');
  assert.ok(process.env.DISPLAY, 'needs with-xvfb');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-app-direct-'));
  const { configDir, downloads, env: hostEnv, start: startHost } = directHost(tmp, {
    directPort: DIRECT_PORT, apiPort: API_PORT, apiToken: API_TOKEN, computerName: 'APP-E2E-PC',
  });
  const appData = path.join(tmp, 'local');
  const viewerEnv = { LOCALAPPDATA: appData, ZELK_TEST_MODE: '1' };

  let host, viewer;
  const step = stepLogger();
  try {
    step('desktop and host');
    const xev = await sessionDesktop();
    execFileSync(HOST_BIN, ['--set-password', PASSWORD], { env: hostEnv });
    host = startHost(HOST_BIN);
    await hostApi.ready(host);

    step('connect and prove the password');
    viewer = startViewer(VIEWER_BIN, ['--direct', `127.0.0.1:${DIRECT_PORT}`, '--password', PASSWORD], viewerEnv);
    await viewer.waitFor('authenticating', (e) => e.ev === 'state' && e.state === 'SessionState.authenticating');
    const connected = await viewer.waitFor('connected', (e) => e.ev === 'state' && e.state === 'SessionState.connected', 30000);
    assert.equal(connected.host, 'APP-E2E-PC');
    assert.equal(connected.error, null);
    const monitors = await viewer.waitFor('the monitors', (e) => e.ev === 'monitors' && e.monitors.length > 0);
    assert.deepEqual(monitors.monitors.map((m) => [m.index, m.width, m.height]), [[0, 1920, 1080], [1, 960, 1080]]);
    assert.ok((await hostApi.status()).session.authenticated);

    step('video message and decoded frames of the screen\'s size');
    await viewer.waitFor('the video message', (e) => e.ev === 'video' && e.w === SCREEN.w && e.h === SCREEN.h && e.monitor === 0);
    await viewer.waitFor('frames of the screen\'s size', (e) => e.ev === 'frame' && e.w === SCREEN.w && e.h === SCREEN.h);
    await expectKnownPicture(viewer);

    step('click and text');
    viewer.send({ cmd: 'click', b: 0, x: (CLICK_AT.x + 0.5) / SCREEN.w, y: (CLICK_AT.y + 0.5) / SCREEN.h });
    const press = await until('the click in the X client', () =>
      xevEvents(xev).find((e) => e.type === 'ButtonPress' && e.button === 1));
    assert.ok(Math.abs(press.root.x - CLICK_AT.x) <= 2 && Math.abs(press.root.y - CLICK_AT.y) <= 2, JSON.stringify(press));
    await until('the release', () => xevEvents(xev).find((e) => e.type === 'ButtonRelease' && e.button === 1));
    viewer.send({ cmd: 'text', s: 'zelk' });
    viewer.send({ cmd: 'combo', mods: [0xE1], hid: 0x14 });  // Shift+Q as keys
    const keys = await until('the typed keys', () => {
      const k = xevEvents(xev).filter((e) => e.type === 'KeyPress').map((e) => e.keysym);
      return k.length >= 6 ? k : null;
    });
    assert.deepEqual(keys, ['z', 'e', 'l', 'k', 'Shift_L', 'Q']);

    step('clipboard both ways');
    const toHost = 'uygulamadan pano ğüşiöç';
    viewer.send({ cmd: 'clip', s: toHost });
    await until('the text on the X clipboard', () => {
      try {
        return execFileSync('xclip', ['-o', '-selection', 'clipboard'], { timeout: 2000 }).toString() === toHost;
      } catch (e) { return false; }
    });
    const fromHost = 'host panosu: çalışma ışığı';
    fs.writeFileSync(path.join(tmp, 'clip.txt'), fromHost);
    start('xclip', ['-quiet', '-selection', 'clipboard', path.join(tmp, 'clip.txt')]);
    await viewer.waitFor('the host\'s clipboard text', (e) => e.ev === 'clipboard' && e.text === fromHost);

    step('a 5 MB file');
    const data = crypto.randomBytes(5 * 1024 * 1024 + 123);
    const name = 'app e2e dosya ü.bin';
    fs.writeFileSync(path.join(tmp, name), data);
    const fileFrom = viewer.mark();
    viewer.send({ cmd: 'file', path: path.join(tmp, name) });
    const done = await viewer.waitFor('the transfer', (e) => e.ev === 'file_done', 60000, fileFrom);
    assert.equal(done.ok, true);
    const sent = await viewer.waitFor('file_sent', (e) => e.ev === 'file_sent' || e.ev === 'file_failed', 30000, fileFrom);
    assert.deepEqual(sent, { ev: 'file_sent', name });
    const stored = fs.readFileSync(path.join(downloads, 'ZelkRemote', name));
    const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
    assert.equal(sha(stored), sha(data));

    step('sound');
    // The host's sound is decoded and played: the viewer's playback stream appears on the sound server.
    await until('the viewer\'s playback stream', () =>
      /application\.name = "Zelk Remote"/.test(execFileSync('pactl', ['list', 'sink-inputs']).toString()));

    step('quality and monitor');
    let from = viewer.mark();
    viewer.send({ cmd: 'quality', q: 'low' });
    await viewer.waitFor('the low-quality video message', (e) => e.ev === 'video' && e.w === 1280 && e.h === 720, 20000, from);
    await viewer.waitFor('frames of 1280x720', (e) => e.ev === 'frame' && e.w === 1280 && e.h === 720, 20000, from);
    from = viewer.mark();
    viewer.send({ cmd: 'monitor', index: 1 });
    await viewer.waitFor('the right monitor\'s video message',
      (e) => e.ev === 'video' && e.monitor === 1 && e.w === RIGHT.w && e.h === RIGHT.h, 20000, from);
    await viewer.waitFor('frames of the right monitor', (e) => e.ev === 'frame' && e.w === RIGHT.w && e.h === RIGHT.h, 20000, from);

    step('statistics');
    await until('statistics with a codec', async () => {
      const m = viewer.mark();
      viewer.send({ cmd: 'stats' });
      const s = await viewer.waitFor('stats', (e) => e.ev === 'stats', 5000, m);
      return s.codec && s.frames_decoded > 0 && s.rtt_ms >= 0 && s.kbps > 0 ? s : null;
    }, 10000).then((s) => step(`stats: ${s.diagnostics}, ${s.kbps} kbps, ${s.fps.toFixed(1)} fps, rtt ${s.rtt_ms} ms`));

    step('bye');
    viewer.send({ cmd: 'close' });
    const closed = await viewer.waitFor('the viewer\'s report', (e) => e.ev === 'closed', 60000);
    expectNothingLeft(closed);
    await until('the viewer\'s end', () => viewer.child.exited);
    assert.equal(viewer.child.exited.trim(), 'exit 0');
    await until('the host without a session', async () => (await hostApi.status()).session === null);
    assert.ok(fs.readFileSync(path.join(appData, 'ZelkRemote', 'app.log'), 'utf8').includes('görüntü: 1920x1080, monitör 0'));

    step('wrong passwords: the refusal, then the back-off');
    viewer = startViewer(VIEWER_BIN, ['--direct', `127.0.0.1:${DIRECT_PORT}`, '--password', 'yanlis-1'], viewerEnv);
    const fails = [];
    for (let i = 0; i < 3; i += 1) {
      const m = viewer.mark();
      if (i > 0) viewer.send({ cmd: 'retry', password: `yanlis-${i + 1}` });
      fails.push(await viewer.waitFor(`refusal ${i + 1}`, (e) => e.ev === 'state' && e.state === 'SessionState.failed', 30000, m));
    }
    assert.deepEqual(fails.slice(0, 2).map((f) => [f.error, f.args.s]), [['err_wrong_password', '0'], ['err_wrong_password', '0']]);
    assert.equal(fails[2].error, 'err_wait');
    assert.ok(Number(fails[2].args.s) >= 5 && Number(fails[2].args.s) <= 6, JSON.stringify(fails[2]));
    viewer.send({ cmd: 'close' });
    await until('the viewer\'s end', () => viewer.child.exited);

    step('a host that is not there');
    viewer = startViewer(VIEWER_BIN, ['--direct', '127.0.0.1:21198', '--password', PASSWORD], viewerEnv);
    const failed = await viewer.waitFor('the failure', (e) => e.ev === 'state' && e.state === 'SessionState.failed', STEP_MS);
    assert.equal(failed.error, 'err_failed');
    // A refused connection fails at once, not at the 30 s connect limit: timed on the viewer's own clock.
    assert.ok(failed.ms < 10000, JSON.stringify(failed));
    viewer.send({ cmd: 'close' });
    await until('the viewer\'s end', () => viewer.child.exited);
    assert.equal(host.exited, undefined, 'zelk-host ended during the test');
    step('done');
  } catch (e) {
    let log = '';
    try { log = fs.readFileSync(path.join(configDir, 'host.log'), 'utf8').slice(-6000); } catch (x) { /* no log */ }
    let appLog = '';
    try { appLog = fs.readFileSync(path.join(appData, 'ZelkRemote', 'app.log'), 'utf8').slice(-3000); } catch (x) { /* none */ }
    reportFailure(e, { host, extra: { 'viewer output': viewer && viewer.child.out.slice(-4000), 'host.log': log, 'app.log': appLog } });
  } finally {
    await cleanUp(null, tmp);
  }
}

const stopWatchdog = watchdog();
main().finally(stopWatchdog);
