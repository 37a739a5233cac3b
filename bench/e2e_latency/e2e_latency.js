'use strict';
// Glass-to-glass latency of the real host in direct mode, on this machine.
//
// Run (Release build, from the source folder; bench/e2e_latency/README.md says more):
//   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELK_BUILD_BENCH=ON && cmake --build build-rel -j3
//   bench/e2e_latency/run.sh build-rel
//
// One run of this script covers one screen size (the X server's, see run.sh): for every frame rate it
// starts a fresh zelk-host, the marker client (bench_e2e_marker) and Debian's chromium, logs in with the
// temporary password and sends the page's own "quality" message (no width limit, the frame rate, the
// page's default bit rate). The marker client changes a number on the screen at random times and notes
// each change's CLOCK_REALTIME; the page reads the number from every presented frame
// (requestVideoFrameCallback) and notes when that frame is expected on the display. Latency per marker
// = expected display time - X change time, on the same machine and the same real-time clock.
// Two kinds of screen change: "moving" (a window of text moving at 60 Hz beside the marker, so the host
// streams at its full rate) and "typing" (the background still, only the marker changes, as a person
// at a keyboard changes it: each change is a frame of its own after a pause).
// Prints per configuration: p50/p95/max latency to the expected display time and to the presentation
// time, frames per second received, the host's CPU seconds per
// second and peak memory (VmHWM), the receiver's stages from getStats, and with --still the bytes per
// second on the wire while nothing changes (with the sound on and off). With --pipeline it runs
// bench_video_pipeline on the same screen for the host's per-stage costs and prints the breakdown.
//
// Usage (under with-netns, with-xvfb and with-pulse):
//   node e2e_latency.js --host <zelk-host> --marker <bench_e2e_marker> [--pipeline <bench_video_pipeline>]
//        [--fps 30,60] [--modes moving,typing] [--seconds 20] [--bitrate 5000] [--still] [--still-seconds 5] [--still-windows 6] [--json <prefix>]
//        [--chromium-arg <switch>]... [--viewport <w>x<h>]
// --json writes every figure to <prefix>-<width>x<height>.json; --chromium-arg passes a switch to chromium
// (experiments such as --force-fieldtrials=WebRTC-ForcePlayoutDelay/min_ms:0,max_ms:0/).
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { sleep, until, start, killAll, localApi, launchChromium, watchdog } = require('../../tests/e2e/lib');
const { median, percentile, mean, receiverStages, streamRates, parseMarks, matchMarkers } = require('./figures');

const HOST_ADDR = '198.51.100.1';  // the namespace's veth end, see scripts/testenv/with-netns
const DIRECT_PORT = 21118;
const API_PORT = 21119;
const API_TOKEN = 'benchTokenA1b2C3d4E5f6G7h8I9j0Kk';
const SETTLE_MS = 4500;  // past the key frames 1 s and 3 s after the stream (re)opens
const CLK_TCK = 100;     // Linux's USER_HZ for /proc/<pid>/stat
// The marker client's arguments per kind of screen change.
const MARKER_MODES = { moving: [], typing: ['--typing'] };

function parseArgs(argv) {
  const o = { fps: [30, 60], modes: ['moving', 'typing'], seconds: 20, bitrate: 5000, still: false, stillSeconds: 5, stillWindows: 6, chromiumArgs: [] };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i], next = () => argv[++i];
    if (a === '--host') o.host = next();
    else if (a === '--marker') o.marker = next();
    else if (a === '--pipeline') o.pipeline = next();
    else if (a === '--fps') o.fps = next().split(',').filter(Boolean).map(Number);
    else if (a === '--modes') o.modes = next().split(',').filter(Boolean);
    else if (a === '--seconds') o.seconds = Number(next());
    else if (a === '--bitrate') o.bitrate = Number(next());
    else if (a === '--still') o.still = true;
    else if (a === '--still-seconds') o.stillSeconds = Number(next());
    else if (a === '--still-windows') o.stillWindows = Number(next());
    else if (a === '--json') o.json = next();
    else if (a === '--chromium-arg') o.chromiumArgs.push(next());  // experiments, e.g. field trials
    else if (a === '--viewport') o.viewport = next().split('x').map(Number);
    else throw new Error(`unknown argument ${a}`);
  }
  if (!o.host || !o.marker) throw new Error('usage: e2e_latency.js --host <zelk-host> --marker <bench_e2e_marker> ...');
  for (const m of o.modes) if (!MARKER_MODES[m]) throw new Error(`unknown mode ${m} (moving, typing)`);
  return o;
}

