'use strict';
// Ctrl+Alt+Del from the browser viewer in direct mode. A user-mode host that is not root answers
// sas_result false and nothing reaches the display; the host started as the per-session agent of the
// service (under a notification supervisor, in a session named by a file) passes the request to the
// service, which presses the chord on the session's display, where an X client that grabs it sees it.
// The service holds its ports with the kernel's guard, in the test's own cgroup and bpffs, so the
// session's media reach the agent's socket at the direct port through the guard's lookup; where the
// kernel refuses the guard the run counts as skipped.
// Run under with-netns, with-xvfb and with-port-guard; arguments: zelk-host, sas_grabber.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const {
  until, start, release, localApi, launchChromium, stepLogger, watchdog, reportFailure, cleanUp,
} = require('./lib');

const [HOST_BIN, GRABBER] = process.argv.slice(2);
const FIXTURES = path.resolve(__dirname, '../fixtures/service');
const HOST_ADDR = '198.51.100.1';  // the namespace's veth end, see with-netns
const DIRECT_PORT = 21118;
const API_PORT = 21119;
const API_TOKEN = 'e2eSasTokenA1b2C3d4E5f6G7h8I9j0K';
const NOBODY = 65534;
const SKIP = 77;
const UNPROTECTED = 'portlar diğer yerel kullanıcılardan korunmuyor';

function config(dir) {
  fs.mkdirSync(dir, { mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
    server_url: '', direct_enabled: true, direct_port: DIRECT_PORT, api_port: API_PORT, api_token: API_TOKEN,
    config_version: 2,
  }));
}

// The errno name another user's bind of a datagram socket to the direct port ends with ('' when it is
// bound). Run in the test's cgroup, where the guard's bind programs are.
function userBindsDirectPort() {
  const script = 'import errno, socket, sys\n'
    + 's = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n'
    + 'try:\n    s.bind((sys.argv[1], int(sys.argv[2])))\n'
    + 'except OSError as e:\n    print(errno.errorcode[e.errno])\n';
  // Debian's own python3: another in root's PATH may sit where the user cannot reach it.
  return execFileSync('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups',
    '/usr/bin/python3', '-c', script, HOST_ADDR, String(DIRECT_PORT)], { encoding: 'utf8' }).trim();
}

// Logs in with the temporary password, presses the page's Ctrl+Alt+Del button and gives sas_result's ok.
async function pressSas(browser, pageLog, token) {
  const status = await localApi(API_PORT, token).status();
  const page = await (await browser.newContext({ locale: 'en-US' })).newPage();
  page.on('console', (m) => pageLog.push(`${m.type()}: ${m.text()}`));
  await page.goto(`http://${HOST_ADDR}:${DIRECT_PORT}/`);
  await page.evaluate(() => {
    window.sasResults = [];
    const seen = window.onControl;
    window.onControl = (text) => {
      try {
        const m = JSON.parse(text);
        if (m.t === 'sas_result') window.sasResults.push(m.ok);
      } catch (e) { /* the page's own handler deals with it */ }
      seen(text);
    };
  });
  await page.fill('#pw', status.temp_password);
  await page.click('#connect');
  await until('the session screen', () => page.evaluate(() => !document.getElementById('session').hidden));
  await page.click('#sas');
  const ok = await until('sas_result', () => page.evaluate(() => window.sasResults[0]).then((v) =>
    v === undefined ? null : { v }));
  await page.context().close();
  return ok.v;
}

