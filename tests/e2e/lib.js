'use strict';
// What the end-to-end tests and the latency benchmark share: starting and ending processes, polling, the
// host's local API, the fake signalling server, a headless Debian chromium and the known picture.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const SOURCE_DIR = process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../..');
// The browser viewer page as the host serves it, joined from host/web/page/ by the build.
const BINARY_DIR = process.env.ZELK_BINARY_DIR || path.join(SOURCE_DIR, 'build');
const VIEWER_PAGE = path.join(BINARY_DIR, 'host/web/index.html');
const { chromium } = require(path.join(SOURCE_DIR, 'tests/node/node_modules/playwright-core'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// How long a test waits for a program it started to become ready; a program that ends stops the wait.
const READY_MS = 90000;
// How long a test waits for one step's effect (a click reaching the X server, a message, a picture): long
// enough for a loaded 2-core machine or three busy processes per core. The waits end at the event, so a
// quick machine never waits this long, and at once when a program the step needs has ended.
const STEP_MS = 60000;
// How long a whole run may take before its watchdog reports the step it hung in: below the test
// runner's own limit of 600 s (cmake/Zelk.cmake), so that the report comes from the run itself.
const RUN_LIMIT_MS = 540000;

// Processes whose end fails every wait at once (see start's `needed`).
const needed = new Set();

async function until(what, fn, ms = STEP_MS, every = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const last = await fn();
    if (last) return last;
    for (const child of needed) {
      if (child.exited) throw new Error(`${child.name} ended (${child.exited.trim()}) while waiting for ${what}`);
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// Every process started here runs in its own process group, so that one signal ends it with whatever it
// started; the exit handler sends it even when the caller dies half-way. Standard input is closed unless
// opts.stdin asks for a pipe. A `needed` process (the host, the window that reports input) ending fails
// every wait of `until` at once, until the test lets it go with `release` to end it on purpose.
const groups = new Set();
function start(cmd, args, { stdin = 'ignore', needed: isNeeded = false, name = path.basename(cmd), ...opts } = {}) {
  const child = spawn(cmd, args, { ...opts, detached: true, stdio: [stdin, 'pipe', 'pipe'] });
  groups.add(child.pid);
  child.name = name;
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  child.on('exit', (code, sig) => {
    groups.delete(child.pid);
    child.exited = `exit ${code} ${sig || ''}`;
  });
  if (isNeeded) needed.add(child);
  return child;
}
const release = (child) => needed.delete(child);
function killAll() {
  for (const pid of groups) {
    try { process.kill(-pid, 'SIGKILL'); } catch (e) { /* gone already */ }
  }
  groups.clear();
}
process.on('exit', killAll);

// The host's local API on 127.0.0.1. A fresh connection for every request: a kept-alive one may be closed
// by the host just as it is reused. A request waits as long as a host on a loaded machine may take to answer
// (one busy with a session's start or end beside three busy processes a core).
function localApi(port, token) {
  const call = (method, route, body) => new Promise((resolve, reject) => {
    const headers = { 'x-zelk-token': token };
    if (body !== undefined) headers['content-type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port, path: route, method, agent: false, timeout: 20000, headers },
      (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, body: text }));
      });
    req.on('timeout', () => req.destroy(new Error(`${method} ${route}: no answer`)));
    req.on('error', reject);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
  const status = async () => {
    const r = await call('GET', '/api/status');
    if (r.status !== 200) throw new Error(`GET /api/status: ${r.status} ${r.body}`);
    return JSON.parse(r.body);
  };
  // The status once the API answers; a host that ended before that is an error at once. The wait is long
  // enough for a host starting on a loaded 2-core machine.
  const ready = (host, ms = READY_MS) => until('the local API', async () => {
    if (host.exited) throw new Error(`zelk-host ended: ${host.exited}`);
    try { return await status(); } catch (e) { return null; }
  }, ms);
  return { call, status, ready };
}

// A host that serves only the direct mode and the local API (no signalling server), its folders below
// tmp: the config folder, where received files go and the environment to run it with. start(bin) starts
// it storing received files in that folder.
function directHost(tmp, { directPort, apiPort, apiToken, computerName }) {
  const configDir = path.join(tmp, 'config');
  const downloads = path.join(tmp, 'downloads');
  fs.mkdirSync(configDir, { mode: 0o700 });
  fs.mkdirSync(downloads);
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    server_url: '', direct_enabled: true, direct_port: directPort, api_port: apiPort, api_token: apiToken,
    config_version: 2,
  }));
  const env = { ...process.env, ZELK_CONFIG_DIR: configDir, COMPUTERNAME: computerName };
  return { configDir, downloads, env,
    start: (bin) => start(bin, ['--user-downloads', downloads], { env, needed: true, name: 'zelk-host' }) };
}

