// scripts/console with the real bridge: the console's address carries the address and a fresh
// token in its fragment only, the token opens the control interface, and a stop signal to the
// script stops the bridge through the end of its standard input. With a browser to open, the page
// that forwards to the console sits in a private folder of the home directory that is not hidden
// (where a snap-packaged browser can read it), gone when the console stops, and the address is
// printed all the same.
//
// Environment: BRIDGE_EXE (the built bridge; the launcher is pointed at its folder).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const exe = process.env.BRIDGE_EXE;
const skip = !exe || !existsSync(exe) ? 'BRIDGE_EXE does not name a built program' : '';
if (skip && process.env.BROWSER_TEST_REQUIRED) throw new Error(`browser test failed: ${skip}`);
if (skip) console.log(`browser test skipped: ${skip}`);

function collect(stream) {
  const c = { text: '', waiters: [] };
  stream.setEncoding('utf8');
  stream.on('data', (d) => {
    c.text += d;
    c.waiters = c.waiters.filter((w) => !w());
  });
  stream.on('end', () => {
    c.ended = true;
    c.waiters = c.waiters.filter((w) => !w());
  });
  c.waitFor = (re, ms) =>
    new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`no ${re} within ${ms} ms in:\n${c.text}`)), ms);
      const check = () => {
        const m = re.exec(c.text);
        if (!m && !c.ended) return false;
        clearTimeout(timer);
        if (m) ok(m);
        else fail(new Error(`ended without ${re}:\n${c.text}`));
        return true;
      };
      if (!check()) c.waiters.push(check);
    });
  return c;
}

// Stops the console with SIGTERM and returns how it exited, or null if it was still running 20 s on.
async function stop(child, exited) {
  child.kill('SIGTERM');
  let timer;
  const late = new Promise((ok) => {
    timer = setTimeout(() => ok(null), 20000);
  });
  const end = await Promise.race([exited, late]);
  clearTimeout(timer);
  return end;
}

test('scripts/console starts the bridge, hands over the token in the fragment and stops it', { skip: skip || false, timeout: 60000 }, async () => {
  const child = spawn(join(root, 'scripts', 'console'), ['--pro='], {
    env: { ...process.env, BRIDGE_BUILD_DIR: dirname(exe), CONSOLE_NO_OPEN: '1' },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  const out = collect(child.stdout);
  const err = collect(child.stderr);
  try {
    const m = await out.waitFor(/^(\S+)\n/, 20000);
    const url = new URL(m[1]);
    assert.equal(url.href.split('#')[0], pathToFileURL(join(root, 'web', 'console.html')).href);
    assert.equal(url.search, '', 'nothing in a query');
    const frag = new URLSearchParams(url.hash.slice(1));
    assert.deepEqual([...frag.keys()], ['addr', 'token']);
    assert.match(frag.get('addr'), /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.match(frag.get('token'), /^[0-9a-f]{64}$/);

    const status = (token) =>
      fetch(frag.get('addr') + '/v1/status', { headers: { Authorization: 'Bearer ' + token } });
    assert.equal((await status(frag.get('token'))).status, 200);
    assert.equal((await status('0'.repeat(64))).status, 401);

    const end = await stop(child, exited);
    assert.deepEqual(end, { code: 0, signal: null }, err.text);
    await err.waitFor(/the app closed; stopping/, 1000);
    assert.equal(out.text.split(frag.get('token')).length - 1, 1, 'the token is printed once');
    assert.ok(!err.text.includes(frag.get('token')), 'the token is not in the log');
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

test('scripts/console opens a private page in the home directory and prints the address too', { skip: skip || false, timeout: 60000 }, async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bridge-launcher-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const home = join(scratch, 'home');
  const bin = join(scratch, 'bin');
  const opened = join(scratch, 'opened');
  for (const d of [home, bin]) mkdirSync(d);
  // A stand-in for the desktop's opener (open on a Mac): it notes what it was asked to open.
  for (const name of ['xdg-open', 'open']) {
    writeFileSync(join(bin, name), `#!/bin/sh\nprintf '%s\\n' "$@" > '${opened}'\n`);
    chmodSync(join(bin, name), 0o755);
  }
  const env = { ...process.env, BRIDGE_BUILD_DIR: dirname(exe), HOME: home, PATH: bin + ':' + process.env.PATH };
  delete env.CONSOLE_NO_OPEN;
  const child = spawn(join(root, 'scripts', 'console'), ['--pro='], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  const out = collect(child.stdout);
  const err = collect(child.stderr);
  try {
    const url = (await out.waitFor(/^(\S+)\n/, 20000))[1];
    const frag = new URLSearchParams(new URL(url).hash.slice(1));
    assert.match(frag.get('addr'), /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.match(frag.get('token'), /^[0-9a-f]{64}$/);
    await err.waitFor(/opening in your browser/, 1000);

    const args = readFileSync(opened, 'utf8').split('\n').filter(Boolean);
    assert.equal(args.length, 1, args.join(' '));
    const page = args[0];
    const folder = dirname(page);
    assert.equal(dirname(folder), home, 'a folder of its own right in the home directory');
    assert.ok(!basename(folder).startsWith('.'), `${folder} is not hidden`);
    assert.equal(statSync(folder).mode & 0o777, 0o700, 'the folder is private');
    assert.equal(statSync(page).mode & 0o777, 0o600, 'the page is private');
    assert.ok(readFileSync(page, 'utf8').includes(`location.replace("${url}")`), 'the page forwards to the console');

    const end = await stop(child, exited);
    assert.deepEqual(end, { code: 0, signal: null }, err.text);
    assert.deepEqual(readdirSync(home), [], 'the folder is removed when the console stops');
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});
