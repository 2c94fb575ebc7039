// Helpers shared by the dashboard and the settings page: formatting, the
// poller, tiles, chips, meters, the hashrate chart, the luck gauge and the
// confetti burst.
//
// Every text that comes from the gateway, the node, a miner or the pool site
// goes into the page through textContent or an attribute value, never as
// markup; esc() exists for the rare place that must build markup text.

const POLL_MS = 5000;
// The status call can wait on three node calls of up to 10 s each.
const FETCH_TIMEOUT_MS = 30000;

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function fmtNum(v) {
  return isNum(v) ? v.toLocaleString() : '-';
}

function esc(text) {
  return String(text).replace(/[&<>"]/g, (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;'})[c]);
}

const HASH_UNITS = ['H/s', 'kH/s', 'MH/s', 'GH/s', 'TH/s', 'PH/s', 'EH/s'];

// Hashes per second as a text with its unit: at most 2 decimals below 10,
// 1 decimal above.
function fmtHashrate(hs) {
  if (!isNum(hs)) return '-';
  let v = hs;
  let unit = 0;
  while (Math.abs(v) >= 1000 && unit < HASH_UNITS.length - 1) {
    v /= 1000;
    unit++;
  }
  const digits = Math.abs(v) < 10 ? 2 : 1;
  return v.toLocaleString(undefined, {maximumFractionDigits: digits}) + ' ' + HASH_UNITS[unit];
}

function fmtDuration(s) {
  if (!isNum(s) || s <= 0) return '-';
  if (s < 90) return Math.round(s) + ' s';
  if (s < 5400) return Math.round(s / 60) + ' min';
  if (s < 172800) return (s / 3600).toFixed(1) + ' h';
  return (s / 86400).toFixed(1) + ' d';
}

function fmtBytes(n) {
  if (!isNum(n) || n < 0) return '-';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit++;
  }
  return (unit === 0 ? String(Math.round(n)) : n.toFixed(1)) + ' ' + units[unit];
}

function fmtCoins(v) {
  return isNum(v) ? v.toFixed(8) + ' QEN' : '-';
}

function fmtClock(unixSeconds) {
  return new Date(unixSeconds * 1000).toLocaleTimeString([], {hour: '2-digit', minute: '2-digit'});
}

// --- DOM ---------------------------------------------------------------

function byId(id) {
  return document.getElementById(id);
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function setText(target, text) {
  const e = typeof target === 'string' ? byId(target) : target;
  if (e) e.textContent = text;
}

function tag(text, cls) {
  return el('span', 'tag' + (cls ? ' ' + cls : ''), text);
}

// A link only for http and https addresses; anything else stays text.
function safeLink(text, href) {
  if (typeof href === 'string' && /^https?:\/\//i.test(href)) {
    const a = el('a', null, text);
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    return a;
  }
  return document.createTextNode(String(text));
}

// Runs one section's step so that its failure only costs that section.
function fenced(name, fn, ...args) {
  try {
    fn(...args);
  } catch (e) {
    console.error('dashboard section ' + name + ' failed:', e);
  }
}

function flash(e) {
  e.classList.remove('flash');
  void e.offsetWidth;  // restarts the animation
  e.classList.add('flash');
  clearTimeout(e._flashTimer);
  e._flashTimer = setTimeout(() => e.classList.remove('flash'), 1200);
}

// --- Tiles, chips, meters ---------------------------------------------

// A tile holds .label, .big and .small; a changed big figure flashes.
function setTile(id, big, small, accent) {
  const t = byId(id);
  if (!t) return;
  const b = t.querySelector('.big');
  const text = String(big);
  for (const a of ['gold', 'teal', 'orange']) b.classList.toggle(a, a === accent);
  if (b.textContent !== text) {
    const hadFigure = b.textContent !== '';
    b.textContent = text;
    if (hadFigure) flash(b);
  }
  setText(t.querySelector('.small'), small === undefined || small === null ? '' : String(small));
}

function chip(label, value, title) {
  const c = el('span', 'chip');
  const b = el('b');
  if (value instanceof Node) b.append(value);
  else b.textContent = value === undefined || value === null ? '-' : String(value);
  c.append(el('span', 'chip-l', label), b);
  if (title) c.title = title;
  return c;
}

// items: chip elements or [label, value, title] triples.
function setChips(id, items) {
  const box = byId(id);
  if (!box) return;
  box.replaceChildren(...items.map((x) => (x instanceof Node ? x : chip(x[0], x[1], x[2]))));
}

function clampFraction(f) {
  return isNum(f) ? Math.min(1, Math.max(0, f)) : 0;
}

function setMeter(id, fraction, text) {
  const m = byId(id);
  if (!m) return;
  if (!m.querySelector('.fill')) {
    const bar = el('div', 'bar');
    bar.append(el('div', 'fill'));
    m.replaceChildren(bar, el('span', 'meter-t'));
  }
  m.querySelector('.fill').style.width = clampFraction(fraction) * 100 + '%';
  setText(m.querySelector('.meter-t'), text);
}

// A table cell with a bar filled to a fraction and a text beside it.
function barCell(fraction, text) {
  const td = el('td', 'num');
  const box = el('div', 'barcell');
  const bar = el('div', 'bar');
  const fill = el('div', 'fill');
  fill.style.width = clampFraction(fraction) * 100 + '%';
  bar.append(fill);
  box.append(el('span', null, text), bar);
  td.append(box);
  return td;
}

// --- Copy buttons -------------------------------------------------------

function copyText(button, text) {
  const done = () => {
    button.textContent = 'Copied';
    setTimeout(() => (button.textContent = 'Copy'), 1500);
  };
  const fallback = () => {
    // Plain-HTTP pages seen from another device have no clipboard API.
    const area = el('textarea');
    area.value = text;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.append(area);
    area.select();
    try {
      document.execCommand('copy');
    } finally {
      area.remove();
    }
    done();
  };
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).then(done, fallback);
  } else {
    fallback();
  }
}

