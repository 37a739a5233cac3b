'use strict';
// See run.sh. One host, one marker client, one viewer; after the stream has settled, one window measured.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const SOURCE_DIR = path.resolve(__dirname, '../..');
process.env.ZELK_SOURCE_DIR = process.env.ZELK_SOURCE_DIR || SOURCE_DIR;
const { until, start, localApi, cleanUp, sleep } = require(path.join(SOURCE_DIR, 'tests/e2e/lib'));
const { startViewer } = require(path.join(SOURCE_DIR, 'app/core/tests/viewer_lib'));

function arg(name, dflt) {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : dflt;
}

const DIRECT_PORT = 21118;
const API_PORT = 21149;
const API_TOKEN = 'benchAppReceiveToken0123456789ab';
const PASSWORD = 'bench-parola-1';

function cpuOf(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime in clock ticks of 10 ms
}

async function main() {
  const seconds = Number(arg('seconds', '20'));
  const quality = arg('quality', 'balanced');
  const codec = arg('codec', 'auto');  // the host's setting: "h264" forces x264, "auto" takes AV1 when it can
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-bench-app-'));
  const configDir = path.join(tmp, 'config');
  fs.mkdirSync(configDir, { mode: 0o700 });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    server_url: '', direct_enabled: true, direct_port: DIRECT_PORT, api_port: API_PORT, api_token: API_TOKEN,
    config_version: 2, fps: 60, codec,
  }));
  const hostEnv = { ...process.env, ZELK_CONFIG_DIR: configDir, COMPUTERNAME: 'BENCH-PC' };
  try {
    const marker = start(arg('marker'), []);
    await until('the marker client', () => /ready/.test(marker.out));
    require('node:child_process').execFileSync(arg('host'), ['--set-password', PASSWORD], { env: hostEnv });
    const host = start(arg('host'), [], { env: hostEnv });
    await localApi(API_PORT, API_TOKEN).ready(host);
    const viewer = startViewer(arg('viewer'), ['--direct', `127.0.0.1:${DIRECT_PORT}`, '--password', PASSWORD],
      { LOCALAPPDATA: path.join(tmp, 'local'), ZELK_TEST_MODE: '1' });
    await viewer.waitFor('connected', (e) => e.ev === 'state' && e.state === 'SessionState.connected', 30000);
    viewer.send({ cmd: 'quality', q: quality });
    await viewer.waitFor('frames', (e) => e.ev === 'frame' && e.w > 0, 20000);
    await sleep(4500);  // the first key frames and the quality restart are over
    const from = viewer.mark();
    const hostCpu0 = cpuOf(host.pid);
    viewer.send({ cmd: 'measure', seconds });
    const m = await viewer.waitFor('the figures', (e) => e.ev === 'measure', (seconds + 10) * 1000, from);
    const hostCpu = (cpuOf(host.pid) - hostCpu0) / m.seconds;
    console.log(`app_receive ${m.width}x${m.height} ${quality}, ${m.codec} via ${m.decoder}, ${m.seconds.toFixed(1)} s window`);
    console.log(`  frames received/s ${m.received_per_s.toFixed(1)}, decoded/s ${m.decoded_per_s.toFixed(1)}, shown/s ${m.shown_per_s.toFixed(1)}`);
    console.log(`  decode ms per frame p50 ${m.decode_ms_p50.toFixed(2)}, p95 ${m.decode_ms_p95.toFixed(2)}`);
    console.log(`  app CPU s/s ${m.cpu_s_per_s.toFixed(2)} (host CPU s/s ${hostCpu.toFixed(2)})`);
    viewer.send({ cmd: 'close' });
    await viewer.waitFor('the close', (e) => e.ev === 'closed', 20000);
  } finally {
    await cleanUp(null, tmp);
  }
}

main().catch((e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exitCode = 1;
});
