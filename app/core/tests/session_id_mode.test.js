'use strict';
// The app's viewer session by ID: the real host registers with the fake signalling server over TLS, the
// viewer (trusting the server's test CA) connects by the ID, proves the password and receives the
// picture and leaves with "leave" and a close frame; a connected session outlives the server cutting its
// TCP connection (it keeps pinging, so the host keeps it too); an ID that nobody holds is answered offline,
// and the server's other refusals reach the session as their keys.
// Run under with-netns, with-xvfb and with-pulse; arguments: the zelk-host and zelk_cli_viewer binaries.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startViewer, expectNothingLeft, expectKnownPicture } = require('./viewer_lib');
const {
  until, start, localApi, fakeSignalServer, knownDesktop, stepLogger, watchdog, reportFailure, cleanUp,
} = require(path.join(process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../../..'), 'tests/e2e/lib'));

const [HOST_BIN, VIEWER_BIN] = process.argv.slice(2);
const SERVER_ADDR = '127.0.0.1';
const HOST_ID = '123456789';
const API_PORT = 21139;
const API_TOKEN = 'appIdModeTokenA1b2C3d4E5f6G7h8I9';
const PASSWORD = 'kalici-sifre-2';
const SCREEN = { w: 1920, h: 1080 };
// The host ends a session whose viewer has sent no ping for 30 s.
const HOST_PING_LIMIT_MS = 30000;

const hostApi = localApi(API_PORT, API_TOKEN);

async function main() {
  assert.ok(HOST_BIN && VIEWER_BIN, 'usage: session_id_mode.test.js <zelk-host> <zelk_cli_viewer>');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-app-id-'));
  const configDir = path.join(tmp, 'config');
  fs.mkdirSync(configDir, { mode: 0o700 });

  let server, host, viewer;
  const step = stepLogger();
  try {
    step('desktop and signalling server');
    await knownDesktop();
    server = await fakeSignalServer(['--host', SERVER_ADDR, '--tls', '--tls-names', SERVER_ADDR, '--ice', '[]',
      '--id', HOST_ID], { env: { ...process.env, TMPDIR: tmp } });
    const serverUrl = `wss://${SERVER_ADDR}:${server.port}/ws`;
    const viewerEnv = { LOCALAPPDATA: path.join(tmp, 'local'), ZELK_TEST_MODE: '1', ZELK_TEST_SIGNAL_CA_FILE: server.ca };

    step('host registers');
    fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
      server_url: serverUrl, direct_enabled: false, api_port: API_PORT, api_token: API_TOKEN, config_version: 2,
    }));
    const hostEnv = { ...process.env, ZELK_CONFIG_DIR: configDir, COMPUTERNAME: 'APP-ID-PC', ZELK_TEST_SIGNAL_CA_FILE: server.ca };
    execFileSync(HOST_BIN, ['--set-password', PASSWORD], { env: hostEnv });
    host = start(HOST_BIN, [], { env: hostEnv });
    await hostApi.ready(host);
    await server.waitFor('the host\'s registration', (e) => e.ev === 'registered');

    step('connect by ID');
    viewer = startViewer(VIEWER_BIN, ['--id', '123 456 789', '--server', serverUrl, '--password', PASSWORD], viewerEnv);
    const paired = await server.waitFor('the pairing', (e) => e.ev === 'paired');
    const first = JSON.parse(server.events.find((e) => e.ev === 'frame' && e.conn === paired.viewer).data);
    assert.deepEqual(first, { t: 'connect', target: HOST_ID });
    const connected = await viewer.waitFor('connected', (e) => e.ev === 'state' && e.state === 'SessionState.connected', 30000);
    assert.equal(connected.host, 'APP-ID-PC');
    await viewer.waitFor('frames of the screen\'s size', (e) => e.ev === 'frame' && e.w === SCREEN.w && e.h === SCREEN.h);
    await expectKnownPicture(viewer);
    const relayed = server.events.filter((e) => e.ev === 'frame' && e.conn === paired.viewer).map((e) => JSON.parse(e.data));
    assert.ok(relayed.some((f) => f.t === 'signal' && f.sid === paired.sid && f.data.type === 'offer'));
    assert.ok(relayed.some((f) => f.t === 'signal' && f.data.type === 'candidate' && typeof f.data.candidate.candidate === 'string'));

    step('bye and leave');
    viewer.send({ cmd: 'close' });
    const closed = await viewer.waitFor('the viewer\'s report', (e) => e.ev === 'closed', 60000);
    expectNothingLeft(closed);
    // The viewer's report says what it sent, not what the server has read yet: the server reports the
    // socket's close after every frame that came before it.
    const wsClosed = await server.waitFor('the viewer\'s socket closed', (e) => e.ev === 'closed' && e.conn === paired.viewer);
    assert.deepEqual([wsClosed.code, wsClosed.clean], [1000, true], 'the viewer let its socket go without a close frame');
    const frames = server.events.filter((e) => e.ev === 'frame' && e.conn === paired.viewer).map((e) => JSON.parse(e.data));
    assert.deepEqual(frames[frames.length - 1], { t: 'leave', sid: paired.sid });
    await until('the host without a session', async () => (await hostApi.status()).session === null);

    step('the server cuts the TCP connection of a connected session');
    viewer = startViewer(VIEWER_BIN, ['--id', HOST_ID, '--server', serverUrl, '--password', PASSWORD], viewerEnv);
    const pairedAgain = await server.waitFor('the second pairing', (e) => e.ev === 'paired' && e.sid !== paired.sid);
    await viewer.waitFor('connected again', (e) => e.ev === 'state' && e.state === 'SessionState.connected', 30000);
    const cutAt = viewer.mark();
    const seq = Math.floor(Math.random() * 1e9);
    server.child.stdin.write(JSON.stringify({ cmd: 'drop', conn: pairedAgain.viewer, seq }) + '\n');
    await server.waitFor('the cut', (e) => e.ev === 'ack' && e.seq === seq);
    await server.waitFor('the cut socket', (e) => e.ev === 'closed' && e.conn === pairedAgain.viewer);
    // Past the host's ping limit: had the pings stopped, the host would have ended the session.
    const began = Date.now();
    await until('the host\'s ping limit passed', async () => {
      assert.equal(viewer.child.exited, undefined, 'the viewer ended');
      assert.equal(host.exited, undefined, 'zelk-host ended');
      const ended = viewer.events.slice(cutAt).find((e) => e.ev === 'state');
      assert.equal(ended, undefined, `the session changed after the cut: ${JSON.stringify(ended)}`);
      assert.notEqual((await hostApi.status()).session, null, 'the host ended the session');
      return Date.now() - began > HOST_PING_LIMIT_MS + 3000;
    }, HOST_PING_LIMIT_MS + 20000, 250);
    viewer.send({ cmd: 'close' });
    await viewer.waitFor('the viewer\'s report', (e) => e.ev === 'closed', 60000);
    await until('the host without a session', async () => (await hostApi.status()).session === null);

    step('an ID nobody holds');
    viewer = startViewer(VIEWER_BIN, ['--id', '987654321', '--server', serverUrl, '--password', PASSWORD], viewerEnv);
    const offline = await viewer.waitFor('the refusal', (e) => e.ev === 'state' && e.state === 'SessionState.failed');
    assert.equal(offline.error, 'err_offline');
    viewer.send({ cmd: 'close' });
    await until('the viewer\'s end', () => viewer.child.exited);

    step('the server\'s other answers');
    for (const [frame, key] of [[{ t: 'error', code: 'rate_limited' }, 'err_rate_limited'],
      [{ t: 'error', code: 'blocked' }, 'err_blocked'], [{ t: 'error', code: 'nope' }, 'err_failed']]) {
      const seq = Math.floor(Math.random() * 1e9);
      server.child.stdin.write(JSON.stringify({ cmd: 'connect-reply', json: frame, seq }) + '\n');
      await server.waitFor('the scripted answer', (e) => e.ev === 'ack' && e.seq === seq);
      viewer = startViewer(VIEWER_BIN, ['--id', HOST_ID, '--server', serverUrl, '--password', PASSWORD], viewerEnv);
      const failed = await viewer.waitFor(key, (e) => e.ev === 'state' && e.state === 'SessionState.failed');
      assert.equal(failed.error, key);
      viewer.send({ cmd: 'close' });
      await until('the viewer\'s end', () => viewer.child.exited);
    }
    assert.equal(host.exited, undefined, 'zelk-host ended during the test');
    step('done');
  } catch (e) {
    reportFailure(e, { host, extra: { 'viewer output': viewer && viewer.child.out.slice(-4000),
      'server events': server && server.events.slice(-40).map((x) => JSON.stringify(x)).join('\n') } });
  } finally {
    await cleanUp(null, tmp);
  }
}

const stopWatchdog = watchdog();
main().finally(stopWatchdog);
