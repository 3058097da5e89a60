// The control console in a real browser (Debian's Chromium, headless, with a fake microphone)
// against the real bridge, the ProPresenter simulator and the notes sink: one whole service.
//
// Environment: BRIDGE_EXE, PRO_SIMULATOR, NOTES_SINK (the built programs), CHROMIUM (default
// /usr/bin/chromium), ARTIFACT_DIR (where the screenshot is kept; default the system's temp dir).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const artifacts = process.env.ARTIFACT_DIR || tmpdir();

function missing() {
  if (!existsSync(chromiumPath)) return `Chromium is not installed at ${chromiumPath}`;
  if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
    return 'playwright-core is not installed (run npm ci in tests/browser)';
  }
  for (const v of ['BRIDGE_EXE', 'PRO_SIMULATOR', 'NOTES_SINK']) {
    if (!process.env[v] || !existsSync(process.env[v])) return `${v} does not name a built program`;
  }
  return '';
}

// Skipped where the browser or the packages are missing, unless CI says they must be there.
const skip = missing();
if (skip && process.env.BROWSER_TEST_REQUIRED) throw new Error(`browser test failed: ${skip}`);
if (skip) console.log(`browser test skipped: ${skip}`);

// Everything a child prints, line by line, with waits on what it will print.
class Lines {
  constructor(name, stream) {
    this.name = name;
    this.lines = [];
    this.waiters = [];
    let rest = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      rest += chunk;
      let nl;
      while ((nl = rest.indexOf('\n')) >= 0) {
        this.lines.push(rest.slice(0, nl));
        rest = rest.slice(nl + 1);
      }
      this.wake();
    });
    stream.on('end', () => {
      if (rest) this.lines.push(rest);
      rest = '';
      this.ended = true;
      this.wake();
    });
  }

  wake() {
    this.waiters = this.waiters.filter((w) => !w());
  }

  // Resolves with the first line (from `from` on) that matches; fails after `ms`.
  waitFor(match, ms = 20000, from = 0) {
    const test = typeof match === 'string' ? (l) => l.includes(match) : (l) => match.test(l);
    return new Promise((ok, fail) => {
      const timer = setTimeout(() => {
        fail(new Error(`${this.name}: no line matching ${match} within ${ms} ms; got:\n${this.lines.join('\n')}`));
      }, ms);
      const check = () => {
        const i = this.lines.findIndex((l, k) => k >= from && test(l));
        if (i >= 0) {
          clearTimeout(timer);
          ok({ line: this.lines[i], at: i });
          return true;
        }
        if (this.ended) {
          clearTimeout(timer);
          fail(new Error(`${this.name} ended without a line matching ${match}:\n${this.lines.join('\n')}`));
          return true;
        }
        return false;
      };
      if (!check()) this.waiters.push(check);
    });
  }

  // Resolves true as soon as pred(lines) holds, false after `ms`.
  until(pred, ms) {
    return new Promise((ok) => {
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        ok(false);
      }, ms);
      const check = () => {
        if (!pred(this.lines) && !this.ended) return false;
        clearTimeout(timer);
        ok(pred(this.lines));
        return true;
      };
      if (!check()) this.waiters.push(check);
    });
  }
}