// The JSON objects a child writes one per line on the given stream, in arrival order (a line that is not
// JSON is skipped). The array grows as lines arrive.
function jsonLines(stream) {
  const events = [];
  let pending = '';
  stream.on('data', (d) => {
    pending += d;
    for (let i; (i = pending.indexOf('\n')) >= 0; pending = pending.slice(i + 1)) {
      try { events.push(JSON.parse(pending.slice(0, i))); } catch (e) { /* not an event line */ }
    }
  });
  return events;
}

// tests/fixtures/fake-signal-server with the given arguments, once it listens: its port, its test CA (with
// --tls), its events in arrival order and a wait for the first event that matches. Its standard input
// stays open: the server ends when it closes.
async function fakeSignalServer(args, opts = {}) {
  const child = start('node', [path.join(SOURCE_DIR, 'tests/fixtures/fake-signal-server/server.js'), ...args],
    { ...opts, stdin: 'pipe', needed: true, name: 'the fake signalling server' });
  const events = jsonLines(child.stdout);
  const waitFor = (what, match, ms) => until(what, () => {
    if (child.exited) throw new Error(`the fake signalling server ended: ${child.exited}\n${child.out.slice(-2000)}`);
    return events.find(match);
  }, ms);
  const ready = await waitFor('the fake signalling server', (e) => e.ev === 'ready', READY_MS);
  return { child, events, waitFor, port: ready.port, ca: ready.ca };
}

function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// A desktop with known colours at known places: the root window in one colour and the white client area
// of an xev window, which also reports the events it receives. Returns that xev.
const ROOT_RGB = [0x33, 0x66, 0x99];
const TARGET = { x: 200, y: 150, w: 400, h: 300, name: 'zelk-e2e-target' };
const ROOT_SAMPLE = { x: 1500, y: 800 };  // bare root window, far from the target
const TARGET_SAMPLE = { x: 400, y: 380 }; // the target's white client area, away from its inner box
async function knownDesktop() {
  execFileSync('xsetroot', ['-solid', '#' + ROOT_RGB.map((c) => c.toString(16).padStart(2, '0')).join('')]);
  const xev = start('stdbuf', ['-oL', 'xev', '-name', TARGET.name,
    '-geometry', `${TARGET.w}x${TARGET.h}+${TARGET.x}+${TARGET.y}`], { needed: true, name: 'xev' });
  await until('the target window', () => /MapNotify/.test(xev.out) && /FocusIn/.test(xev.out));
  return xev;
}

// The desktop of the direct-mode session tests: a steady tone into the null sink whose monitor the host
// records, a second monitor RIGHT over the screen's right half (the whole screen stays the first) and the
// known desktop. Returns knownDesktop's xev.
const RIGHT = { x: 960, w: 960, h: 1080 };
async function sessionDesktop() {
  execFileSync('pactl', ['load-module', 'module-sine', 'sink=zelk_null', 'frequency=440']);
  execFileSync('xrandr', ['--setmonitor', 'RIGHT', `${RIGHT.w}/254x${RIGHT.h}/286+${RIGHT.x}+0`, 'none']);
  return knownDesktop();
}

// xev's report of the events its window received, as { type, root, button, keysym } records.
function xevEvents(xev) {
  const out = [];
  for (const block of xev.out.split(/\n\n/)) {
    const type = /^(\w+) event/m.exec(block);
    if (!type) continue;
    const root = /root:\((-?\d+),(-?\d+)\)/.exec(block);
    const button = /button (\d+)/.exec(block);
    const keysym = /keysym 0x[0-9a-f]+, ([^)]+)\)/.exec(block);
    out.push({ type: type[1], root: root && { x: Number(root[1]), y: Number(root[2]) },
      button: button && Number(button[1]), keysym: keysym && keysym[1] });
  }
  return out;
}

