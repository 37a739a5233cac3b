'use strict';
// The command-line viewer (app/core) against the real host in direct mode while the namespace drops 1, 3
// and 5 % of its UDP packets at random once the session is up (scripts/testenv/with-loss), the screen
// 1920x1080 with a window that repaints all the time (the glass-to-glass benchmark's marker client). For
// each rate a new session is measured and its row printed: the first picture, the longest freeze, NACKs
// sent, packets restored from the repair stream, key-frame requests and pictures a second. Asserted,
// generously enough for a loaded two-core machine: lost packets are asked for and come again (awaited
// past the measured window, where a starved machine's stream is thin), the stream is never judged
// unreadable nor otherwise ended, and pictures keep coming. bench/app_render/loss_table.sh gives the
// figures of the app's session screen.
// Run under with-netns, with-xvfb and with-pulse; arguments: the zelk-host, zelk_cli_viewer and
// bench_e2e_marker binaries.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startViewer } = require('./viewer_lib');
const {
  SOURCE_DIR, until, start, localApi, directHost, stepLogger, watchdog, reportFailure, cleanUp,
} = require(path.join(process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../../..'), 'tests/e2e/lib'));

const [HOST_BIN, VIEWER_BIN, MARKER_BIN] = process.argv.slice(2);
const DIRECT_PORT = 21118;
const API_PORT = 21119;
const API_TOKEN = 'lossyLinkTokenA1b2C3d4E5f6G7h8I9';
const PASSWORD = 'kayipli-hat-1';
const LOSSES = [1, 3, 5];
const MEASURE_S = 8;

const setLoss = (percent) => execFileSync(path.join(SOURCE_DIR, 'scripts/testenv/with-loss'), [String(percent)]);

async function main() {
  assert.ok(HOST_BIN && VIEWER_BIN && MARKER_BIN, 'usage: lossy_link.test.js <zelk-host> <zelk_cli_viewer> <marker>');
  assert.ok(process.env.DISPLAY, 'needs with-xvfb');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-lossy-link-'));
  const { configDir, env: hostEnv, start: startHost } = directHost(tmp, {
    directPort: DIRECT_PORT, apiPort: API_PORT, apiToken: API_TOKEN, computerName: 'LOSSY-PC',
  });
  const viewerEnv = { LOCALAPPDATA: path.join(tmp, 'local'), ZELK_TEST_MODE: '1' };
  const hostApi = localApi(API_PORT, API_TOKEN);
  let host, viewer;
  const step = stepLogger();
  const rows = [];
  try {
    step('moving content and the host');
    const marker = start(MARKER_BIN, [], { needed: true, name: 'the marker client' });
    await until('the marker client\'s first picture', () => /^ready /m.test(marker.out));
    execFileSync(HOST_BIN, ['--set-password', PASSWORD], { env: hostEnv });
    host = startHost(HOST_BIN);
    await hostApi.ready(host);

    for (const loss of LOSSES) {
      // The loss starts once the session is up: what is measured is the repair of the stream, and the
      // setup's own retries (DTLS and SCTP back off to seconds per lost flight) could take it past the
      // viewer's connect limit on a starved machine, which is another matter than this test's.
      step(`${loss} % of UDP packets dropped once connected`);
      setLoss(0);
      viewer = startViewer(VIEWER_BIN, ['--direct', `127.0.0.1:${DIRECT_PORT}`, '--password', PASSWORD], viewerEnv);
      await viewer.waitFor('connected', (e) => e.ev === 'state' && e.state === 'SessionState.connected', 60000);
      setLoss(loss);
      const first = await viewer.waitFor('the first 1920x1080 picture', (e) => e.ev === 'frame' && e.w === 1920 && e.h === 1080, 60000);
      const from = viewer.mark();
      viewer.send({ cmd: 'measure', seconds: MEASURE_S });
      const m = await viewer.waitFor('the measure', (e) => e.ev === 'measure', MEASURE_S * 1000 + 60000, from);
      // A starved machine sends a thin stream (a few pictures a second), where a window may see one lost
      // packet or none: the repair is awaited, the viewer's session figures asked for until they show it.
      let repair = m;
      await until('a lost packet asked for and sent again', async () => {
        if (repair.nacks > 0 && repair.retransmitted > 0) return true;
        const at = viewer.mark();
        viewer.send({ cmd: 'stats' });
        repair = await viewer.waitFor('the viewer\'s figures', (e) => e.ev === 'stats', 20000, at);
        return repair.nacks > 0 && repair.retransmitted > 0;
      }, 120000, 500);
      const ended = viewer.events.find((e) => e.ev === 'state' && e.state !== 'SessionState.connected' &&
        e.state !== 'SessionState.connecting' && e.state !== 'SessionState.authenticating');
      const row = {
        loss, first_picture_ms: first.since_start_ms, longest_freeze_ms: m.longest_freeze_ms, nacks: repair.nacks,
        retransmitted: repair.retransmitted, key_frame_requests: repair.key_frame_requests,
        end: ended ? `${ended.state} ${ended.error}` : 'none', pictures_per_s: Number(m.shown_per_s.toFixed(1)),
        codec: m.codec,
      };
      rows.push(row);
      console.log(`loss row: ${JSON.stringify(row)}`);
      viewer.send({ cmd: 'close' });
      await viewer.waitFor('the viewer\'s report', (e) => e.ev === 'closed', 60000);
      await until('the viewer\'s end', () => viewer.child.exited);
      await until('the host without a session', async () => (await hostApi.status()).session === null);

      assert.equal(row.end, 'none', 'an honest stream on a lossy link is never ended');
      assert.ok(row.nacks > 0 && row.retransmitted > 0, `lost packets are asked for and come again: ${JSON.stringify(row)}`);
      assert.ok(m.shown_per_s >= 1, `pictures keep coming: ${JSON.stringify(row)}`);
    }
    console.table(rows);
    assert.equal(host.exited, undefined, 'zelk-host ended during the test');
    step('done');
  } catch (e) {
    let log = '';
    try { log = fs.readFileSync(path.join(configDir, 'host.log'), 'utf8').slice(-4000); } catch (x) { /* no log */ }
    reportFailure(e, { host, extra: { 'viewer output': viewer && viewer.child.out.slice(-4000), 'host.log': log,
      rows: JSON.stringify(rows) } });
  } finally {
    await cleanUp(null, tmp);
  }
}

const stopWatchdog = watchdog();
main().finally(stopWatchdog);