// CPU seconds of a process and of the whole machine, for rates over a window.
function processCpu(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / CLK_TCK;  // utime, stime
}
function machineCpu() {
  const f = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
  const idle = f[3] + f[4];
  return { busy: (f.reduce((a, b) => a + b, 0) - idle) / CLK_TCK, at: Date.now() };
}
function peakMiB(pid) {
  const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) / 1024 : NaN;
}

// What the page's getStats says about the received media, reduced to plain numbers.
const statsSnapshot = (page) => page.evaluate(async () => {
  const out = { at: Date.now() };
  (await S.pc.getStats()).forEach((s) => {
    if (s.type === 'inbound-rtp') out[s.kind || s.mediaType] = s;
    else if (s.type === 'transport') out.transport = s;
    else if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') out.pair = s;
  });
  return JSON.parse(JSON.stringify(out));
});

// Installs the frame reader: for every presented frame, the marker's number read from the luma plane of
// a crop of the frame (WebCodecs' VideoFrame of the video element: a copy of a few rows, well under a
// millisecond, where a canvas drawImage converts the whole frame and takes 15 ms or more), kept when it
// differs from the last one together with the frame's timing metadata.
const installReader = (page, layout) => page.evaluate((L) => {
  const v = document.getElementById('video');
  const n = 2 * L.bits, B = L.block;
  const R = window.__latency = { recs: [], frames: 0, skipped: 0, unreadable: 0, last: -1, presented: -1, workMs: 0,
    error: null };
  let chain = Promise.resolve();
  const even = (x) => Math.round(x / 2) * 2;
  const read = async (frame, md, now) => {
    const s = frame.visibleRect.width / L.w;  // the stream is the screen at this scale
    const rect = { x: even(L.x * s), y: even(L.y * s), width: even(n * B * s), height: even(B * s) };
    const buf = new Uint8Array(frame.allocationSize({ rect }));
    const planes = await frame.copyTo(buf, { rect });
    frame.close();
    const y = planes[0];  // I420 and NV12 alike: plane 0 is luma
    const lit = (i) => buf[y.offset + (rect.height >> 1) * y.stride + Math.floor((i + 0.5) * rect.width / n)] > 128;
    let seq = 0;
    for (let i = 0; i < L.bits && seq >= 0; i++) {
      const bit = lit(i);
      seq = bit === lit(i + L.bits) ? -1 : seq * 2 + (bit ? 1 : 0);
    }
    if (seq < 0) {
      R.unreadable++;
    } else if (seq !== R.last) {
      R.last = seq;
      R.recs.push({ seq, callback: now, expected: md.expectedDisplayTime, presentation: md.presentationTime,
        receive: md.receiveTime, processing: md.processingDuration, presented: md.presentedFrames });
    }
  };
  const onFrame = (now, md) => {
    v.requestVideoFrameCallback(onFrame);
    R.frames++;
    // A frame presented while the page was busy gets no callback; its marker is seen a frame late.
    if (R.presented >= 0 && md.presentedFrames > R.presented + 1) R.skipped += md.presentedFrames - R.presented - 1;
    R.presented = md.presentedFrames;
    const t0 = performance.now();
    let frame;
    try {
      frame = new VideoFrame(v);  // the frame this callback is about
    } catch (e) {
      R.error = String(e);
      return;
    }
    // In presentation order, one at a time.
    chain = chain.then(() => read(frame, md, now)).catch((e) => { R.error = String(e); })
      .then(() => { R.workMs += performance.now() - t0; });
  };
  v.requestVideoFrameCallback(onFrame);
}, layout);