// --- Calls to the gateway ----------------------------------------------

async function fetchJson(url, timeoutMs) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs || FETCH_TIMEOUT_MS);
  try {
    const reply = await fetch(url, {cache: 'no-store', signal: abort.signal});
    if (!reply.ok) throw new Error('HTTP ' + reply.status);
    return await reply.json();
  } finally {
    clearTimeout(timer);
  }
}

// Basic authentication always names the user "admin"; the gateway checks
// only the password.
function basicAuth(password) {
  const bytes = new TextEncoder().encode('admin:' + password);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return 'Basic ' + btoa(bin);
}

// Headers of a state-changing call: the dashboard token (empty when none is
// known) and, when given, the admin password.
function gatewayHeaders(csrf, password, contentType) {
  const h = {'X-Tovik-Csrf': csrf || ''};
  if (contentType !== null) h['Content-Type'] = contentType || 'application/json';
  if (password) h['Authorization'] = basicAuth(password);
  return h;
}

// Fetches `url` at once and then every 5 s and hands each parsed reply to
// render(); after(reply) runs once the header's update field is written.
// A poll never overlaps the one before it.
function startPoller(url, render, after) {
  const field = byId('updated');
  const once = async () => {
    const started = Date.now();
    let data;
    try {
      data = await fetchJson(url);
    } catch (e) {
      data = undefined;
    }
    if (data === undefined || data === null || typeof data !== 'object') {
      if (field) {
        field.textContent = 'unreachable';
        field.className = 'updated stale';
      }
    } else {
      try {
        render(data);
        if (field) {
          field.textContent = 'updated ' + new Date().toLocaleTimeString();
          field.className = 'updated';
        }
        if (after) after(data);
      } catch (e) {
        console.error('render failed:', e);
      }
    }
    setTimeout(once, Math.max(0, POLL_MS - (Date.now() - started)));
  };
  once();
}

// --- Hashrate chart -----------------------------------------------------

const SVG_NS = 'http://www.w3.org/2000/svg';

function svg(tagName, attrs) {
  const e = document.createElementNS(SVG_NS, tagName);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  return e;
}

// Splits (time, value) samples wherever two neighbours lie more than 2.5
// sampling intervals apart, so that a pause shows as a gap.
function chartPieces(samples, interval) {
  const gap = 2.5 * (isNum(interval) && interval > 0 ? interval : 60);
  const pieces = [];
  let piece = [];
  for (let i = 0; i < samples.length; i++) {
    if (i > 0 && samples[i][0] - samples[i - 1][0] > gap) {
      pieces.push(piece);
      piece = [];
    }
    piece.push(samples[i]);
  }
  if (piece.length) pieces.push(piece);
  return pieces;
}

