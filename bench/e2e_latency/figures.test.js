'use strict';
// The latency benchmark pairs marker changes with the frames that showed them; a wrong pairing gives
// plausible but false figures, so the pairing rules are checked here.
const assert = require('node:assert/strict');
const { parseMarks, matchMarkers, percentile } = require('./figures');

const marks = parseMarks('ready 1920 1080 32 32 32 12\nmark 0 1000.000\nmark 1 1150.500\nmark 2 1300.000\n' +
  'mark 3 1460.000\nmark 4 1600.250\n');
assert.deepEqual(marks.map((m) => m.seq), [0, 1, 2, 3, 4]);
assert.equal(marks[1].t, 1150.5);

// Page times are relative to an origin of 1000 ms; seq 2 never shows readable.
const origin = 1000;
const rec = (seq, expected) => ({ seq, expected, presentation: expected - 1, receive: expected - 20 });
const recs = [rec(0, 40), rec(1, 210), rec(3, 500), rec(4, 650)];

const cases = [
  { name: 'every change in the window', from: 0, to: 2000, latency: [40, 59.5, 40, 49.75], missed: 1 },
  { name: 'changes outside the window are left out', from: 1100, to: 1500, latency: [59.5, 40], missed: 1 },
];
for (const c of cases) {
  const m = matchMarkers(marks, recs, origin, c.from, c.to);
  assert.deepEqual(m.latency, c.latency, c.name);
  assert.equal(m.missed, c.missed, c.name);
  assert.deepEqual(m.receiveToShown, c.latency.map(() => 20), c.name);
}

// A frame that still shows a number from before the change (the number recurs after the marker's whole
// range) is not the change's frame.
const wrapped = matchMarkers([{ seq: 7, t: 5000 }], [rec(7, 3000), rec(7, 4070)], origin, 0, 9000);
assert.deepEqual(wrapped.latency, [70]);

assert.equal(percentile([5, 1, 4, 2, 3], 50), 3);
assert.equal(percentile([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 95), 10);
console.log('figures: ok');