// Epoch ms of the page's clock origin: Date.now() is the same CLOCK_REALTIME as the marker client's but
// whole milliseconds; its largest offset to performance.now() over a few ms of samples is the origin to
// the clock's resolution. performance.timeOrigin is printed beside it as a check.
const clockOrigin = (page) => page.evaluate(() => {
  let best = -Infinity;
  const end = performance.now() + 25;
  while (performance.now() < end) {
    const d = Date.now() - performance.now();
    if (d > best) best = d;
  }
  return { origin: best, timeOrigin: performance.timeOrigin };
});

async function openSession(o, screen, fps, tag) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-lat-'));
  const configDir = path.join(tmp, 'config');
  fs.mkdirSync(configDir, { mode: 0o700 });
  fs.writeFileSync(path.join(configDir, 'config.json'), JSON.stringify({
    server_url: '', direct_enabled: true, direct_port: DIRECT_PORT, api_port: API_PORT, api_token: API_TOKEN,
    config_version: 2,
  }));
  const s = { tmp, configDir };
  s.host = start(o.host, [], { env: { ...process.env, ZELK_CONFIG_DIR: configDir, COMPUTERNAME: 'BENCH-PC', NO_COLOR: '1' } });
  try {
    const api = localApi(API_PORT, API_TOKEN);
    const status = await api.ready(s.host);
    s.browser = await launchChromium(o.chromiumArgs);
    // By default the page is as large as the remote screen, as for a viewer on a monitor of that size.
    const [vw, vh] = o.viewport || [screen.w, screen.h];
    const ctx = await s.browser.newContext({ locale: 'en-US', viewport: { width: vw, height: vh } });
    s.page = await ctx.newPage();
    s.pageLog = [];
    s.page.on('pageerror', (e) => s.pageLog.push(`pageerror: ${e}`));
    await s.page.goto(`http://${HOST_ADDR}:${DIRECT_PORT}/`);
    await s.page.fill('#pw', status.temp_password);
    await s.page.click('#connect');
    await until('the session screen', () => s.page.evaluate(() => !document.getElementById('session').hidden), 30000);
    await until('decoded frames', () => s.page.evaluate(() => document.getElementById('video').videoWidth > 0), 20000);
    // The page's presets all ask for 60 fps; its own message with the frame rate under test.
    const sent = await s.page.evaluate((q) => sendCtl({ t: 'quality', max_width: 0, fps: q.fps, bitrate: q.bitrate }),
      { fps, bitrate: o.bitrate });
    if (!sent) throw new Error('the page could not send the quality message: its control channel is not open');
    await until(`the stream at ${fps} fps`, () => new RegExp(`@${fps}fps ${o.bitrate}kbps`).test(s.host.out), 10000);
    await until('the full-size picture', () => s.page.evaluate((w) =>
      document.getElementById('video').videoWidth === w, screen.w), 10000);
    s.encoder = [...s.host.out.matchAll(/@\d+fps \d+kbps \((.+)\)/g)].pop()[1];
    s.hints = await s.page.evaluate(() => {
      const r = S.pc.getReceivers().find((x) => x.track && x.track.kind === 'video');
      return r ? { playoutDelayHint: r.playoutDelayHint, jitterBufferTarget: r.jitterBufferTarget } : null;
    });
    // The video section's RTP header extensions: what the browser offered and what the host kept.
    const extmaps = (sdp) => {
      const video = sdp.split(/\r?\nm=/).find((m) => m.startsWith('video')) || '';
      return [...video.matchAll(/a=extmap:\d+\S* (\S+)/g)].map((m) => m[1].replace(/^.*[/:]/, ''));
    };
    const sdp = await s.page.evaluate(() => ({ local: S.pc.localDescription.sdp, remote: S.pc.remoteDescription.sdp }));
    s.extensions = { offered: extmaps(sdp.local), answered: extmaps(sdp.remote) };
    console.log(`[${tag}] session up, encoder ${s.encoder}, receiver hints ${JSON.stringify(s.hints)}, video header ` +
      `extensions offered ${s.extensions.offered.join(' ')}; answered ${s.extensions.answered.join(' ') || 'none'}`);
  } catch (e) {
    const page = s.page && await s.page.evaluate(() => `status "${document.getElementById('status').textContent}", ` +
      `control channel ${S.ch.control && S.ch.control.readyState}, peer ${S.pc && S.pc.connectionState}`).catch(() => null);
    const host = s.host.exited ? `zelk-host ended: ${s.host.exited}` : 'zelk-host still runs';
    await closeSession(s);
    throw new Error(`${e.message} (${host}; page: ${page})\n--- zelk-host output (end)\n${s.host.out.slice(-3000)}`);
  }
  return s;
}

