'use strict';
// The command-line viewer over app/core as the end-to-end tests drive it: commands in, events out.
const assert = require('node:assert/strict');
const path = require('node:path');

const {
  SOURCE_DIR, until, start, jsonLines, ROOT_SAMPLE, TARGET_SAMPLE, showsKnownDesktop,
} = require(path.join(process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../../..'), 'tests/e2e/lib'));

// Starts the viewer with the given arguments. Returns its process, its events in arrival order, a send
// for commands, and waits for the first event after a given index that matches.
function startViewer(bin, args, env = {}) {
  const child = start(bin, args, { env: { ...process.env, ...env }, stdin: 'pipe' });
  const events = jsonLines(child.stdout);
  const send = (cmd) => child.stdin.write(JSON.stringify(cmd) + '\n');
  const mark = () => events.length;
  const waitFor = (what, match, ms = 20000, from = 0) => until(what, () => {
    const found = events.slice(from).find(match);
    if (found) return found;
    if (child.exited) throw new Error(`the viewer ended (${child.exited}) while waiting for ${what}\n${child.out.slice(-3000)}`);
    return null;
  }, ms);
  const state = () => [...events].reverse().find((e) => e.ev === 'state');
  return { child, events, send, mark, waitFor, state };
}

// The viewer's report after "bye": no socket and no thread beyond those it had before the session,
// except the media stack's process-wide clock thread and GLib's shared pool, which ends idle threads
// by itself later.
function expectNothingLeft(closed) {
  const own = closed.thread_names.filter((n) => n !== 'GstSystemClock' && !n.startsWith('pool-'));
  assert.ok(own.length <= closed.thread_names_before.length, `threads left: ${JSON.stringify(closed)}`);
  assert.ok(closed.sockets <= closed.sockets_before, `sockets left: ${JSON.stringify(closed)}`);
}

// The latest decoded picture shows the known desktop of tests/e2e/lib.js (knownDesktop): the root colour
// far from the target window and the target's white client area, each at its place. The first pictures
// may still be coarse, so the samples are retried.
async function expectKnownPicture(viewer) {
  let sample = null;
  await until('the known colours in the picture', async () => {
    const from = viewer.mark();
    viewer.send({ cmd: 'sample', points: [ROOT_SAMPLE, TARGET_SAMPLE].map((p) => [p.x, p.y]) });
    sample = await viewer.waitFor('a sample', (e) => e.ev === 'sample', 5000, from);
    return showsKnownDesktop(sample.rgb);
  }, 15000).catch((e) => { throw new Error(`${e.message}; last ${JSON.stringify(sample)}`); });
}

module.exports = { SOURCE_DIR, startViewer, expectNothingLeft, expectKnownPicture };
