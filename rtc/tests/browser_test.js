// Debian's chromium offers as a viewer would; our host role (rtc_browser_host) answers. For H.264 and
// then AV1 the page must report decoded frames of the streamed size, received sound and the four
// channels open with the host's greeting on each; H.264 is answered with the zero playout delay. A third
// session opens 300 channels besides the four (and a second "control" and "file") once they are open: the
// host must fail the connection once, close its peer, and stay within a few dozen threads and megabytes of
// where it was; a fourth, honest session works as before. Run inside a private network namespace.
// Usage: node browser_test.js <path of rtc_browser_host>
'use strict';
const path = require('path'), fs = require('fs'), os = require('os'), http = require('http'), cp = require('child_process');
const readline = require('readline');
const root = process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../..');
const { chromium } = require(path.join(root, 'tests/node/node_modules/playwright-core'));
const hostBin = process.argv[2];

const PAGE = `<!doctype html><html><body><script>
let pc, chans = {}, got = [];
window.start = async () => {
  pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.addTransceiver('audio', {direction: 'recvonly'});
  for (const n of ['control', 'input', 'clipboard', 'file']) {
    const c = pc.createDataChannel(n); chans[n] = c;
    c.onopen = () => c.send('hi from page on ' + n);
    c.onmessage = e => got.push([n, e.data]);
  }
  pc.ontrack = e => { const el = document.createElement(e.track.kind); el.srcObject = new MediaStream([e.track]);
    el.muted = true; el.autoplay = true; document.body.appendChild(el); };
  pc.onicecandidate = e => { if (e.candidate && e.candidate.candidate) window.toHost(JSON.stringify({type: 'candidate',
    candidate: {candidate: e.candidate.candidate, sdpMid: e.candidate.sdpMid, sdpMLineIndex: e.candidate.sdpMLineIndex}})); };
  const offer = await pc.createOffer(); await pc.setLocalDescription(offer); return offer.sdp;
};
let q = Promise.resolve();
window.fromHost = m => { q = q.then(async () => {
  if (m.type === 'answer') await pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
  else if (m.type === 'candidate') await pc.addIceCandidate(m.candidate).catch(e => got.push(['error', String(e)]));
}); return q; };
window.report = async () => {
  const r = await pc.getStats(), all = []; r.forEach(s => all.push(s));
  const video = all.find(s => s.type === 'inbound-rtp' && s.kind === 'video') || {};
  const audio = all.find(s => s.type === 'inbound-rtp' && s.kind === 'audio') || {};
  const codec = all.find(s => s.id === video.codecId) || {};
  return {state: pc.connectionState, framesDecoded: video.framesDecoded || 0, width: video.frameWidth || 0,
          height: video.frameHeight || 0, codec: codec.mimeType || '', audioPackets: audio.packetsReceived || 0,
          audioSamples: audio.totalSamplesReceived || 0,
          videoExtensions: pc.getTransceivers()[0].receiver.getParameters().headerExtensions.map(h => h.uri),
          jitterBufferMs: video.jitterBufferEmittedCount ? 1000 * video.jitterBufferDelay / video.jitterBufferEmittedCount : null,
          channels: Object.fromEntries(Object.entries(chans).map(([k, c]) => [k, c.readyState])), got};
};
window.flood = n => {
  for (let i = 0; i < n; i++) pc.createDataChannel('extra-' + i);
  for (const n of ['control', 'file']) pc.createDataChannel(n);
};
window.stop = () => pc.close();
</script></body></html>`;

const PLAYOUT_DELAY = 'http://www.webrtc.org/experiments/rtp-hdrext/playout-delay';

function sleep(ms) { return new Promise(r => setTimeout(r, ms)); }