const near = (a, b, tol) => a.every((v, i) => Math.abs(v - b[i]) <= tol);
// Whether the colours sampled at ROOT_SAMPLE and TARGET_SAMPLE show the known desktop.
const showsKnownDesktop = (rgb) => near(rgb[0], ROOT_RGB, 16) && near(rgb[1], [255, 255, 255], 16);

// The page's #video shows the known desktop: decoded frames of the screen's size, with the root colour and
// the target's white each at its place (a shifted, scaled or wrongly converted picture fails one of them).
// The first frames may still be coarse, so the samples are retried. Returns what it saw, for the log.
async function expectKnownPicture(page, screen) {
  // The element may report a tiny placeholder size before the first real frame is shown.
  let video = null;
  await until(`decoded frames of ${screen.w}x${screen.h}`, async () => {
    video = await page.evaluate(() => {
      const v = document.getElementById('video');
      return { w: v.videoWidth, h: v.videoHeight, frames: v.getVideoPlaybackQuality().totalVideoFrames };
    });
    return video.frames > 0 && video.w === screen.w && video.h === screen.h;
  }).catch((e) => { throw new Error(`${e.message}; last ${JSON.stringify(video)}`); });
  let last = null;
  await until('the known colours in the picture', async () => {
    last = await page.evaluate((pts) => {
      const v = document.getElementById('video');
      const c = document.createElement('canvas');
      c.width = v.videoWidth;
      c.height = v.videoHeight;
      const g = c.getContext('2d', { willReadFrequently: true });
      g.drawImage(v, 0, 0);
      return pts.map((p) => Array.from(g.getImageData(p.x, p.y, 1, 1).data.slice(0, 3)));
    }, [ROOT_SAMPLE, TARGET_SAMPLE]);
    return showsKnownDesktop(last);
  }).catch(async (e) => { throw new Error(`${e.message}; last samples ${JSON.stringify(last)} after ${
    await page.evaluate(() => document.getElementById('video').getVideoPlaybackQuality().totalVideoFrames)} frames`); });
  return `picture ${video.w}x${video.h}, root ${last[0]}, target ${last[1]}`;
}

// A progress line with the seconds since the run began, so that a slow step shows in the log.
function stepLogger() {
  const t0 = Date.now();
  return (name) => console.log(`[${((Date.now() - t0) / 1000).toFixed(1)} s] ${name}`);
}

// Ends the caller when it has not finished in time: a hung step must not hold the runner until its limit.
function watchdog(ms = RUN_LIMIT_MS) {
  const timer = setTimeout(() => {
    console.error(`FAILED: no result after ${ms / 1000} s`);
    process.exit(1);
  }, ms);
  return () => clearTimeout(timer);
}

// What a failed end-to-end run prints: the error, the page's console, named extra texts (a log, a server's
// events) and the last of the host's output.
function reportFailure(e, { host, pageLog = [], extra = {} }) {
  console.error(`FAILED: ${e.stack || e}${host && host.exited ? ` (zelk-host: ${host.exited})` : ''}`);
  if (pageLog.length) console.error(`--- page console\n${pageLog.join('\n')}`);
  for (const [name, text] of Object.entries(extra)) if (text) console.error(`--- ${name}\n${text}`);
  if (host) console.error(`--- zelk-host output\n${host.out.slice(-4000)}`);
  process.exitCode = 1;
}

// Ends everything a run started and removes its temporary folder.
async function cleanUp(browser, tmp) {
  if (browser) await browser.close().catch(() => {});
  killAll();
  fs.rmSync(tmp, { recursive: true, force: true });
}

module.exports = {
  SOURCE_DIR, VIEWER_PAGE, STEP_MS, sleep, until, start, release, killAll, localApi, directHost, jsonLines, fakeSignalServer,
  launchChromium, TARGET, knownDesktop, RIGHT, sessionDesktop, xevEvents, ROOT_SAMPLE, TARGET_SAMPLE,
  showsKnownDesktop, expectKnownPicture, stepLogger, watchdog, reportFailure, cleanUp,
};
