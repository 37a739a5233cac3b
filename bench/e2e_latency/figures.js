'use strict';
// The latency benchmark's arithmetic, apart from the processes it drives.

function percentile(values, p) {
  if (!values.length) return NaN;
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.floor((v.length * p) / 100))];
}
const median = (values) => percentile(values, 50);
const mean = (values) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : NaN);

// The marker client's "mark <seq> <epoch ms>" lines, in order.
function parseMarks(text) {
  const marks = [];
  for (const m of text.matchAll(/^mark (\d+) ([\d.]+)$/gm)) marks.push({ seq: Number(m[1]), t: Number(m[2]) });
  return marks;
}

// Pairs each marker change made in [from, to] (epoch ms) with the first presented frame that showed its
// number after it was made. `recs` are the page's records in presentation order, with page-clock times
// that `origin` turns into epoch ms. A number recurs only after the marker's whole range, so the first
// record after the change is the change's own frame.
function matchMarkers(marks, recs, origin, from, to) {
  const out = { latency: [], presentation: [], toReceive: [], receiveToShown: [], missed: 0 };
  let next = 0;  // records before this one were shown before the current change
  for (const mark of marks) {
    if (mark.t < from || mark.t > to) continue;
    while (next < recs.length && recs[next].expected + origin < mark.t) next++;
    let k = next;
    while (k < recs.length && recs[k].seq !== mark.seq) k++;
    if (k === recs.length) {
      out.missed++;
      continue;
    }
    const r = recs[k];
    out.latency.push(r.expected + origin - mark.t);
    out.presentation.push(r.presentation + origin - mark.t);
    if (Number.isFinite(r.receive)) {
      out.toReceive.push(r.receive + origin - mark.t);
      out.receiveToShown.push(r.expected - r.receive);
    }
  }
  return out;
}

const delta = (a, b, key) => (b && a ? (b[key] || 0) - (a[key] || 0) : 0);
const ratio = (num, den) => (den > 0 ? num / den : NaN);

// Per-frame means of the receiver's stages over a window, from two getStats snapshots.
function receiverStages(a, b) {
  const va = a.video, vb = b.video;
  return {
    jitterBufferMs: 1000 * ratio(delta(va, vb, 'jitterBufferDelay'), delta(va, vb, 'jitterBufferEmittedCount')),
    decodeMs: 1000 * ratio(delta(va, vb, 'totalDecodeTime'), delta(va, vb, 'framesDecoded')),
    processingMs: 1000 * ratio(delta(va, vb, 'totalProcessingDelay'), delta(va, vb, 'framesDecoded')),
    assemblyMs: 1000 * ratio(delta(va, vb, 'totalAssemblyTime'), delta(va, vb, 'framesAssembledFromMultiplePackets')),
    rttMs: b.pair && Number.isFinite(b.pair.currentRoundTripTime) ? 1000 * b.pair.currentRoundTripTime : NaN,
  };
}

// Frame, byte and packet rates over a window, from two getStats snapshots taken `at` epoch ms.
function streamRates(a, b) {
  const secs = (b.at - a.at) / 1000;
  const kbps = (x, y) => (delta(x, y, 'bytesReceived') + delta(x, y, 'headerBytesReceived')) * 8 / secs / 1000;
  return {
    framesReceivedPerSec: delta(a.video, b.video, 'framesReceived') / secs,
    framesDecodedPerSec: delta(a.video, b.video, 'framesDecoded') / secs,
    framesDropped: delta(a.video, b.video, 'framesDropped'),
    keyFrames: delta(a.video, b.video, 'keyFramesDecoded'),
    videoKbps: kbps(a.video, b.video),
    audioKbps: kbps(a.audio, b.audio),
    audioPacketsPerSec: delta(a.audio, b.audio, 'packetsReceived') / secs,
    transportBytesPerSec: delta(a.transport, b.transport, 'bytesReceived') / secs,
    transportKbps: delta(a.transport, b.transport, 'bytesReceived') * 8 / secs / 1000,
    transportSentKbps: delta(a.transport, b.transport, 'bytesSent') * 8 / secs / 1000,
  };
}

module.exports = { percentile, median, mean, parseMarks, matchMarkers, receiverStages, streamRates };
