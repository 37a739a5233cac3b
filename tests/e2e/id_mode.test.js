'use strict';
// The real host and Debian's chromium meeting through a signalling server, as a user reaching a computer
// by its ID meets them: the host registers over TLS with the fake server and keeps the ID it was given;
// the page, served by that server in its "server" mode, asks for the ID, is paired with the host, and
// negotiates the session through the server's relay; the temporary password from the local API logs in
// and the desktop's picture arrives. The local API's disconnect ends the session and the host stays
// registered.
// Run under with-netns, with-xvfb and with-pulse; argument: the zelk-host binary.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  VIEWER_PAGE, until, start, localApi, fakeSignalServer, launchChromium, knownDesktop, expectKnownPicture,
  stepLogger, watchdog, reportFailure, cleanUp,
} = require('./lib');

const HOST_BIN = process.argv[2];
const SERVER_ADDR = '198.51.100.1';  // the namespace's veth end, see with-netns
const HOST_ID = '123456789';         // what the fake server hands out
const API_PORT = 21129;
const API_TOKEN = 'e2eIdModeTokenA1b2C3d4E5f6G7h8I9';
const SCREEN = { w: 1920, h: 1080 };  // with-xvfb's screen

const hostApi = localApi(API_PORT, API_TOKEN);

async function main() {
  assert.ok(HOST_BIN, 'usage: id_mode.test.js <zelk-host>');
  assert.ok(process.env.DISPLAY, 'needs with-xvfb');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-e2e-id-'));
  const configDir = path.join(tmp, 'config');
  fs.mkdirSync(configDir, { mode: 0o700 });

  let server, host, browser;
  const pageLog = [];
  const step = stepLogger();
  try {
    step('desktop');
    await knownDesktop();

    step('signalling server');
    // No DNS inside the namespace, so no STUN server: the peers meet by their own addresses. The
    // server's throw-away CA goes under tmp, which the test removes.
    server = await fakeSignalServer(['--host', SERVER_ADDR, '--tls', '--tls-names', SERVER_ADDR,
      '--page', VIEWER_PAGE, '--ice', '[]', '--id', HOST_ID],
    { env: { ...process.env, TMPDIR: tmp } });
    const origin = `https://${SERVER_ADDR}:${server.port}`;

    step('host registers');
    // Direct mode off: the viewer can reach this host only through the server.
    fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
      server_url: `wss://${SERVER_ADDR}:${server.port}/ws`, direct_enabled: false, api_port: API_PORT,
      api_token: API_TOKEN, config_version: 2,
    }));
    host = start(HOST_BIN, [], {
      env: { ...process.env, ZELK_CONFIG_DIR: configDir, COMPUTERNAME: 'E2E-ID-PC', ZELK_TEST_SIGNAL_CA_FILE: server.ca },
      needed: true, name: 'zelk-host',
    });
    await hostApi.ready(host);
    const registered = await server.waitFor('the host\'s registration', (e) => e.ev === 'registered');
    const register = JSON.parse(server.events.find((e) => e.ev === 'frame' && e.conn === registered.conn).data);
    assert.equal(register.t, 'register');
    assert.equal(register.name, 'E2E-ID-PC');
    const status = await until('the ID in the local API', async () => {
      const s = await hostApi.status();
      return s.server_connected && s.id === HOST_ID ? s : null;
    });
    assert.equal(status.server_error, null);
    // The host saves the ID after it shows it in its status.
    await until('the ID in config.json', () => {
      try {
        return JSON.parse(fs.readFileSync(path.join(configDir, 'config.json'), 'utf8')).device_id === HOST_ID;
      } catch (e) { return false; } // between the save's steps
    });

    step('browser');
    browser = await launchChromium();
    // The page and its WebSocket come from the server's origin, whose certificate only the host trusts.
    const ctx = await browser.newContext({ locale: 'en-US', viewport: { width: 1280, height: 720 }, ignoreHTTPSErrors: true });
    const page = await ctx.newPage();
    page.on('pageerror', (e) => pageLog.push(`pageerror: ${e}`));
    page.on('console', (m) => pageLog.push(`${m.type()}: ${m.text()}`));
    await page.goto(`${origin}/?id=${HOST_ID}`);
    assert.equal(await page.textContent('#subtitle'), 'Enter the remote computer\'s ID and password.');
    assert.equal(await page.isVisible('#rid'), true);
    assert.equal(await page.inputValue('#rid'), HOST_ID);

    step('pair, connect and authenticate');
    await page.fill('#pw', status.temp_password);
    await page.click('#connect');
    const paired = await server.waitFor('the pairing', (e) => e.ev === 'paired');
    assert.equal(paired.host, registered.conn);
    const connect = server.events.find((e) => e.ev === 'frame' && e.conn === paired.viewer);
    assert.deepEqual(JSON.parse(connect.data), { t: 'connect', target: HOST_ID });
    await until('the session screen', () => page.evaluate(() => !document.getElementById('session').hidden))
      .catch(async (e) => { throw new Error(`${e.message}; status line: ${await page.textContent('#status')}`); });
    const session = (await hostApi.status()).session;
    assert.deepEqual({ sid: session.sid, via: session.via, remote: session.remote, authenticated: session.authenticated },
      { sid: paired.sid, via: 'server', remote: SERVER_ADDR, authenticated: true });
    // The negotiation went through the relay: the host's answer reached the server wrapped in the sid.
    const hostSignals = server.events.filter((e) => e.ev === 'frame' && e.conn === registered.conn)
      .map((e) => JSON.parse(e.data)).filter((m) => m.t === 'signal');
    assert.ok(hostSignals.some((m) => m.sid === paired.sid && m.data.type === 'answer'), 'no answer through the server');

    step('picture');
    step(await expectKnownPicture(page, SCREEN));

    step('disconnect through the local API');
    assert.equal((await hostApi.call('POST', '/api/disconnect')).status, 200);
    await until('the login screen', () => page.evaluate(() => !document.getElementById('login').hidden));
    assert.equal(await page.textContent('#status'), 'Connection closed.');
    const after = await until('the host without a session', async () => {
      const s = await hostApi.status();
      return s.session === null ? s : null;
    });
    // Still registered on the same link, with a fresh temporary password after an authenticated session.
    assert.deepEqual({ connected: after.server_connected, id: after.id }, { connected: true, id: HOST_ID });
    assert.notEqual(after.temp_password, status.temp_password);

    step('by ID again, ended from the page');
    await page.fill('#pw', after.temp_password);
    await page.click('#connect');
    const again = await server.waitFor('the second pairing', (e) => e.ev === 'paired' && e.sid !== paired.sid);
    await until('the second session authenticated', async () => {
      const s = (await hostApi.status()).session;
      return s && s.sid === again.sid && s.authenticated;
    });
    await page.click('#disc');
    await until('the host without a session again', async () => (await hostApi.status()).session === null);
    assert.equal(server.events.find((e) => e.ev === 'closed' && e.conn === registered.conn), undefined,
      'the host\'s signalling link closed');
    assert.equal(server.events.filter((e) => e.ev === 'registered').length, 1);
    assert.equal(host.exited, undefined, 'zelk-host ended during the test');
    assert.deepEqual(pageLog.filter((l) => l.startsWith('pageerror')), []);
    step('done');
  } catch (e) {
    reportFailure(e, { host, pageLog, extra: {
      'fake server events': server && server.events.map((x) => JSON.stringify(x)).join('\n').slice(-6000) } });
  } finally {
    await cleanUp(browser, tmp);
  }
}

const stopWatchdog = watchdog();
main().finally(stopWatchdog);