const CHARTS = new Set();
const CHART_H = 180;

// Draws `samples` ([unix seconds, hashes per second], oldest first) into
// `box`, with a note under it; returns that note.
function drawHashrateChart(box, samples, interval) {
  box._chart = {samples, interval};
  CHARTS.add(box);
  if (!samples || samples.length < 2) {
    const note = 'collecting samples; the gateway records one per minute';
    box.replaceChildren(el('div', 'chart-empty', note));
    return note;
  }
  const W = Math.max(240, Math.round(box.clientWidth || 600));
  const H = CHART_H;
  const padL = 6, padR = 10, padT = 14, padB = 20;
  const t0 = samples[0][0];
  const t1 = samples[samples.length - 1][0];
  const span = Math.max(1, t1 - t0);
  let top = 0;
  for (const s of samples) top = Math.max(top, s[1]);
  top = top > 0 ? top * 1.05 : 1;
  const x = (t) => padL + ((t - t0) / span) * (W - padL - padR);
  const y = (v) => padT + (1 - v / top) * (H - padT - padB);
  const root = svg('svg', {viewBox: `0 0 ${W} ${H}`, preserveAspectRatio: 'none', role: 'img'});
  for (const level of [top / 2, top]) {
    root.append(svg('line', {class: 'grid', x1: padL, x2: W - padR, y1: y(level), y2: y(level)}));
    const label = svg('text', {class: 'axis', x: padL + 2, y: y(level) - 3});
    label.textContent = fmtHashrate(level);
    root.append(label);
  }
  for (const piece of chartPieces(samples, interval)) {
    if (piece.length < 2) continue;
    const pts = piece.map((s) => `${x(s[0]).toFixed(1)},${y(s[1]).toFixed(1)}`);
    const base = y(0).toFixed(1);
    const first = x(piece[0][0]).toFixed(1);
    const last = x(piece[piece.length - 1][0]).toFixed(1);
    root.append(svg('path', {class: 'area', d: `M${first},${base}L${pts.join('L')}L${last},${base}Z`}));
    root.append(svg('path', {class: 'line', d: 'M' + pts.join('L')}));
  }
  const end = samples[samples.length - 1];
  root.append(svg('circle', {class: 'last', cx: x(end[0]), cy: y(end[1]), r: 3.5}));
  const startLabel = svg('text', {class: 'axis', x: padL, y: H - 5});
  startLabel.textContent = fmtClock(t0);
  const endLabel = svg('text', {class: 'axis', x: W - padR, y: H - 5, 'text-anchor': 'end'});
  endLabel.textContent = fmtClock(t1);
  root.append(startLabel, endLabel);

  const cross = svg('line', {class: 'cross', y1: padT, y2: H - padB, visibility: 'hidden'});
  const tip = svg('text', {class: 'tip', y: padT - 3, visibility: 'hidden'});
  root.append(cross, tip);
  root.addEventListener('mousemove', (ev) => {
    const r = root.getBoundingClientRect();
    const px = ((ev.clientX - r.left) / r.width) * W;
    let best = samples[0];
    for (const s of samples) if (Math.abs(x(s[0]) - px) < Math.abs(x(best[0]) - px)) best = s;
    const bx = x(best[0]);
    cross.setAttribute('x1', bx);
    cross.setAttribute('x2', bx);
    tip.textContent = new Date(best[0] * 1000).toLocaleTimeString() + '  ~' + fmtHashrate(best[1]);
    const right = bx > W / 2;
    tip.setAttribute('x', right ? bx - 6 : bx + 6);
    tip.setAttribute('text-anchor', right ? 'end' : 'start');
    cross.setAttribute('visibility', 'visible');
    tip.setAttribute('visibility', 'visible');
  });
  root.addEventListener('mouseleave', () => {
    cross.setAttribute('visibility', 'hidden');
    tip.setAttribute('visibility', 'hidden');
  });
  const note = `${samples.length} samples over ${fmtDuration(t1 - t0)}`;
  box.replaceChildren(root, el('div', 'chart-note', note));
  return note;
}