async function session(context, server, codec, port, flood = 0) {
  const host = cp.spawn(hostBin, [codec, '127.0.0.1:' + port], {stdio: ['pipe', 'pipe', 'inherit']});
  const send = m => host.stdin.write(JSON.stringify(m) + '\n');
  const page = await context.newPage();
  page.on('console', m => console.log('[page]', m.text()));
  const fromHost = [];
  let bye;
  const ended = new Promise(r => { bye = r; });
  const exited = new Promise(r => host.on('exit', r));
  // Each wait below ends as soon as what it waits for has come, or the host has ended; the limits are
  // for what never comes, sized for a machine with several busy processes per core.
  const waitUntil = async (done, seconds) => {
    const end = Date.now() + seconds * 1000;
    do {
      if (await done()) return;
      await sleep(100);
    } while (Date.now() < end && host.exitCode === null);
  };
  await page.exposeFunction('toHost', s => send(JSON.parse(s)));
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  readline.createInterface({input: host.stdout}).on('line', async line => {
    const m = JSON.parse(line);
    if (m.type === 'answer' || m.type === 'candidate') {
      await page.evaluate(x => window.fromHost(x), m).catch(() => {});
    } else if (m.type === 'bye') {
      bye();
    } else {
      fromHost.push(m);
      if (m.type === 'log') console.log(`[host ${codec}]`, m.msg);
    }
  });
  const stats = async () => {
    const seen = fromHost.filter(m => m.type === 'stats').length;
    send({type: 'stats'});
    await waitUntil(() => fromHost.filter(m => m.type === 'stats').length > seen, 30);
    return fromHost.filter(m => m.type === 'stats')[seen] || {};
  };
  send({type: 'offer', sdp: await page.evaluate(() => window.start())});
  let r, before, after, floodEnd;
  const want = codec === 'av1' ? 'video/AV1' : 'video/H264';
  await waitUntil(async () => {
    r = await page.evaluate(() => window.report());
    const open = Object.values(r.channels).every(s => s === 'open');
    return r.state === 'failed' ||
        (open && r.framesDecoded >= 20 && r.audioPackets >= 50 && r.audioSamples > 0 && r.got.length >= 8);
  }, 60);
  if (flood) {
    before = await stats();
    await page.evaluate(n => window.flood(n), flood);
    // The host fails the connection on the first extra channel and closes its peer; the page sees its
    // channels close or the connection fail.
    for (let i = 0; i < 300 && !fromHost.some(m => m.type === 'closed'); i++) await sleep(100);
    for (let i = 0; i < 400; i++) {
      floodEnd = await page.evaluate(() => window.report());
      if (floodEnd.state === 'failed' || floodEnd.state === 'closed' ||
          Object.values(floodEnd.channels).every(s => s === 'closed')) break;
      await sleep(100);
    }
    after = await stats();
  }
  await page.evaluate(() => window.stop());
  send({type: 'quit'});
  // The next session takes the same port once this host has closed its peer.
  await Promise.race([ended, exited, sleep(30000)]);
  await page.close();
  console.log(codec, JSON.stringify(r));
  const failures = [];
  if (flood) {
    const refused = fromHost.filter(m => m.type === 'refused');
    console.log(`${codec} with ${flood} extra channels: host threads ${before.threads} -> peak ${after.peak_threads} -> ` +
                `${after.threads} after its peer closed, resident ${Math.round(before.rss_kb / 1024)} -> ` +
                `${Math.round(after.rss_kb / 1024)} MB; page: ${floodEnd.state}, ${JSON.stringify(floodEnd.channels)}; ` +
                `host: ${refused.map(m => m.error).join(', ')}`);
    if (refused.length !== 1) failures.push(`host refusals: ${refused.length}`);
    if (!fromHost.some(m => m.type === 'closed')) failures.push('host did not close its peer');
    if (!(floodEnd.state === 'failed' || floodEnd.state === 'closed' ||
          Object.values(floodEnd.channels).every(s => s === 'closed')))
      failures.push('the page still sees the connection up: ' + JSON.stringify(floodEnd));
    // The streams of one packet arrive before the verdict can stop the next: a few dozen threads at
    // most, never one or two per extra channel as before.
    if (!(after.peak_threads <= before.threads + 80)) failures.push(`host thread peak ${after.peak_threads}`);
    if (!(after.threads <= before.threads)) failures.push(`host threads ${before.threads} -> ${after.threads}`);
    if (!(after.rss_kb <= before.rss_kb + 16 * 1024)) failures.push(`host memory ${before.rss_kb} -> ${after.rss_kb} kB`);
    const opened = fromHost.filter(m => m.type === 'open').map(m => m.label);
    if (opened.length !== 4) failures.push('host saw channels open: ' + opened.slice(0, 10).join(', '));
  }
  if (r.framesDecoded < 20) failures.push('too few decoded frames: ' + r.framesDecoded);
  if (r.width !== 640 || r.height !== 360) failures.push(`decoded size ${r.width}x${r.height}`);
  if (r.codec !== want) failures.push('codec ' + r.codec);
  // The H.264 payloader asks the browser to show frames without a playout delay; the AV1 one cannot.
  const zeroDelay = r.videoExtensions.includes(PLAYOUT_DELAY);
  if (zeroDelay !== (codec === 'h264')) failures.push('playout-delay extension ' + (zeroDelay ? 'answered' : 'missing'));
  if (r.audioPackets < 50 || r.audioSamples <= 0) failures.push('too little sound: ' + r.audioPackets);
  for (const n of ['control', 'input', 'clipboard', 'file']) {
    if (r.channels[n] !== 'open') failures.push(`channel ${n} ${r.channels[n]}`);
    if (!r.got.some(([l, t]) => l === n && t === 'hello from host on ' + n)) failures.push(`no greeting on ${n}`);
    if (!r.got.some(([l, t]) => l === n && t === 'echo:hi from page on ' + n)) failures.push(`no echo on ${n}`);
    if (!fromHost.some(m => m.type === 'open' && m.label === n)) failures.push(`host did not see ${n} open`);
    if (!fromHost.some(m => m.type === 'message' && m.label === n && m.text === 'hi from page on ' + n))
      failures.push(`host did not get the page's message on ${n}`);
  }
  return failures.map(f => `${codec}: ${f}`);
}

(async () => {
  const server = http.createServer((req, res) => { res.writeHead(200, {'content-type': 'text/html'}); res.end(PAGE); });
  await new Promise(r => server.listen(0, '127.0.0.1', r));
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', '--allow-loopback-in-peer-connection'],
  });
  let failures = [];
  try {
    failures = failures.concat(await session(context, server, 'h264', 31801));
    failures = failures.concat(await session(context, server, 'av1', 31801));  // the fixed port is free again
    failures = failures.concat(await session(context, server, 'h264', 31801, 300));
    failures = failures.concat(await session(context, server, 'h264', 31801));  // and an honest one after it
  } finally {
    await context.close();
    server.close();
    fs.rmSync(dir, {recursive: true, force: true});
  }
  if (failures.length) {
    console.error('FAILED\n  ' + failures.join('\n  '));
    process.exit(1);
  }
  console.log('PASSED');
})().catch(e => { console.error(e); process.exit(1); });