async function closeSession(s) {
  if (s.browser) await s.browser.close().catch(() => {});
  killAll();
  fs.rmSync(s.tmp, { recursive: true, force: true });
}

// The same figures at both ends of a measuring window.
async function windowSnapshot(s) {
  return { stats: await statsSnapshot(s.page), cpu: processCpu(s.host.pid), machine: machineCpu(), at: Date.now() };
}
function windowRates(a, b) {
  const secs = (b.at - a.at) / 1000;
  return {
    hostCpu: (b.cpu - a.cpu) / secs,
    machineCores: (b.machine.busy - a.machine.busy) / ((b.machine.at - a.machine.at) / 1000),
    ...streamRates(a.stats, b.stats),
  };
}

async function busyConfig(o, screen, fps, mode) {
  const tag = `${screen.w}x${screen.h}@${fps} ${mode}`;
  let s;
  try {
    const marker = start(o.marker, MARKER_MODES[mode]);
    const ready = await until('the marker client', () => /^ready .*$/m.exec(marker.out), 10000);
    const [w, h, x, y, block, bits] = ready[0].split(' ').slice(1).map(Number);
    const layout = { w, h, x, y, block, bits };
    s = await openSession(o, screen, fps, tag);
    await installReader(s.page, layout);
    await sleep(SETTLE_MS);
    const clock = await clockOrigin(s.page);
    const a = await windowSnapshot(s);
    await sleep(o.seconds * 1000);
    const b = await windowSnapshot(s);
    const page = await s.page.evaluate(() => window.__latency);
    const peak = peakMiB(s.host.pid);
    if (page.error) throw new Error(`frame reader: ${page.error}`);
    const marks = parseMarks(marker.out);
    const m = matchMarkers(marks, page.recs, clock.origin, a.at, b.at - 500);
    const rates = windowRates(a, b);
    const r = {
      config: tag, mode, w: screen.w, h: screen.h, fps, bitrate: o.bitrate, encoder: s.encoder, hints: s.hints,
      clock: { origin: clock.origin, timeOriginDiff: clock.timeOrigin - clock.origin },
      markers: m.latency.length, missed: m.missed, unreadable: page.unreadable,
      p50: median(m.latency), p95: percentile(m.latency, 95), max: Math.max(...m.latency),
      mean: mean(m.latency), presentationP50: median(m.presentation), presentationP95: percentile(m.presentation, 95),
      presentationMax: Math.max(...m.presentation),
      toReceiveMean: mean(m.toReceive), toReceiveP50: median(m.toReceive), receiveToShownMean: mean(m.receiveToShown),
      callbacks: page.frames, callbackSkipped: page.skipped, readerMs: page.workMs / page.frames, peakMiB: peak, ...rates,
      stages: receiverStages(a.stats, b.stats),
    };
    return r;
  } finally {
    if (s) await closeSession(s); else killAll();
  }
}

