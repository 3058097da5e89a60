// scripts/console with the real bridge: the console's address carries the address and a fresh
// token in its fragment only, the token opens the control interface, and a stop signal to the
// script stops the bridge through the end of its standard input.
//
// Environment: BRIDGE_EXE (the built bridge; the launcher is pointed at its folder).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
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

    child.kill('SIGTERM');
    let timer;
    const late = new Promise((ok) => {
      timer = setTimeout(() => ok(null), 20000);
    });
    const end = await Promise.race([exited, late]);
    clearTimeout(timer);
    assert.deepEqual(end, { code: 0, signal: null }, err.text);
    await err.waitFor(/the app closed; stopping/, 1000);
    assert.equal(out.text.split(frag.get('token')).length - 1, 1, 'the token is printed once');
    assert.ok(!err.text.includes(frag.get('token')), 'the token is not in the log');
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});
