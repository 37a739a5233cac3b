'use strict';
// What the end-to-end tests and the latency benchmark share: starting and ending processes, polling, the
// host's local API and a headless Debian chromium.
const { spawn } = require('node:child_process');
const http = require('node:http');
const path = require('node:path');

const SOURCE_DIR = process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../..');
const { chromium } = require(path.join(SOURCE_DIR, 'tests/node/node_modules/playwright-core'));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// Every process started here runs in its own process group, so that one signal ends it with whatever it
// started; the exit handler sends it even when the caller dies half-way.
const groups = new Set();
function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { ...opts, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  groups.add(child.pid);
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.stderr.on('data', (d) => { child.out += d; });
  child.on('exit', (code, sig) => {
    groups.delete(child.pid);
    child.exited = `exit ${code} ${sig || ''}`;
  });
  return child;
}
function killAll() {
  for (const pid of groups) {
    try { process.kill(-pid, 'SIGKILL'); } catch (e) { /* gone already */ }
  }
  groups.clear();
}
process.on('exit', killAll);

// The host's local API on 127.0.0.1. A fresh connection for every request: a kept-alive one may be closed
// by the host just as it is reused.
function localApi(port, token) {
  const call = (method, route, body) => new Promise((resolve, reject) => {
    const headers = { 'x-zelk-token': token };
    if (body !== undefined) headers['content-type'] = 'application/json';
    const req = http.request({ host: '127.0.0.1', port, path: route, method, agent: false, timeout: 3000, headers },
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
  // The status once the API answers; a host that ended before that is an error at once.
  const ready = (host, ms = 15000) => until('the local API', async () => {
    if (host.exited) throw new Error(`zelk-host ended: ${host.exited}`);
    try { return await status(); } catch (e) { return null; }
  }, ms);
  return { call, status, ready };
}

function launchChromium(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...extraArgs],
  });
}

// Ends the caller when it has not finished in time: a hung step must not hold the runner until its limit.
function watchdog(ms) {
  const timer = setTimeout(() => {
    console.error(`FAILED: no result after ${ms / 1000} s`);
    process.exit(1);
  }, ms);
  return () => clearTimeout(timer);
}

module.exports = { SOURCE_DIR, sleep, until, start, killAll, localApi, launchChromium, watchdog };