async function stillConfig(o, screen, fps) {
  const tag = `${screen.w}x${screen.h}@${fps} still`;
  let s;
  try {
    const marker = start(o.marker, ['--still']);
    await until('the marker client', () => /^ready /m.test(marker.out), 10000);
    s = await openSession(o, screen, fps, tag);
    await sleep(SETTLE_MS);
    // Consecutive windows: the encoder keeps refining the unchanged picture for a while after it
    // stops changing, so the rate falls over the first tens of seconds.
    const series = async (n) => {
      const out = [];
      let a = await windowSnapshot(s);
      for (let k = 0; k < n; k++) {
        await sleep(o.stillSeconds * 1000);
        const b = await windowSnapshot(s);
        out.push(windowRates(a, b));
        a = b;
      }
      return out;
    };
    const soundOn = await series(o.stillWindows);
    await s.page.evaluate(() => sendCtl({ t: 'audio', on: false }));
    await sleep(1500);  // the sound thread ends within one 20 ms packet; the last RTCP drains
    const soundOff = await series(2);
    return { config: tag, w: screen.w, h: screen.h, fps, still: true, encoder: s.encoder, soundOn, soundOff,
      peakMiB: peakMiB(s.host.pid) };
  } finally {
    if (s) await closeSession(s); else killAll();
  }
}

// bench_video_pipeline's per-stage costs on this screen, with the marker client changing it as in the
// sessions above.
async function pipelineStages(o) {
  const marker = start(o.marker, []);
  try {
    await until('the marker client', () => /^ready /m.test(marker.out), 10000);
    const p = start(o.pipeline, ['--stages-only', '--no-painter', '--kbps', String(o.bitrate)]);
    await until('the pipeline benchmark', () => p.exited, 60000);
    process.stdout.write(p.out);
    const out = {};
    const re = /stages (\d+)x(\d+) fps +(\d+) \(ms p50\/p95\/mean\): capture ([\d.]+)\/([\d.]+)\/([\d.]+) compose ([\d.]+)\/([\d.]+)\/([\d.]+) convert ([\d.]+)\/([\d.]+)\/([\d.]+) encode ([\d.]+)\/([\d.]+)\/([\d.]+)/g;
    for (let m; (m = re.exec(p.out));) {
      const v = m.slice(4).map(Number);
      out[Number(m[3])] = { capture: v[2], compose: v[5], convert: v[8], encode: v[11], encodeP95: v[10] };
    }
    return out;
  } finally {
    killAll();
  }
}

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const f2 = (x) => (Number.isFinite(x) ? x.toFixed(2) : '-');

function printBusy(r, stages) {
  console.log(`${r.config} (${r.encoder}, ${r.bitrate} kbit/s asked): glass-to-glass (expected display time) p50 ` +
    `${f1(r.p50)} ms, p95 ${f1(r.p95)} ms, max ${f1(r.max)} ms; to the presentation time p50 ${f1(r.presentationP50)} ms, ` +
    `p95 ${f1(r.presentationP95)} ms, max ${f1(r.presentationMax)} ms (${r.markers} markers, ${r.missed} not seen, mean ${f1(r.mean)}); ` +
    `received ${f1(r.framesReceivedPerSec)} frames/s (decoded ${f1(r.framesDecodedPerSec)}, dropped ` +
    `${r.framesDropped}); host CPU ${f2(r.hostCpu)} s/s; host peak ${f1(r.peakMiB)} MiB; video ` +
    `${Math.round(r.videoKbps)} kbit/s; machine busy ${f1(r.machineCores)} of ${os.cpus().length} cores`);
  const st = r.stages;
  const period = 1000 / r.framesReceivedPerSec;
  let line = `  stages (mean ms per marker): X change -> last packet in ${f1(r.toReceiveMean)}`;
  if (stages) {
    const host = stages.capture + stages.compose + stages.convert + stages.encode;
    const wait = period / 2;
    line += ` = capture ${f1(stages.capture)} + wait for the frame slot ~${f1(wait)} (half the ${f1(period)} ms ` +
      `frame period) + compose ${f1(stages.compose)} + convert ${f1(stages.convert)} + encode ${f1(stages.encode)} + ` +
      `send/network ~${f1(r.toReceiveMean - host - wait)}`;
  }
  line += `; last packet -> expected on display ${f1(r.receiveToShownMean)} = receive buffer ${f1(st.jitterBufferMs)}` +
    ` + decode ${f1(st.decodeMs)} + render/compositor ~${f1(r.receiveToShownMean - st.jitterBufferMs - st.decodeMs)}` +
    ` (getStats: processing ${f1(st.processingMs)}, assembly ${f1(st.assemblyMs)}, rtt ${f1(st.rttMs)})`;
  console.log(line);
  console.log(`  ${r.unreadable} frames with a half-drawn marker, ${r.callbackSkipped} of ${r.callbacks + r.callbackSkipped} ` +
    `frames without a callback (reader ${f2(r.readerMs)} ms per frame); page clock vs performance.timeOrigin ${f2(r.clock.timeOriginDiff)} ms`);
}