function start(name, exe, args, env = {}) {
  const child = spawn(exe, args, { env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  const out = new Lines(name, child.stdout);
  const err = new Lines(name + ' (stderr)', child.stderr);
  const exited = new Promise((ok) => child.on('exit', (code, signal) => ok({ code, signal })));
  return { child, out, err, exited };
}

async function ended(proc, ms, what) {
  let timer;
  const late = new Promise((ok) => {
    timer = setTimeout(() => ok(null), ms);
  });
  const r = await Promise.race([proc.exited, late]);
  clearTimeout(timer);
  assert.ok(r, `${what} did not end within ${ms} ms`);
  return r;
}

function sinkAudioBytes(lines) {
  let total = 0;
  for (const l of lines) {
    const m = /^audio: \d+ chunks, (\d+) bytes/.exec(l);
    if (m) total += Number(m[1]);
  }
  return total;
}

test('a service driven from the console in Chromium', { skip: skip || false, timeout: 180000 }, async (t) => {
  const { chromium } = await import('playwright-core');
  const procs = [];
  let browser = null;
  t.after(async () => {
    if (browser) await browser.close().catch(() => {});
    for (const p of procs) if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGKILL');
  });

  const sinkToken = 'sink-' + randomBytes(8).toString('hex');
  const sink = start('notes-sink', process.env.NOTES_SINK, ['--port', '0', '--token', sinkToken]);
  procs.push(sink);
  const sim = start('pro-simulator', process.env.PRO_SIMULATOR, [
    '--port', '0', '--file', join(here, 'sermon.json'), '--presentation', 'PRES-SERMON',
  ]);
  procs.push(sim);
  const controlToken = randomBytes(32).toString('hex');
  const bridge = start('bridge', process.env.BRIDGE_EXE, ['--pro=', '--control', '127.0.0.1:0'], {
    TARNWICK_CONTROL_TOKEN: controlToken,
    BRIDGE_TOKEN: '',
  });
  procs.push(bridge);

  const sinkURL = (await sink.out.waitFor(/^notes-sink listening on ws:\/\//)).line.split(' ').pop();
  const proURL = /listening on (http:\/\/127\.0\.0\.1:\d+),/.exec((await sim.out.waitFor('listening on http://')).line)[1];
  const announced = JSON.parse((await bridge.out.waitFor('{"control":')).line);
  assert.match(announced.control, /^http:\/\/127\.0\.0\.1:\d+$/);

  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: [
      '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
  const page = await browser.newPage({ viewport: { width: 1440, height: 1000 } });
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  const consoleURL = pathToFileURL(join(root, 'web', 'console.html')).href +
    '#addr=' + encodeURIComponent(announced.control) + '&token=' + controlToken;
  await page.goto(consoleURL);
  const text = (sel) => page.locator(sel);
  // Waits until the element's text holds `want` (or is exactly `want` when `exact`).
  const expectText = async (sel, want, { exact = false, timeout = 15000 } = {}) => {
    await page.waitForFunction(
      ([s, w, x]) => {
        const el = document.querySelector(s);
        return el && (x ? el.textContent.trim() === w : el.textContent.includes(w));
      },
      [sel, want, exact],
      { timeout },
    ).catch(async () => {
      assert.fail(`${sel} shows ${JSON.stringify(await text(sel).textContent())}, not ${JSON.stringify(want)}`);
    });
  };
  const expectPill = (sel, want) => expectText(sel, want, { exact: true });

  await expectText('#link', 'Connected to the bridge at ' + announced.control);
  // Once read, the token is in neither the address bar nor the history.
  assert.equal(page.url(), pathToFileURL(join(root, 'web', 'console.html')).href);
  const cdp = await page.context().newCDPSession(page);
  const { entries } = await cdp.send('Page.getNavigationHistory');
  const visited = entries.map((e) => e.url);
  assert.ok(visited.length > 0 && visited.every((u) => !u.includes(controlToken)), visited.join('\n'));
  await expectPill('#st-running', 'Stopped');
  await expectPill('#st-pro', 'no address');

  // Refusals of the settings land next to the field they concern.
  const refusals = [
    { fill: { pro_url: 'ftp://x' }, field: 'pro_url', message: 'ProPresenter address: "ftp://x" must start with http:// or https://' },
    { fill: { server_url: 'ftp://x' }, field: 'server_url', message: 'server address: "ftp://x" must start with ws:// or wss:// or http:// or https://' },
    { fill: { church: 'Grace Church' }, field: 'church', message: 'church code may only contain lowercase letters, numbers and dashes' },
  ];
  for (const r of refusals) {
    const values = { pro_url: '', server_url: '', church: '', ...r.fill };
    for (const [k, v] of Object.entries(values)) await page.fill('#' + k, v);
    await page.click('#save');
    await expectText(`#${r.field}-error`, r.message);
    assert.equal(await page.getAttribute('#' + r.field, 'aria-invalid'), 'true', r.field);
    assert.equal(await page.evaluate(() => document.activeElement.id), r.field);
    for (const other of ['pro_url', 'server_url', 'church']) {
      if (other !== r.field) assert.equal(await text(`#${other}-error`).textContent(), '', `${other} for ${r.field}`);
    }
  }

  // The settings, typed as a person would, and saved from the keyboard.
  await page.fill('#pro_url', proURL + '/');
  await page.fill('#server_url', sinkURL);
  await page.fill('#church', 'grace');
  await page.fill('#token', sinkToken);
  await page.press('#token', 'Enter');
  await expectText('#save-done', 'Saved');
  assert.equal(await page.inputValue('#token'), '', 'the token field is emptied after saving');
  assert.equal(await page.inputValue('#pro_url'), proURL, 'the address as the bridge stored it');
  await expectText('#token-state', 'A bridge token is held');
  const raw = await (await fetch(announced.control + '/v1/status', {
    headers: { Authorization: 'Bearer ' + controlToken },
  })).text();
  assert.ok(!raw.includes(sinkToken) && JSON.parse(raw).settings.has_token, raw);
  assert.ok(!(await page.content()).includes(sinkToken), 'the page does not show the bridge token');
  await expectPill('#st-pro', 'connected');

  // The sermon: library, presentation, the preview, and the end marker.
  await page.waitForFunction(() => document.querySelectorAll('#library option').length > 1);
  await page.selectOption('#library', { label: 'Sermons' });
  await page.selectOption('#presentation', { label: 'Test Sermon' });
  await page.waitForSelector('#preview tbody tr');
  const rows = await page.$$eval('#preview tbody tr', (trs) =>
    trs.map((tr) => [...tr.cells].slice(1).map((td) => td.textContent)));
  assert.deepEqual(rows, [
    ['0', 'Opening', 'Welcome <friends> & guests', '@verse: Psalm 23', 'yes', 'yes'],
    ['1', 'Opening', '', '', 'yes', 'no (blank)'],
    ['2', 'Message', 'Point one', '@expand: Shepherds know their sheep.', 'yes', 'yes'],
    ['3', 'Message', 'Offering', '', 'no', 'yes'],
    ['4', 'Message', 'Amen', '', 'yes', 'yes'],
    ['5', 'Message', 'Announcements', '', 'yes', 'yes'],
  ]);
  // Every control has a name a screen reader or a keyboard user can go by.
  const unnamed = await page.$$eval('input, select, button', (els) => els
    .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim())
    .map((e) => e.id || e.outerHTML));
  assert.deepEqual(unnamed, []);
  await page.check('input[aria-label="End after slide #4"]');
  await page.click('#use-sermon');
  await expectText('#use-done', 'Saved');
  await expectText('#chosen', 'Test Sermon, ends after slide #4');

  // Start: both connections come up and the slide on screen goes out.
  await page.click('#start');
  await expectPill('#st-running', 'Running');
  await sink.out.waitFor(/^bridge connected: \/api\/v1\/bridge\/grace\b.*\(with a token\)$/);
  await expectPill('#st-server', 'connected');
  await sink.out.waitFor('slide #0 "Welcome <friends> & guests" (Test Sermon)');
  await expectText('#st-slide', '#0 Welcome <friends> & guests');
  await expectPill('#st-listeners', '0');

  // The fake microphone, streamed for a few seconds.
  await page.click('#mic-toggle');
  await expectText('#mic-toggle', 'Stop microphone');
  await page.waitForFunction(() => window.bridgeMicrophone && window.bridgeMicrophone.bytes >= 96000, null, { timeout: 30000 });
  await expectPill('#st-audio', 'flowing');
  const level = await page.evaluate(() => parseFloat(document.getElementById('mic-level').style.width));
  assert.ok(level > 0, `the level meter moves (${level}%)`);
  // The meter of what the bridge sends follows the tone, at least five times a second.
  await page.waitForFunction(() => !window.bridgeMeter.stale && window.bridgeMeter.peak > -60, null, { timeout: 10000 });
  const counted = await page.evaluate(() => ({ updates: window.bridgeMeter.updates, at: performance.now() }));
  await page.waitForFunction((n) => window.bridgeMeter.updates >= n + 25, counted.updates, { timeout: 15000 });
  const rated = await page.evaluate(() => ({ updates: window.bridgeMeter.updates, at: performance.now() }));
  const perSecond = ((rated.updates - counted.updates) * 1000) / (rated.at - counted.at);
  t.diagnostic(`meter updates per second: ${perSecond.toFixed(1)}`);
  assert.ok(perSecond >= 5, `the meter updates ${perSecond.toFixed(1)} times a second`);
  const shown = await page.evaluate(() => ({ band: document.getElementById('level-meter').dataset.band, text: document.getElementById('level-text').textContent }));
  assert.ok(['green', 'yellow', 'red'].includes(shown.band), JSON.stringify(shown));
  assert.match(shown.text, /^peak -?\d+ dBFS · -?\d+ RMS$/);
  assert.equal(await page.isHidden('#audio-banner'), true, 'no banner while the tone flows');

  sim.child.stdin.write('next\n'); // the blank slide: not sent
  await sim.out.waitFor('showing #1 ');
  sim.child.stdin.write('next\n');
  await sim.out.waitFor('showing #2 ');
  await sink.out.waitFor('slide #2 "Point one" (Test Sermon)');
  await expectText('#st-slide', '#2 Point one');
  await expectPill('#st-sent', '2');
  mkdirSync(artifacts, { recursive: true });
  const shot = join(artifacts, 'console.png');
  await page.screenshot({ path: shot, fullPage: true });
  t.diagnostic(`screenshot: ${shot}`);

  await page.click('#mic-toggle');
  await expectText('#mic-toggle', 'Send microphone');
  const mic = await page.evaluate(() => {
    const m = window.bridgeMicrophone;
    return { bytes: m.bytes, first: m.first, last: m.last, dropped: m.dropped, rate: m.ctx.sampleRate };
  });
  t.diagnostic(`microphone: ${JSON.stringify(mic)}`);
  assert.equal(mic.bytes % 3200, 0, 'whole 3200-byte messages');
  // Chunks leave at the audio clock's pace: 32000 bytes a second of wall time, give or take.
  const seconds = (mic.last - mic.first) / 1000 + 0.1;
  const rate = mic.bytes / seconds;
  assert.ok(rate > 32000 * 0.65 && rate < 32000 * 1.35, `${mic.bytes} bytes in ${seconds.toFixed(2)} s`);
  // Everything the page sent reaches the notes server (the queue drops only past 2 s of backlog).
  const all = await sink.out.until((lines) => sinkAudioBytes(lines) >= mic.bytes, 15000);
  const got = sinkAudioBytes(sink.out.lines);
  assert.ok(all || Math.abs(got - mic.bytes) <= mic.bytes * 0.05, `the sink got ${got} of ${mic.bytes} audio bytes`);
  assert.ok(got <= mic.bytes, `the sink got ${got} audio bytes, more than the ${mic.bytes} sent`);

  // Without audio the meter greys out, and the run has stalled: the banner says so.
  await page.waitForFunction(() => window.bridgeMeter.stale, null, { timeout: 5000 });
  assert.ok(await page.$eval('#level-meter', (el) => el.classList.contains('stale')));
  await expectText('#audio-banner', 'Audio: Stalled \u2014 check that the input device is still plugged in and that ffmpeg or the app is still sending');
  // A source that sends only zeros, as a refused permission does: the banner names it with the
  // advice of the log. Then a clip lights the clip light, which stays lit until clicked.
  const audioURL = announced.control.replace(/^http/, 'ws') + '/v1/audio?token=' + controlToken;
  await page.evaluate(async (url) => {
    const ws = new WebSocket(url);
    await new Promise((ok, fail) => {
      ws.onopen = ok;
      ws.onerror = fail;
    });
    window.testSocket = ws;
    window.testSilence = setInterval(() => ws.send(new ArrayBuffer(3200)), 100);
  }, audioURL);
  await expectText('#audio-banner', 'Audio: No signal \u2014 check the microphone permission (README), the mute switch and the input device');
  assert.equal(await page.getAttribute('#audio-banner', 'data-state'), 'no_signal');
  await bridge.err.waitFor('audio: no signal for 2s (every sample is zero): check the microphone permission (README), the mute switch and the input device');
  assert.equal(await page.getAttribute('#clip-light', 'aria-pressed'), 'false');
  await page.evaluate(() => {
    clearInterval(window.testSilence);
    const full = new Int16Array(1600).fill(32767);
    for (let i = 0; i < 3; i++) window.testSocket.send(full.buffer);
  });
  await page.waitForFunction(() => window.bridgeMeter.clip, null, { timeout: 10000 });
  assert.equal(await page.getAttribute('#clip-light', 'aria-pressed'), 'true');
  await page.waitForFunction(() => window.bridgeMeter.stale, null, { timeout: 5000 });
  assert.equal(await page.getAttribute('#clip-light', 'aria-pressed'), 'true', 'lit until clicked');
  await page.click('#clip-light');
  assert.equal(await page.getAttribute('#clip-light', 'aria-pressed'), 'false');
  await page.evaluate(() => window.testSocket.close());

  // To the end marker and past it.
  sim.child.stdin.write('next\n'); // skips the disabled slide
  await sim.out.waitFor('showing #4 ');
  await sink.out.waitFor('slide #4 "Amen" (Test Sermon)');
  sim.child.stdin.write('next\n');
  await sim.out.waitFor('showing #5 ');
  const end = await sink.out.waitFor(/^service ended at \d{4}-\d\d-\d\dT[\d:.]+Z$/);
  await expectPill('#st-ended', 'ended');
  await expectPill('#st-sent', '3');
  await expectText('#st-slide', '#4 Amen');

  await page.click('#stop');
  await expectPill('#st-running', 'Stopped');
  // Stopping a connected run ends the service once more, then closes the connection.
  await sink.out.waitFor(/^service ended at /, 15000, end.at + 1);
  await sink.out.waitFor(/^bridge (closed|dropped)/, 15000, end.at);

  const slides = sink.out.lines.filter((l) => l.startsWith('slide #')).map((l) => l.split(' ')[1]);
  assert.deepEqual(slides, ['#0', '#2', '#4'], 'the sermon slides, once each, none past the end marker');
  const extras = sink.out.lines.filter((l) => l.startsWith('    @'));
  assert.deepEqual(extras, ['    @verse: "Psalm 23"', '    @expand: "Shepherds know their sheep."']);
  assert.deepEqual(pageErrors, []);

  // The app goes away: the bridge stops on the end of its standard input.
  bridge.child.stdin.end();
  const exit = await ended(bridge, 15000, 'the bridge');
  assert.deepEqual(exit, { code: 0, signal: null });
  await bridge.err.waitFor('the app closed; stopping');
  // Each end of the run logged its summary: the end of the service, then the stop.
  const summaries = bridge.err.lines.filter((l) => / summary: 3 slides sent; the service ended at \d\d:\d\d:\d\d \(moved past the end marker\)$/.test(l));
  assert.equal(summaries.length, 2, bridge.err.lines.join('\n'));
  const log = bridge.err.lines.join('\n');
  assert.ok(!log.includes(controlToken), 'the control token is never logged');
  assert.ok(!log.includes(sinkToken), 'the bridge token is never logged');
  assert.deepEqual(bridge.out.lines, [JSON.stringify(announced)]);

  sim.child.stdin.end('quit\n');
  sink.child.kill('SIGINT');
  await ended(sim, 10000, 'the simulator');
  await ended(sink, 10000, 'the notes sink');
});
