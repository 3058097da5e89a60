// The bridge's control console: a plain page that drives `bridge --control` over its loopback
// HTTP API. scripts/console opens it with the address and the control token in the fragment
// (#addr=http://127.0.0.1:PORT&token=...), which the browser never sends anywhere.
// Everything that comes from the bridge is shown with textContent, never parsed as HTML.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  const fragment = new URLSearchParams(location.hash.slice(1));
  const token = fragment.get('token') || '';
  const addr = loopbackAddress(fragment.get('addr') || '');
  // Read once: the token leaves the address bar and this page's entry in the history.
  if (location.hash) history.replaceState(null, '', location.href.split('#')[0]);

  // The control interface only ever listens on loopback; refusing anything else keeps a crafted
  // link from sending the settings (the bridge token among them) to another machine.
  function loopbackAddress(raw) {
    let u;
    try {
      u = new URL(raw);
    } catch {
      return '';
    }
    const host = u.hostname;
    const loopback = /^127(\.\d{1,3}){3}$/.test(host) || host === '[::1]';
    if (u.protocol !== 'http:' || !loopback) return '';
    return u.origin;
  }

  class ApiError extends Error {
    constructor(status, message) {
      super(message);
      this.status = status;
    }
  }

  async function api(method, path, body) {
    const init = { method, cache: 'no-store', headers: { Authorization: 'Bearer ' + token } };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    try {
      res = await fetch(addr + path, init);
    } catch {
      throw new ApiError(0, 'the bridge is not answering');
    }
    const text = await res.text();
    let data = null;
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
    if (!res.ok) {
      const message = data && typeof data.error === 'string' ? data.error : 'HTTP ' + res.status;
      throw new ApiError(res.status, message);
    }
    return data;
  }

  function setText(id, text) {
    $(id).textContent = text;
  }

  function setPill(id, text, kind) {
    const el = $(id);
    el.textContent = text;
    el.className = 'pill ' + kind;
  }

  // ---- status ----

  let status = null; // the last status the bridge sent
  let libraries = []; // the last library list
  let formLoaded = false;

  function showStatus(s) {
    status = s;
    setPill('st-running', s.running ? 'Running' : 'Stopped', s.running ? 'on' : 'off');
    showConn('st-pro', 'st-pro-error', s.propresenter, 'no address');
    showConn('st-server', 'st-server-error', s.server, 'no address');
    const slide = s.slide;
    setText('st-slide', slide ? '#' + slide.index + ' ' + slide.text + '\n(' + slide.presentation + ')' : 'none yet');
    setText('st-sent', String(s.slides_sent));
    setPill('st-audio', s.audio_flowing ? 'flowing' : 'not flowing', s.audio_flowing ? 'on' : 'off');
    setPill('st-ended', s.ended ? 'ended' : 'not ended', s.ended ? 'warn' : 'off');
    $('start').disabled = s.running;
    $('stop').disabled = !s.running;
    const st = s.settings;
    setText('token-state', st.has_token ? 'A bridge token is held (type a new one to replace it)' : 'No token held');
    showChosen();
    if (!formLoaded) {
      formLoaded = true;
      $('pro_url').value = st.pro_url;
      $('server_url').value = st.server_url;
      $('church').value = st.church;
    }
  }

  function showConn(pillId, errorId, conn, none) {
    if (!conn.url) {
      setPill(pillId, none, 'off');
    } else if (conn.connected) {
      setPill(pillId, 'connected', 'on');
    } else {
      setPill(pillId, 'not connected', conn.error ? 'bad' : 'off');
    }
    setText(errorId, conn.error || '');
  }

  function showChosen() {
    const sel = status && status.settings.selection;
    if (!sel || !sel.presentation_uuid) {
      setText('chosen', 'no sermon chosen (every live slide is sent)');
      return;
    }
    let name = sel.presentation_uuid;
    for (const lib of libraries) {
      for (const p of lib.presentations) if (p.uuid === sel.presentation_uuid) name = p.name;
    }
    const end = sel.end_index >= 0 ? ', ends after slide #' + sel.end_index : ', no end marker';
    setText('chosen', name + end);
  }

  function showListeners(data) {
    if (data && typeof data === 'object' && typeof data.listeners === 'number') {
      setText('st-listeners', String(data.listeners));
    } else {
      setText('st-listeners', JSON.stringify(data));
    }
    $('st-listeners').className = 'num';
  }

  // One request of each kind at a time, a second apart: a slow probe never piles requests up.
  async function pollStatus() {
    try {
      showStatus(await api('GET', '/v1/status'));
      setText('link', 'Connected to the bridge at ' + addr);
      $('link').className = 'muted';
    } catch (e) {
      setText('link', e.status === 401 ? 'The bridge refused the control token; start the console again'
        : e.status ? 'The bridge answered: ' + e.message : 'The bridge is not answering at ' + addr);
      $('link').className = 'error';
    }
    setTimeout(pollStatus, 1000);
  }

  async function pollListeners() {
    try {
      showListeners(await api('GET', '/v1/listeners'));
    } catch (e) {
      setText('st-listeners', e.message);
      $('st-listeners').className = 'muted';
    }
    setTimeout(pollListeners, 1000);
  }

  // ---- the level of the audio the bridge sends ----

  // Polled, not streamed: the control server answers one request with one response, and ten
  // small requests a second on loopback cost next to nothing. Each answer holds the last second
  // of levels, so no peak or clip between two polls is lost.
  const METER_FLOOR = -60;
  const METER_EVERY_MS = 100; // while a run is active
  const METER_IDLE_MS = 500;
  const STALE_MS = 1000; // no new level for this long greys the meter out
  const HOLD_MS = 2000; // how long the peak hold stays before it follows the level down
  const FALL_DB_PER_S = 24; // the bar falls back this fast, so that it can be read
  const BANNER = { no_signal: 'No signal', silent: 'Silent', stalled: 'Stalled' };
  // Read by the browser test.
  const meter = (window.bridgeMeter = { updates: 0, seq: 0, peak: null, shown: null, hold: null, band: '', stale: true, clip: false });
  let lastLevelAt = 0;
  let shownAt = 0;
  let holdAt = 0;
  let lastRms = []; // the last second's RMS levels, for the figure shown

  function meterPercent(db) {
    return Math.max(0, Math.min(100, ((db - METER_FLOOR) / -METER_FLOOR) * 100));
  }

  function bandOf(db) {
    return db < -20 ? 'green' : db <= -9 ? 'yellow' : 'red';
  }

  // The RMS of several RMS levels in dBFS.
  function powerMean(dbs) {
    const mean = dbs.reduce((sum, db) => sum + Math.pow(10, db / 10), 0) / dbs.length;
    return Math.round(10 * Math.log10(mean));
  }

  function showLevel(level, now) {
    meter.updates++;
    meter.peak = level.peak;
    const fallen = meter.shown === null ? METER_FLOOR : meter.shown - (FALL_DB_PER_S * (now - shownAt)) / 1000;
    meter.shown = Math.max(level.peak, fallen);
    shownAt = now;
    meter.band = bandOf(meter.shown);
    $('level-mask').style.width = (100 - meterPercent(meter.shown)).toFixed(1) + '%';
    const el = $('level-meter');
    el.setAttribute('aria-valuenow', String(Math.round(Math.max(METER_FLOOR, meter.shown))));
    el.dataset.band = meter.band;
    if (meter.hold === null || level.peak >= meter.hold || now - holdAt > HOLD_MS) {
      meter.hold = level.peak;
      holdAt = now;
      $('level-hold').style.left = 'calc(' + meterPercent(level.peak).toFixed(1) + '% - 3px)';
    }
    lastRms = lastRms.concat(level.rms).slice(-10);
    setText('level-text', 'peak ' + meter.hold + ' dBFS · ' + powerMean(lastRms) + ' RMS');
    if (level.clip) setClip(true);
  }

  function setClip(lit) {
    meter.clip = lit;
    $('clip-light').setAttribute('aria-pressed', lit ? 'true' : 'false');
  }

  function showStale(now) {
    const stale = now - lastLevelAt > STALE_MS;
    if (stale === meter.stale) return;
    meter.stale = stale;
    $('level-meter').classList.toggle('stale', stale);
    if (stale) {
      meter.hold = meter.shown = null;
      lastRms = [];
      setText('level-text', 'no audio');
    }
  }

  function showBanner(state, advice) {
    const banner = $('audio-banner');
    const name = BANNER[state];
    banner.hidden = !name;
    banner.dataset.state = name ? state : '';
    banner.textContent = name ? 'Audio: ' + name + ' \u2014 ' + advice : '';
  }

  async function pollLevels() {
    let wait = METER_IDLE_MS;
    try {
      const l = await api('GET', '/v1/audio/levels');
      const now = performance.now();
      const newest = l.levels.length ? l.levels[l.levels.length - 1].seq : 0;
      if (newest < meter.seq) meter.seq = 0; // a new run counts from 1 again
      for (const level of l.levels) {
        if (level.seq <= meter.seq) continue;
        meter.seq = level.seq;
        lastLevelAt = now;
        showLevel(level, now);
      }
      showStale(now);
      showBanner(l.state, l.advice);
      if (l.state !== null) wait = METER_EVERY_MS;
    } catch {
      showStale(performance.now());
    }
    setTimeout(pollLevels, wait);
  }

  // ---- start and stop ----

  async function run(path) {
    setText('run-error', '');
    $('start').disabled = $('stop').disabled = true;
    try {
      showStatus(await api('POST', path));
    } catch (e) {
      setText('run-error', e.message);
      if (status) showStatus(status);
    }
  }

  // ---- settings ----

  const fields = ['pro_url', 'server_url', 'church'];

  // Which field a refusal of PUT /v1/settings concerns, by the bridge's own wording.
  function fieldOf(message) {
    if (message.startsWith('ProPresenter address: ')) return 'pro_url';
    if (message.startsWith('server address: ')) return 'server_url';
    if (message.startsWith('church code ')) return 'church';
    return '';
  }

  function clearSettingsErrors() {
    for (const f of fields) {
      setText(f + '-error', '');
      $(f).removeAttribute('aria-invalid');
    }
    setText('settings-error', '');
    setText('save-done', '');
  }

  // A PUT replaces every setting, so each one carries the selection it means to keep.
  function currentSelection() {
    const sel = status && status.settings.selection;
    return sel ? { presentation_uuid: sel.presentation_uuid, end_index: sel.end_index } : { presentation_uuid: '', end_index: -1 };
  }

  async function saveSettings(ev) {
    ev.preventDefault();
    clearSettingsErrors();
    const body = {
      pro_url: $('pro_url').value,
      server_url: $('server_url').value,
      church: $('church').value,
      selection: currentSelection(),
    };
    const tok = $('token').value;
    if (tok) body.token = tok;
    try {
      const s = await api('PUT', '/v1/settings', body);
      $('token').value = '';
      formLoaded = false;
      showStatus(s);
      setText('save-done', 'Saved');
      loadLibraries();
    } catch (e) {
      const f = fieldOf(e.message);
      if (f) {
        setText(f + '-error', e.message);
        $(f).setAttribute('aria-invalid', 'true');
        $(f).focus();
      } else {
        setText('settings-error', e.message);
      }
    }
  }

  // ---- choosing the sermon ----

  let preview = null; // the presentation shown in the preview

  function option(value, text) {
    const o = document.createElement('option');
    o.value = value;
    o.textContent = text;
    return o;
  }

  async function loadLibraries() {
    setText('sermon-error', '');
    try {
      libraries = await api('GET', '/v1/propresenter/libraries');
    } catch (e) {
      setText('sermon-error', e.message);
      return;
    }
    const libSel = $('library');
    const keep = libSel.value;
    libSel.replaceChildren(option('', 'Choose a library'));
    for (const lib of libraries) libSel.append(option(lib.uuid, lib.name));
    // Open the library of the chosen sermon, or the one open before.
    const chosen = currentSelection().presentation_uuid;
    const holder = libraries.find((l) => l.presentations.some((p) => p.uuid === chosen));
    libSel.value = holder ? holder.uuid : libraries.some((l) => l.uuid === keep) ? keep : '';
    fillPresentations(holder ? chosen : '');
    showChosen();
  }

  function fillPresentations(pick) {
    const lib = libraries.find((l) => l.uuid === $('library').value);
    const sel = $('presentation');
    sel.replaceChildren(option('', lib ? 'Choose a presentation' : '—'));
    if (lib) for (const p of lib.presentations) sel.append(option(p.uuid, p.name));
    sel.value = pick;
    if (pick) loadPreview(pick);
    else $('preview-box').hidden = true;
  }

  async function loadPreview(uuid) {
    setText('sermon-error', '');
    setText('use-done', '');
    let p;
    try {
      p = await api('GET', '/v1/propresenter/presentation/' + encodeURIComponent(uuid));
    } catch (e) {
      setText('sermon-error', e.message);
      $('preview-box').hidden = true;
      return;
    }
    if ($('presentation').value !== uuid) return; // another one was picked meanwhile
    preview = p;
    setText('preview-name', p.name);
    const sel = currentSelection();
    const end = sel.presentation_uuid === p.uuid ? sel.end_index : -1;
    const rows = p.slides.map((s) => slideRow(s, s.index === end));
    $('preview').tBodies[0].replaceChildren(...rows);
    $('end-none').checked = end < 0 || !p.slides.some((s) => s.index === end);
    $('preview-box').hidden = false;
  }

  function cell(text, cls) {
    const td = document.createElement('td');
    td.textContent = text;
    if (cls) td.className = cls;
    return td;
  }

  function slideRow(s, isEnd) {
    const tr = document.createElement('tr');
    if (!s.sent) tr.className = 'skipped';
    if (isEnd) tr.classList.add('end');
    const pick = document.createElement('td');
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'end';
    radio.value = String(s.index);
    radio.checked = isEnd;
    radio.setAttribute('aria-label', 'End after slide #' + s.index);
    pick.append(radio);
    const tags = document.createElement('td');
    for (const [k, v] of Object.entries(s.extras || {})) {
      const line = document.createElement('div');
      const name = document.createElement('span');
      name.className = 'tag';
      name.textContent = '@' + k + ': ';
      line.append(name, document.createTextNode(v));
      tags.append(line);
    }
    tr.append(pick, cell(String(s.index)), cell(s.group), cell(s.text, 'text'), tags,
      cell(s.enabled ? 'yes' : 'no'), cell(s.sent ? 'yes' : 'no (blank)'));
    return tr;
  }

  function markEndRow() {
    for (const tr of $('preview').tBodies[0].rows) {
      tr.classList.toggle('end', tr.querySelector('input').checked);
    }
  }

  async function useSermon() {
    if (!preview) return;
    setText('sermon-error', '');
    setText('use-done', '');
    const picked = document.querySelector('input[name="end"]:checked');
    const endIndex = picked ? Number(picked.value) : -1;
    try {
      // Settings as the bridge holds them now, not half-typed ones from the form.
      const now = await api('GET', '/v1/status');
      const st = now.settings;
      const s = await api('PUT', '/v1/settings', {
        pro_url: st.pro_url,
        server_url: st.server_url,
        church: st.church,
        selection: { presentation_uuid: preview.uuid, end_index: endIndex },
      });
      showStatus(s);
      setText('use-done', 'Saved');
    } catch (e) {
      setText('sermon-error', e.message);
    }
  }

  // ---- microphone ----

  const CHUNK_BYTES = 3200; // 100 ms of s16le mono 16 kHz
  const MAX_BUFFERED = 20 * CHUNK_BYTES; // beyond 2 s behind, chunks are dropped, as the bridge does
  let mic = null; // { stream, ctx, node, ws, ... } while the microphone is on
  let micStarting = false;

  async function listDevices() {
    let devices = [];
    try {
      devices = await navigator.mediaDevices.enumerateDevices();
    } catch {
      return;
    }
    const sel = $('mic-device');
    const keep = sel.value;
    sel.replaceChildren(option('', 'Default microphone'));
    let n = 0;
    for (const d of devices) {
      if (d.kind !== 'audioinput' || d.deviceId === 'default' || !d.deviceId) continue;
      n++;
      sel.append(option(d.deviceId, d.label || 'Microphone ' + n));
    }
    sel.value = [...sel.options].some((o) => o.value === keep) ? keep : '';
  }

  function audioSocketURL() {
    return addr.replace(/^http/, 'ws') + '/v1/audio?token=' + encodeURIComponent(token);
  }

  function openSocket(m) {
    const ws = new WebSocket(audioSocketURL());
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      m.connected = true;
      showMic();
    };
    ws.onclose = () => {
      m.connected = false;
      if (mic !== m) return;
      showMic();
      m.retry = setTimeout(() => {
        if (mic === m) m.ws = openSocket(m);
      }, 1000);
    };
    return ws;
  }

  // A context at 16 kHz lets the browser resample; where it cannot take a microphone at another
  // rate, the worklet resamples from the device's rate.
  function makeGraph(stream) {
    try {
      const ctx = new AudioContext({ sampleRate: 16000 });
      try {
        return { ctx, source: ctx.createMediaStreamSource(stream) };
      } catch (e) {
        ctx.close();
      }
    } catch {
      // no 16 kHz context here
    }
    const ctx = new AudioContext();
    return { ctx, source: ctx.createMediaStreamSource(stream) };
  }

  async function startMic() {
    setText('mic-error', '');
    micStarting = true;
    $('mic-toggle').disabled = true;
    const deviceId = $('mic-device').value;
    const audio = { channelCount: 1, echoCancellation: false, noiseSuppression: false, autoGainControl: false };
    if (deviceId) audio.deviceId = { exact: deviceId };
    let stream = null;
    let graph = null;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio });
      await listDevices();
      const track = stream.getAudioTracks()[0];
      const used = track && track.getSettings().deviceId;
      if (used && [...$('mic-device').options].some((o) => o.value === used)) $('mic-device').value = used;
      graph = makeGraph(stream);
      // A data: address, because a file:// page can load a worklet neither from a file nor from
      // a blob: address (both count as cross-origin to its opaque origin).
      await graph.ctx.audioWorklet.addModule('data:text/javascript;charset=utf-8,' + encodeURIComponent(window.bridgeAudioWorkletSource));
      const node = new AudioWorkletNode(graph.ctx, 'pcm16-capture', {
        numberOfInputs: 1,
        numberOfOutputs: 1,
        channelCount: 1,
        channelCountMode: 'explicit',
        channelInterpretation: 'speakers',
        processorOptions: { targetRate: 16000, chunkBytes: CHUNK_BYTES },
      });
      const m = { stream, ctx: graph.ctx, node, bytes: 0, dropped: 0, first: 0, last: 0, connected: false, retry: 0 };
      node.port.onmessage = (ev) => onChunk(m, ev.data);
      graph.source.connect(node);
      // The node writes nothing to its output; connecting it keeps the graph pulling it.
      node.connect(graph.ctx.destination);
      await graph.ctx.resume();
      m.ws = openSocket(m);
      mic = m;
      window.bridgeMicrophone = m; // read by the browser test
    } catch (e) {
      if (graph) graph.ctx.close();
      if (stream) for (const t of stream.getTracks()) t.stop();
      setText('mic-error', 'Microphone: ' + (e && e.message ? e.message : String(e)));
    } finally {
      micStarting = false;
      $('mic-toggle').disabled = false;
      showMic();
    }
  }

  function stopMic() {
    const m = mic;
    if (!m) return;
    mic = null;
    clearTimeout(m.retry);
    m.node.port.onmessage = null;
    for (const t of m.stream.getTracks()) t.stop();
    m.ctx.close();
    m.ws.onclose = null;
    m.ws.close();
    $('mic-level').style.width = '0';
    showMic(m);
  }

  function onChunk(m, data) {
    // A gentler scale for quiet voices, and a slow fall so that the meter can be read.
    m.level = Math.max(Math.min(1, Math.sqrt(data.peak)), (m.level || 0) * 0.85);
    const level = m.level;
    $('mic-level').style.width = (level * 100).toFixed(1) + '%';
    $('mic-level').style.background = data.peak > 0.98 ? 'var(--bad)' : '';
    if (m.ws.readyState === WebSocket.OPEN && m.ws.bufferedAmount <= MAX_BUFFERED) {
      m.ws.send(data.pcm);
      m.bytes += data.pcm.byteLength;
      const now = performance.now();
      if (!m.first) m.first = now;
      m.last = now;
    } else {
      m.dropped++;
    }
    if ((m.bytes / CHUNK_BYTES) % 10 === 0) showMic();
  }

  function showMic(ended) {
    const m = mic || ended;
    const btn = $('mic-toggle');
    btn.textContent = mic ? 'Stop microphone' : 'Send microphone';
    btn.setAttribute('aria-pressed', mic ? 'true' : 'false');
    if (!m) {
      setText('mic-state', 'Off');
      return;
    }
    const secs = (m.bytes / (CHUNK_BYTES * 10)).toFixed(1);
    let text = mic ? (m.connected ? 'Sending' : 'Connecting to the bridge…') : 'Off';
    text += ' · ' + secs + ' s sent at ' + m.ctx.sampleRate + ' Hz';
    if (m.dropped) text += ' · ' + m.dropped + ' chunks dropped';
    setText('mic-state', text);
  }

  // ---- wiring ----

  function init() {
    if (!addr || !token) {
      setText('link', 'Open this page with scripts/console, which starts the bridge and passes its address and token, or open the address it printed again.');
      $('link').className = 'error';
      for (const b of document.querySelectorAll('button')) b.disabled = true;
      return;
    }
    $('start').addEventListener('click', () => run('/v1/start'));
    $('stop').addEventListener('click', () => run('/v1/stop'));
    $('settings').addEventListener('submit', saveSettings);
    $('library').addEventListener('change', () => fillPresentations(''));
    $('presentation').addEventListener('change', () => {
      const uuid = $('presentation').value;
      if (uuid) loadPreview(uuid);
      else $('preview-box').hidden = true;
    });
    $('reload-libraries').addEventListener('click', loadLibraries);
    $('preview-box').addEventListener('change', markEndRow);
    $('use-sermon').addEventListener('click', useSermon);
    $('mic-toggle').addEventListener('click', () => {
      if (micStarting) return;
      if (mic) stopMic();
      else startMic();
    });
    $('mic-device').addEventListener('change', () => {
      if (mic) {
        stopMic();
        startMic();
      }
    });
    if (navigator.mediaDevices) {
      navigator.mediaDevices.addEventListener('devicechange', listDevices);
      listDevices();
    } else {
      setText('mic-error', 'This browser offers no microphone access here.');
      $('mic-toggle').disabled = true;
    }
    $('clip-light').addEventListener('click', () => setClip(false));
    pollStatus().then(loadLibraries);
    pollListeners();
    pollLevels();
  }

  init();
})();