function printStill(r, windowSecs) {
  const list = (ws, key) => ws.map((w) => f1(w[key])).join(' ');
  const t0 = SETTLE_MS / 1000;
  for (const [name, ws, from] of [['sound on', r.soundOn, t0], ['sound off', r.soundOff, null]]) {
    const when = from === null ? 'after the page turned it off' : `from ${f1(from)} s after the stream opened`;
    console.log(`${r.config}, ${name}, kbit/s per ${windowSecs} s window ${when}: transport ${list(ws, 'transportKbps')}; ` +
      `video ${list(ws, 'videoKbps')}; audio ${list(ws, 'audioKbps')}; video frames/s ${list(ws, 'framesReceivedPerSec')}; ` +
      `viewer sent ${list(ws, 'transportSentKbps')}; host CPU s/s ${ws.map((w) => f2(w.hostCpu)).join(' ')}`);
  }
  console.log(`  host peak ${f1(r.peakMiB)} MiB`);
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  if (!process.env.DISPLAY) throw new Error('needs with-xvfb');
  const [sw, sh] = (process.env.ZELK_XVFB_SCREEN || '1920x1080x24').split('x').map(Number);
  const screen = { w: sw, h: sh };
  console.log(`e2e_latency: ${sw}x${sh}, ${os.cpus().length} cores, load ${fs.readFileSync('/proc/loadavg', 'utf8').trim()}`);
  const results = [];
  const stages = o.pipeline ? await pipelineStages(o) : {};
  // A configuration whose session does not come up is tried once more: the figures are what is wanted
  // here, the failure is reported on the way.
  const attempt = async (what, fn) => {
    try {
      return await fn();
    } catch (e) {
      console.log(`${what}: failed once, trying again: ${e.message}`);
      return fn();
    }
  };
  for (const mode of o.modes) {
    for (const fps of o.fps) {
      const r = await attempt(`${sw}x${sh}@${fps} ${mode}`, () => busyConfig(o, screen, fps, mode));
      results.push(r);
      // The pipeline's stages were measured with the moving window.
      printBusy(r, mode === 'moving' ? stages[fps] : null);
    }
  }
  if (o.still) {
    const r = await attempt(`${sw}x${sh} still`, () => stillConfig(o, screen, 30));
    results.push(r);
    printStill(r, o.stillSeconds);
  }
  if (o.json) fs.writeFileSync(`${o.json}-${sw}x${sh}.json`, JSON.stringify({ screen, stages, results }, null, 1));
}

const stopWatchdog = watchdog(15 * 60 * 1000);
main().catch((e) => {
  console.error(`FAILED: ${e.stack || e}`);
  process.exitCode = 1;
}).finally(() => {
  killAll();
  stopWatchdog();
});