let chartResizeQueued = false;
window.addEventListener('resize', () => {
  if (chartResizeQueued) return;
  chartResizeQueued = true;
  requestAnimationFrame(() => {
    chartResizeQueued = false;
    for (const box of CHARTS) {
      if (box.isConnected) drawHashrateChart(box, box._chart.samples, box._chart.interval);
      else CHARTS.delete(box);
    }
  });
});

// --- Luck gauge ---------------------------------------------------------

// A half circle from 0% (left) to 300% (right).
function luckGauge(box, pct) {
  const p = isNum(pct) ? Math.min(300, Math.max(0, pct)) : 0;
  const cls = !isNum(pct) || p < 100 ? 'good' : p < 200 ? 'warn' : 'bad';
  const cx = 100, cy = 100, r = 86;
  const a = (p / 300) * Math.PI;
  const ex = cx - r * Math.cos(a), ey = cy - r * Math.sin(a);
  const root = svg('svg', {viewBox: '0 0 200 112'});
  root.append(svg('path', {class: 'track', d: `M${cx - r},${cy} A${r},${r} 0 0 1 ${cx + r},${cy}`}));
  if (p > 0) {
    const d = `M${cx - r},${cy} A${r},${r} 0 0 1 ${ex.toFixed(2)},${ey.toFixed(2)}`;
    root.append(svg('path', {class: 'val ' + cls, d}));
  }
  const text = svg('text', {class: 'pct', x: cx, y: cy - 8, 'text-anchor': 'middle', fill: 'currentColor'});
  text.textContent = isNum(pct) ? Math.round(pct) + '%' : '-';
  root.append(text);
  box.classList.add('gauge');
  box.replaceChildren(root, el('div', 'of', 'of an expected block'));
}

// --- Confetti -----------------------------------------------------------

const CONFETTI_COLOURS = ['#20e6a8', '#f0c05a', '#22bceb', '#ff5f68', '#e0a04b'];

function confettiBurst(big) {
  const layer = el('div', 'confetti');
  const count = big ? 90 : 45;
  for (let i = 0; i < count; i++) {
    const piece = el('i');
    piece.style.left = Math.random() * 100 + '%';
    piece.style.background = CONFETTI_COLOURS[i % CONFETTI_COLOURS.length];
    piece.style.animationDuration = (1.5 + Math.random()).toFixed(2) + 's';
    piece.style.animationDelay = (Math.random() * 0.35).toFixed(2) + 's';
    layer.append(piece);
  }
  document.body.append(layer);
  setTimeout(() => layer.remove(), 3200);
  return layer;
}

// --- Saving a setting and waiting for the restart -----------------------

const RESTART_POLL_MS = 2000;
const RESTART_POLLS = 60;

// Posts the settings form to "config": "csrf" first, then the [name, value]
// pairs, form-encoded. Resolves to {status, data, text}: data is the parsed
// JSON object of the reply, or null when the reply is not one (a plain-text
// refusal).
async function postSettingsForm(csrf, pairs) {
  const body = new URLSearchParams();
  body.append('csrf', csrf || '');
  for (const [name, value] of pairs) body.append(name, value);
  const reply = await fetch('config', {
    method: 'POST',
    cache: 'no-store',
    headers: {'Content-Type': 'application/x-www-form-urlencoded'},
    body,
  });
  const text = await reply.text();
  let data = null;
  try {
    data = JSON.parse(text);
  } catch (e) {
    data = null;
  }
  return {status: reply.status, data: data && typeof data === 'object' && !Array.isArray(data) ? data : null, text};
}

// A saved setting restarts the gateway: asks for "stats.json" every 2 s, at
// most 60 times, and reloads the page at the first good answer; giveUp()
// runs when none came.
function waitForRestart(giveUp) {
  let left = RESTART_POLLS;
  const poll = async () => {
    left--;
    try {
      await fetchJson('stats.json', 2 * RESTART_POLL_MS);
      location.reload();
      return;
    } catch (e) {
      // not back yet
    }
    if (left > 0) setTimeout(poll, RESTART_POLL_MS);
    else giveUp();
  };
  setTimeout(poll, RESTART_POLL_MS);
}
