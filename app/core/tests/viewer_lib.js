'use strict';
// The command-line viewer over app/core as the end-to-end tests drive it: commands in, events out.
const assert = require('node:assert/strict');
const path = require('node:path');

const { SOURCE_DIR, until, start } = require(path.join(process.env.ZELK_SOURCE_DIR || path.resolve(__dirname, '../../..'),
  'tests/e2e/lib'));

// Starts the viewer with the given arguments. Returns its process, its events in arrival order, a send
// for commands, and waits for the first event after a given index that matches.
function startViewer(bin, args, env = {}) {
  const child = start(bin, args, { env: { ...process.env, ...env }, stdin: 'pipe' });
  const events = [];
  let pending = '';
  child.stdout.on('data', (d) => {
    pending += d;
    for (let i; (i = pending.indexOf('\n')) >= 0; pending = pending.slice(i + 1)) {
      try { events.push(JSON.parse(pending.slice(0, i))); } catch (e) { /* not an event line */ }
    }
  });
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

module.exports = { SOURCE_DIR, startViewer, expectNothingLeft };