async function main() {
  assert.ok(HOST_BIN && GRABBER, 'usage: sas.test.js <zelk-host> <sas_grabber>');
  assert.ok(process.env.DISPLAY, 'needs with-xvfb');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-e2e-sas-'));
  fs.chmodSync(tmp, 0o755);
  const state = path.join(tmp, 'systemctl');
  fs.mkdirSync(state, { mode: 0o777 });
  fs.chmodSync(state, 0o777);
  const common = {
    ...process.env, COMPUTERNAME: 'E2E-SAS', NO_COLOR: '1', ZELK_TEST_ROOT: path.join(tmp, 'root'),
    ZELK_TEST_SYSTEMCTL: path.join(FIXTURES, 'fake-systemctl'), ZELK_FAKE_SYSTEMCTL_STATE: state,
  };
  let host, service, browser, skipped;
  const pageLog = [];
  const step = stepLogger();
  try {
    step('an X client that grabs the chord');
    const grabber = start(GRABBER, [], { needed: true });
    await until('the grab', () => /ready/.test(grabber.out) || grabber.exited);
    assert.match(grabber.out, /ready/);
    browser = await launchChromium();

    step('user-mode host, not root, no service: refused');
    const userConfig = path.join(tmp, 'user');
    config(userConfig);
    const runtime = path.join(tmp, 'run-user');
    fs.mkdirSync(runtime, { mode: 0o700 });
    for (const p of [userConfig, path.join(userConfig, 'config.json'), runtime]) fs.chownSync(p, NOBODY, NOBODY);
    host = start('setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', HOST_BIN], {
      env: { ...common, ZELK_CONFIG_DIR: userConfig, XDG_RUNTIME_DIR: runtime, HOME: runtime },
      needed: true, name: 'the user-mode zelk-host',
    });
    await localApi(API_PORT, API_TOKEN).ready(host);
    assert.equal(await pressSas(browser, pageLog, API_TOKEN), false);
    await new Promise((r) => setTimeout(r, 700));
    assert.doesNotMatch(grabber.out, /chord/);
    release(host);
    process.kill(-host.pid, 'SIGTERM');
    await until('the user-mode host to end', () => host.exited);

    step('the service and its per-session agent: the chord reaches the display');
    const serviceConfig = path.join(tmp, 'service');
    config(serviceConfig);
    // A user at the console, whose home gets the agent's panel file with the agent's own token.
    const home = path.join(tmp, 'home');
    fs.mkdirSync(home);
    const sessionFile = path.join(tmp, 'session');
    fs.writeFileSync(sessionFile, `id=e2e\nuid=${NOBODY}\nhome=${home}\ndisplay=${process.env.DISPLAY}\n`);
    const notes = path.join(tmp, 'notes');
    service = start('python3', [path.join(FIXTURES, 'notify_supervisor.py'), notes, '--', HOST_BIN, '--service'], {
      env: { ...common, ZELK_CONFIG_DIR: serviceConfig, ZELK_TEST_SESSION_FILE: sessionFile },
      needed: true, name: 'the service',
    });
    const panel = path.join(home, '.local/share/ZelkRemote/panel.json');
    await until('the agent\'s panel file', () => fs.existsSync(panel) || service.exited);
    const token = JSON.parse(fs.readFileSync(panel, 'utf8')).api_token;
    assert.notEqual(token, API_TOKEN);
    await localApi(API_PORT, token).ready(service);
    // Passed on by the supervisor, another process, which may still be writing it.
    await until('the service\'s READY=1', () => /READY=1/.test(fs.readFileSync(notes, 'utf8')));
    // The guard is in force from before READY=1; its refusal is logged before the service says it started.
    const serviceLog = () => {
      try { return fs.readFileSync(path.join(serviceConfig, 'service.log'), 'utf8'); } catch (e) { return ''; }
    };
    await until('the service to start', () => /hizmet başladı/.test(serviceLog()));
    const refused = serviceLog().split('\n').find((line) => line.includes(UNPROTECTED));
    if (refused) {
      skipped = [process.env.ZELK_TEST_PORT_GUARD_WHY, `the kernel refuses the guard here: ${refused}`]
        .filter(Boolean).join('; ');
    } else {
      assert.equal(userBindsDirectPort(), 'EPERM', 'the guard is not in force on the direct port');
    }
    assert.equal(await pressSas(browser, pageLog, token), true);
    await until('the chord at the grabbing client', () => /chord/.test(grabber.out));
    // The service logs the chord after pressing it, so the line may trail what the client saw.
    await until('the service to log the chord', () => /Ctrl\+Alt\+Del gönderildi/.test(serviceLog()));
    // The agent logs the hand-over after it, so that line too may trail the chord.
    await until('the agent to log the hand-over',
      () => /Ctrl\+Alt\+Del hizmete iletildi/.test(fs.readFileSync(path.join(serviceConfig, 'host.log'), 'utf8')));

    step('stop');
    release(service);
    process.kill(service.pid, 'SIGTERM');
    await until('the service to end', () => service.exited);
    assert.equal(service.exited.trim(), 'exit 0');
    assert.match(fs.readFileSync(notes, 'utf8'), /STOPPING=1/);
    step('done');
    if (skipped) {
      console.log(`skipped: ${skipped}`);
      process.exitCode = SKIP;
    }
  } catch (e) {
    reportFailure(e, { host: service || host, pageLog });
    process.exitCode = 1;
  } finally {
    await cleanUp(browser, tmp);
  }
}

const stopWatchdog = watchdog();
main().finally(stopWatchdog);
