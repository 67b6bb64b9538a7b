// The dotted world map on the main screen: land dots, server country markers, the user's
// own position, the active server and the route between them. One canvas; the dots are
// drawn into an offscreen layer only when the view changes, every frame copies that layer
// and draws the few markers and effects on top.

const K = 180 / Math.PI;
const IDLE_MS = 33;
const ANIM_MS = 1100;
const DRAG_PX = 3;
const HIT_PX = 16;
const FADE_PX = 28;
const MAX_FIT_SCALE = 22;
const MAX_ZOOM_SCALE = 30;
const FONT = '600 12px Onest, "Segoe UI", system-ui, -apple-system, BlinkMacSystemFont, sans-serif';

const GREEN = [61, 220, 151];
const PINK = [255, 45, 122];
const RED = [255, 93, 115];

const palettes = {
  original: {
    dots: 'rgba(178,186,216,.16)',
    pill: 'rgba(12,14,21,.92)',
    border: 'rgba(255,255,255,.14)',
    text: '#eef0f7',
    marker: '#0b0c12',
    ink: '235,238,250',
    bright: '#fff',
    route: '255,255,255',
  },
  black: {
    dots: 'rgba(190,190,190,.23)',
    pill: 'rgba(8,8,8,.95)',
    border: 'rgba(255,255,255,.2)',
    text: '#f4f4f4',
    marker: '#000',
    ink: '220,220,220',
    bright: '#fff',
    route: '220,220,220',
  },
  light: {
    dots: 'rgba(56,75,110,.28)',
    pill: 'rgba(255,255,255,.96)',
    border: 'rgba(30,45,75,.2)',
    text: '#192035',
    marker: '#fff',
    ink: '48,65,95',
    bright: '#20314d',
    route: '48,65,95',
  },
};

// Projected y in degrees (Mercator), latitude clamped to the data's range.
function yOf(lat) {
  const phi = Math.max(-80, Math.min(84, lat));
  return K * Math.log(Math.tan(Math.PI / 4 + phi / K / 2));
}

// ---- land grid -------------------------------------------------------------------------

function gridOf(data) {
  const d = data || {};
  const ok = d.step > 0 && d.cols > 0 && d.rows > 0 && typeof d.bits === 'string';
  const step = ok ? d.step : 0.7;
  const y1 = ok ? d.y1 : 168.9481;
  const rows = ok ? d.rows : 339;
  return {
    step,
    y1,
    rows,
    cols: ok ? d.cols : 514,
    bits: ok ? d.bits : '',
    top: y1 + step / 2,
    bottom: y1 - (rows - 1) * step - step / 2,
  };
}

// The land cells as four arrays in row order, plus where each row starts.
function dotsOf(grid) {
  const { cols, rows, step, y1 } = grid;
  let bytes;
  try {
    const text = atob(grid.bits);
    bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  } catch (e) {
    bytes = new Uint8Array(0); // unreadable data: a map without land
  }
  const cells = Math.min(cols * rows, bytes.length * 8);
  let n = 0;
  for (let i = 0; i < cells; i++) if (bytes[i >> 3] & (1 << (i & 7))) n++;
  const x = new Float32Array(n);
  const y = new Float32Array(n);
  const row = new Uint16Array(n);
  const col = new Uint16Array(n);
  const rowStart = new Uint32Array(rows + 1);
  let k = 0;
  for (let r = 0; r < rows; r++) {
    rowStart[r] = k;
    const h = r & 1 ? 0.5 : 0;
    for (let c = 0; c < cols; c++) {
      const i = r * cols + c;
      if (i >= cells || !(bytes[i >> 3] & (1 << (i & 7)))) continue;
      x[k] = -180 + (c + h + 0.25) * step;
      y[k] = y1 - r * step;
      row[k] = r;
      col[k] = c;
      k++;
    }
  }
  rowStart[rows] = k;
  return { n, x, y, row, col, rowStart };
}

// Without data (or with unreadable data) the map has no land.
let GRID = gridOf(null);
let DOTS = dotsOf(GRID);

// ---- state -----------------------------------------------------------------------------

const V = { x: 25, y: yOf(52), s: 8 };
let W = 0;
let H = 0;
let dpr = 1;
let canvas = null;
let ctx = null;
let layer = null;
let layerCtx = null;
let layerKey = '';
let pal = palettes.original;
let palName = 'original';
let pick = null;
let model = { home: null, markers: [], active: null };

let intent = null; // the points of the last framing
let userMoved = false;
let anim = null; // {from, to, t0}
let drag = null;
let hover = null; // key of the hovered marker
let paused = false;
let reduced = false;

let raf = 0;
let idleTimer = 0;
let lastDraw = -Infinity;
let capHeight = 0;
const stats = { frames: 0, layers: 0 };
let dotStyle = null; // level of detail, radius and shape of the last land layer

// ---- view ------------------------------------------------------------------------------

function minScale() {
  return Math.max(W / 360, H / (GRID.top - GRID.bottom));
}

// Keeps the view inside the data: never shows space beyond its edges.
function clampView(v) {
  if (!W || !H) return v;
  v.s = Math.max(v.s, minScale());
  const hw = W / 2 / v.s;
  const hh = H / 2 / v.s;
  if (2 * hw >= 360) v.x = 0;
  else v.x = Math.max(-180 + hw, Math.min(180 - hw, v.x));
  const span = GRID.top - GRID.bottom;
  if (2 * hh >= span) v.y = (GRID.top + GRID.bottom) / 2;
  else v.y = Math.max(GRID.bottom + hh, Math.min(GRID.top - hh, v.y));
  return v;
}

function project(lon, lat) {
  return { x: W / 2 + (lon - V.x) * V.s, y: H / 2 - (yOf(lat) - V.y) * V.s };
}

function ease(k) {
  return k < 0.5 ? 4 * k * k * k : 1 - Math.pow(-2 * k + 2, 3) / 2;
}

function stepAnimation(t) {
  if (!anim) return;
  if (anim.t0 === null) anim.t0 = t;
  const k = Math.min(1, Math.max(0, (t - anim.t0) / ANIM_MS));
  const e = ease(k);
  const { from, to } = anim;
  V.x = from.x + (to.x - from.x) * e;
  V.y = from.y + (to.y - from.y) * e;
  V.s = Math.exp(Math.log(from.s) + (Math.log(to.s) - Math.log(from.s)) * e);
  clampView(V);
  if (k >= 1) anim = null;
}

function fitPts(pts, instant) {
  intent = pts;
  userMoved = false;
  if (!W || !pts || !pts.length) return;
  let x0 = Infinity;
  let x1 = -Infinity;
  let y0 = Infinity;
  let y1 = -Infinity;
  for (const [lon, lat] of pts) {
    const y = yOf(lat);
    x0 = Math.min(x0, lon);
    x1 = Math.max(x1, lon);
    y0 = Math.min(y0, y);
    y1 = Math.max(y1, y);
  }
  const width = Math.max(x1 - x0, 14);
  const height = Math.max(y1 - y0, 10);
  const s = Math.max(
    minScale(),
    Math.min(MAX_FIT_SCALE, Math.min((0.62 * W) / width, (0.56 * H) / height)),
  );
  const target = clampView({ x: (x0 + x1) / 2, y: (y0 + y1) / 2, s });
  if (instant || reduced) {
    anim = null;
    Object.assign(V, target);
  } else {
    anim = { from: { ...V }, to: target, t0: null };
  }
  requestFrame();
}

function zoomAt(px, py, factor) {
  if (!W || !(factor > 0)) return;
  const gx = V.x + (px - W / 2) / V.s;
  const gy = V.y - (py - H / 2) / V.s;
  const s = Math.max(minScale(), Math.min(MAX_ZOOM_SCALE, V.s * factor));
  V.s = s;
  V.x = gx - (px - W / 2) / s;
  V.y = gy + (py - H / 2) / s;
  anim = null;
  userMoved = true;
  clampView(V);
  requestFrame();
}

function resize() {
  if (!canvas) return;
  const rect = canvas.getBoundingClientRect();
  if (!rect.width) {
    W = 0;
    return;
  }
  W = rect.width;
  H = rect.height;
  dpr = Math.min(window.devicePixelRatio || 1, 2);
  // Only a new size is set: setting one clears the canvas, and the land layer, keyed by the
  // size, is rebuilt only when it changed (a screen shown again reports its old size).
  const cw = Math.round(W * dpr);
  const ch = Math.round(H * dpr);
  if (canvas.width !== cw) canvas.width = cw;
  if (canvas.height !== ch) canvas.height = ch;
  if (intent && !userMoved) fitPts(intent, true);
  else clampView(V);
  if (drawable()) {
    stepAnimation(performance.now());
    draw(performance.now());
  }
}

// ---- frame pacing ----------------------------------------------------------------------

function drawable() {
  return W > 0 && !paused && !document.hidden;
}

function requestFrame() {
  if (raf || paused) return;
  raf = requestAnimationFrame(frame);
}

function requestLater(ms) {
  if (idleTimer) return;
  idleTimer = setTimeout(() => {
    idleTimer = 0;
    requestFrame();
  }, ms);
}

function frame(t) {
  raf = 0;
  if (!drawable()) return;
  const moving = !!anim || !!(drag && drag.moved);
  if (!moving && t - lastDraw < IDLE_MS - 4) {
    requestLater(IDLE_MS);
    return;
  }
  stepAnimation(t);
  draw(t);
  if (anim || (drag && drag.moved)) requestFrame();
  else if (!reduced) requestLater(IDLE_MS);
}

function setPaused(flag) {
  paused = !!flag;
  if (paused) {
    if (raf) cancelAnimationFrame(raf);
    if (idleTimer) clearTimeout(idleTimer);
    raf = 0;
    idleTimer = 0;
  } else {
    requestFrame();
  }
}

// ---- drawing ---------------------------------------------------------------------------

const rgba = (rgb, a) => `rgba(${rgb},${a})`;
const statusRgb = (status) =>
  (status === 'on' ? GREEN : status === 'connecting' ? PINK : RED).join(',');

// One dot's coverage of the pixels around it, for each of SUB x SUB sub-pixel positions
// of its centre: dots are stamped into the layer's pixels directly. Filling thousands
// of tiny paths through the canvas costs far more than the whole frame budget.
const SUB = 4;
let stampCache = null;

// Stamps as lists of [x offset, y offset, pixel word] for the pixels a dot covers, in
// the layer's colour; cached until the radius, shape or colour changes.
function stamps(radius, square, colour) {
  const key = `${radius.toFixed(3)}|${square}|${colour}`;
  if (stampCache && stampCache.key === key) return stampCache;
  const col = parseRgba(colour);
  const alpha = Math.max(0, Math.min(1, col.a)) * 255;
  const rgb = LITTLE_ENDIAN
    ? (col.b << 16) | (col.g << 8) | col.r
    : (col.r << 24) | (col.g << 16) | (col.b << 8);
  const h = Math.ceil(radius);
  const size = 2 * h + 1;
  const SS = 6; // samples per pixel side for circles
  const list = [];
  for (let qy = 0; qy < SUB; qy++) {
    for (let qx = 0; qx < SUB; qx++) {
      const cx = h + (qx + 0.5) / SUB;
      const cy = h + (qy + 0.5) / SUB;
      const px = [];
      for (let j = 0; j < size; j++) {
        for (let i = 0; i < size; i++) {
          let c = 0;
          if (square) {
            const ox = Math.min(i + 1, cx + radius) - Math.max(i, cx - radius);
            const oy = Math.min(j + 1, cy + radius) - Math.max(j, cy - radius);
            c = Math.max(0, ox) * Math.max(0, oy);
          } else {
            for (let sy = 0; sy < SS; sy++) {
              const y = j + (sy + 0.5) / SS - cy;
              for (let sx = 0; sx < SS; sx++) {
                const x = i + (sx + 0.5) / SS - cx;
                if (x * x + y * y <= radius * radius) c++;
              }
            }
            c /= SS * SS;
          }
          const a = Math.round(c * alpha);
          if (a > 0) px.push(i - h, j - h, (LITTLE_ENDIAN ? (a << 24) | rgb : rgb | a) >>> 0);
        }
      }
      list.push(Int32Array.from(px));
    }
  }
  stampCache = { key, h, list };
  return stampCache;
}

function parseRgba(text) {
  const m = /rgba?\(([^)]*)\)/.exec(text) || [];
  const v = (m[1] || '0,0,0,1').split(',').map(Number);
  return { r: v[0] | 0, g: v[1] | 0, b: v[2] | 0, a: v.length > 3 ? v[3] : 1 };
}

const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
let pixels = null;

// The land dots of the current view, into the offscreen layer; only when the view, the
// canvas size or the palette changed.
function drawDots() {
  const cw = canvas.width;
  const ch = canvas.height;
  const key = `${V.x.toFixed(4)}|${V.y.toFixed(4)}|${V.s.toFixed(5)}|${cw}x${ch}|${palName}`;
  if (key === layerKey) return;
  layerKey = key;
  stats.layers++;
  if (layer.width !== cw || layer.height !== ch) {
    layer.width = cw;
    layer.height = ch;
  }
  if (!pixels || pixels.width !== cw || pixels.height !== ch) {
    pixels = layerCtx.createImageData(cw, ch);
    pixels.words = new Uint32Array(pixels.data.buffer);
  }
  const words = pixels.words;
  words.fill(0);

  const s = V.s;
  const g = GRID.step * s;
  const n = g >= 4.5 ? 1 : 2 * g >= 4.5 ? 2 : 3 * g >= 4.5 ? 3 : 4;
  const rad = Math.max(0.8, Math.min(2.6, g * n * 0.24));
  const square = rad < 1.3;
  dotStyle = { level: n, radius: rad, square };
  const { h, list } = stamps(rad * dpr, square, pal.dots);

  const lonMin = V.x - W / 2 / s - 1;
  const lonMax = V.x + W / 2 / s + 1;
  const yMin = V.y - H / 2 / s - 1;
  const yMax = V.y + H / 2 / s + 1;
  const r0 = Math.max(0, Math.ceil((GRID.y1 - yMax) / GRID.step));
  const r1 = Math.min(GRID.rows - 1, Math.floor((GRID.y1 - yMin) / GRID.step));
  // Device pixels of longitude 0 / projected y 0, and per degree.
  const ox = (W / 2 - V.x * s) * dpr;
  const oy = (H / 2 + V.y * s) * dpr;
  const k = s * dpr;
  const { x: dx, y: dy, col: dc, rowStart } = DOTS;

  for (let r = r0 + ((n - (r0 % n)) % n); r <= r1; r += n) {
    const cy = oy - dy[rowStart[r]] * k;
    const iy = Math.floor(cy);
    const qy = Math.min(SUB - 1, Math.floor((cy - iy) * SUB)) * SUB;
    // Rows whose stamps could cross the top or bottom edge are checked pixel by pixel.
    const edge = iy - h < 0 || iy + h >= ch;
    for (let i = rowStart[r], end = rowStart[r + 1]; i < end; i++) {
      if (n > 1 && dc[i] % n) continue;
      const lon = dx[i];
      if (lon < lonMin || lon > lonMax) continue;
      const cx = ox + lon * k;
      const ix = Math.floor(cx);
      const stamp = list[qy + Math.min(SUB - 1, Math.floor((cx - ix) * SUB))];
      if (!edge && ix - h >= 0 && ix + h < cw) {
        const at = iy * cw + ix;
        for (let p = 0; p < stamp.length; p += 3)
          words[at + stamp[p + 1] * cw + stamp[p]] = stamp[p + 2];
      } else {
        for (let p = 0; p < stamp.length; p += 3) {
          const x = ix + stamp[p];
          const y = iy + stamp[p + 1];
          if (x >= 0 && x < cw && y >= 0 && y < ch) words[y * cw + x] = stamp[p + 2];
        }
      }
    }
  }

  // Fade the top and bottom edges out, once per view (alpha is every fourth byte).
  const bytes = pixels.data;
  const fade = Math.min(Math.round(FADE_PX * dpr), ch >> 1);
  for (let j = 0; j < fade; j++) {
    const keep = (j + 0.5) / fade;
    for (let side = 0; side < 2; side++) {
      const y = side ? ch - 1 - j : j;
      for (let o = y * cw * 4 + 3, end = (y + 1) * cw * 4; o < end; o += 4) {
        if (bytes[o]) bytes[o] = Math.round(bytes[o] * keep);
      }
    }
  }
  layerCtx.putImageData(pixels, 0, 0);
}

function ring(p, r, width, style) {
  ctx.beginPath();
  ctx.arc(p.x, p.y, r, 0, 2 * Math.PI);
  ctx.lineWidth = width;
  ctx.strokeStyle = style;
  ctx.stroke();
}

function disc(p, r, style) {
  ctx.beginPath();
  ctx.arc(p.x, p.y, r, 0, 2 * Math.PI);
  ctx.fillStyle = style;
  ctx.fill();
}

function pulses(p, rgb, period, t) {
  for (let i = 0; i < 3; i++) {
    const ph = (((t / period + i / 3) % 1) + 1) % 1;
    ring(p, 7 + 30 * ph, 1.5, rgba(rgb, 0.55 * (1 - ph)));
  }
}

function roundRect(x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

function pill(p, text, border) {
  if (!text) return;
  ctx.font = FONT;
  if (!capHeight) capHeight = ctx.measureText('H').actualBoundingBoxAscent || 9;
  const w = ctx.measureText(text).width + 20;
  const h = 26;
  const x = Math.max(8, Math.min(W - 8 - w, p.x - w / 2));
  const y = Math.max(8, Math.min(H - 8 - h, p.y - 14 - h));
  roundRect(x, y, w, h, 8);
  ctx.fillStyle = pal.pill;
  ctx.fill();
  ctx.lineWidth = 1;
  ctx.strokeStyle = border;
  ctx.stroke();
  ctx.fillStyle = pal.text;
  ctx.textBaseline = 'alphabetic';
  ctx.fillText(text, x + 10, y + h / 2 + capHeight / 2);
}

function quad(p0, c, p1, u) {
  const v = 1 - u;
  return {
    x: v * v * p0.x + 2 * v * u * c.x + u * u * p1.x,
    y: v * v * p0.y + 2 * v * u * c.y + u * u * p1.y,
  };
}

function route(hp, ap, status, t) {
  const dx = ap.x - hp.x;
  const dy = ap.y - hp.y;
  const d = Math.hypot(dx, dy);
  let nx = -dy / d;
  let ny = dx / d;
  if (ny > 0) {
    nx = -nx;
    ny = -ny;
  }
  const cp = { x: (hp.x + ap.x) / 2 + nx * 0.3 * d, y: (hp.y + ap.y) / 2 + ny * 0.3 * d };
  const curve = () => {
    ctx.beginPath();
    ctx.moveTo(hp.x, hp.y);
    ctx.quadraticCurveTo(cp.x, cp.y, ap.x, ap.y);
  };
  curve();
  ctx.setLineDash([2, 5]);
  ctx.lineDashOffset = 0;
  ctx.lineWidth = 1.4;
  ctx.strokeStyle = rgba(pal.route, 0.3);
  ctx.stroke();
  if (status === 'on') {
    const grad = ctx.createLinearGradient(hp.x, hp.y, ap.x, ap.y);
    grad.addColorStop(0, rgba(pal.route, 0.3));
    grad.addColorStop(1, rgba(GREEN.join(','), 1));
    curve();
    ctx.setLineDash([12, 8]);
    ctx.lineDashOffset = -((t / 35) % 20);
    ctx.lineWidth = 2;
    ctx.strokeStyle = grad;
    ctx.stroke();
    ctx.setLineDash([]);
    return;
  }
  ctx.setLineDash([]);
  const lead = (t % ANIM_MS) / ANIM_MS;
  for (let k = 0; k < 16; k++) {
    const u = lead - 0.013 * k;
    if (u < 0) continue;
    const fade = 1 - k / 16;
    disc(quad(hp, cp, ap, u), 2.8 * fade + 0.6, `rgba(255,90,160,${0.95 * fade})`);
  }
}

function draw(t) {
  stats.frames++;
  lastDraw = t;
  drawDots();
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(layer, 0, 0);
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);

  const { home, active, markers } = model;
  const status = active ? active.status : 'off';
  const col = statusRgb(status);
  const hp = home ? project(home.lon, home.lat) : { x: W / 2, y: H / 2 };
  const ap = active ? project(active.lon, active.lat) : hp;

  if (home || active) {
    const c = active ? ap : hp;
    const R = Math.max(70, Math.min(210, V.s * 10)) * (1 + 0.04 * Math.sin(t / 700));
    const glow = ctx.createRadialGradient(c.x, c.y, 0, c.x, c.y, R);
    glow.addColorStop(0, rgba(col, 0.95));
    glow.addColorStop(0.4, rgba(col, 0.4));
    glow.addColorStop(1, rgba(col, 0));
    ctx.globalCompositeOperation = 'source-atop';
    ctx.fillStyle = glow;
    ctx.fillRect(c.x - R, c.y - R, 2 * R, 2 * R);
    ctx.globalCompositeOperation = 'source-over';
  }

  const apart = Math.hypot(ap.x - hp.x, ap.y - hp.y);
  if (home && active && apart > 24) route(hp, ap, status, t);

  for (const m of markers) {
    if (active && m.key === active.key) continue;
    const p = project(m.lon, m.lat);
    if (p.x < -20 || p.y < -20 || p.x > W + 20 || p.y > H + 20) continue;
    const hot = m.key === hover;
    disc(p, hot ? 6 : 4.6, pal.marker);
    ctx.lineWidth = 1.6;
    ctx.strokeStyle = hot ? pal.bright : rgba(pal.ink, 0.7);
    ctx.stroke();
    disc(p, 1.8, hot ? '#ff5aa0' : rgba(pal.ink, 0.9));
  }

  if (active) {
    pulses(ap, col, status === 'on' ? 2200 : 1100, t);
    disc(ap, 6.5, `rgb(${col})`);
    ctx.lineWidth = 2.2;
    ctx.strokeStyle = '#fff';
    ctx.stroke();
  }

  if (home) {
    if (!active) pulses(hp, RED.join(','), 2600, t);
    if (!active || apart > 12) {
      disc(hp, 5, pal.bright);
      ring(hp, 9, 1.5, rgba(pal.ink, 0.3));
    }
  }

  if (active) {
    pill(
      ap,
      active.label,
      status === 'on' ? rgba(GREEN.join(','), 0.5) : rgba(PINK.join(','), 0.5),
    );
    if (home && apart > 60) pill({ x: hp.x, y: hp.y + 44 }, home.label, pal.border);
  } else if (home) {
    pill(hp, home.label, rgba(RED.join(','), 0.45));
  }
  if (hover && !(active && hover === active.key)) {
    const m = markers.find((x) => x.key === hover);
    if (m) pill(project(m.lon, m.lat), m.label, pal.border);
  }
}

// ---- input -----------------------------------------------------------------------------

function canvasPoint(e) {
  const rect = canvas.getBoundingClientRect();
  return { x: e.clientX - rect.left, y: e.clientY - rect.top };
}

function nearestMarker(p) {
  let best = null;
  let bestD = HIT_PX;
  for (const m of model.markers) {
    const q = project(m.lon, m.lat);
    const d = Math.hypot(q.x - p.x, q.y - p.y);
    if (d <= bestD) {
      best = m;
      bestD = d;
    }
  }
  return best;
}

function setHover(key) {
  if (key === hover) return;
  hover = key;
  canvas.style.cursor = key ? 'pointer' : '';
  requestFrame();
}

function onPointerDown(e) {
  if (e.button !== 0) return;
  try {
    canvas.setPointerCapture(e.pointerId);
  } catch (err) {
    // a pointer that is already gone: the drag still works while it moves over the canvas
  }
  const p = canvasPoint(e);
  drag = { id: e.pointerId, x0: p.x, y0: p.y, vx: V.x, vy: V.y, moved: false };
}

function onPointerMove(e) {
  const p = canvasPoint(e);
  if (!drag) {
    const m = nearestMarker(p);
    setHover(m ? m.key : null);
    return;
  }
  if (e.pointerId !== drag.id) return;
  const dx = p.x - drag.x0;
  const dy = p.y - drag.y0;
  if (!drag.moved) {
    if (Math.hypot(dx, dy) <= DRAG_PX) return;
    drag.moved = true;
    anim = null;
    userMoved = true;
    canvas.style.cursor = 'grabbing';
  }
  V.x = drag.vx - dx / V.s;
  V.y = drag.vy + dy / V.s;
  clampView(V);
  requestFrame();
}

function endDrag(e, click) {
  if (!drag || e.pointerId !== drag.id) return;
  const wasClick = click && !drag.moved;
  drag = null;
  try {
    canvas.releasePointerCapture(e.pointerId);
  } catch (err) {
    // capture already gone
  }
  const m = nearestMarker(canvasPoint(e));
  canvas.style.cursor = '';
  hover = undefined; // sets the cursor again below
  setHover(m ? m.key : null);
  if (wasClick && m && pick) pick(m.key);
}

function onWheel(e) {
  e.preventDefault();
  const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? H : 1;
  const p = canvasPoint(e);
  zoomAt(p.x, p.y, Math.exp(-0.0015 * e.deltaY * unit));
}

// Trackpad pinch in WebKit arrives as gesture events (other engines send a wheel with ctrl).
let gestureScale = 1;
function onGesture(e) {
  e.preventDefault();
  if (e.type === 'gesturestart') {
    gestureScale = 1;
    return;
  }
  if (!(e.scale > 0)) return;
  const p = canvasPoint(e);
  zoomAt(p.x, p.y, e.scale / gestureScale);
  gestureScale = e.scale;
}

function applyTheme() {
  const theme = document.documentElement.getAttribute('data-theme');
  palName = Object.prototype.hasOwnProperty.call(palettes, theme) ? theme : 'original';
  pal = palettes[palName];
  requestFrame();
}

// ---- interface -------------------------------------------------------------------------

// Starts the map on a canvas with the land grid (map-data.js); a click on a marker calls onPick.
export function init(el, onPick, data) {
  GRID = gridOf(data);
  DOTS = dotsOf(GRID);
  canvas = el;
  ctx = canvas.getContext('2d');
  layer = document.createElement('canvas');
  layerCtx = layer.getContext('2d');
  pick = onPick;
  applyTheme();
  window.addEventListener('pavrin-theme-change', applyTheme);
  const box = canvas.parentElement || canvas;
  if (window.ResizeObserver) new ResizeObserver(() => resize()).observe(box);
  else window.addEventListener('resize', resize);
  canvas.style.touchAction = 'none';
  canvas.addEventListener('pointerdown', onPointerDown);
  canvas.addEventListener('pointermove', onPointerMove);
  canvas.addEventListener('pointerup', (e) => endDrag(e, true));
  canvas.addEventListener('pointercancel', (e) => endDrag(e, false));
  canvas.addEventListener('pointerleave', () => {
    if (!drag) setHover(null);
  });
  canvas.addEventListener('wheel', onWheel, { passive: false });
  for (const type of ['gesturestart', 'gesturechange', 'gestureend'])
    canvas.addEventListener(type, onGesture);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) requestFrame();
  });
  const motion = window.matchMedia ? window.matchMedia('(prefers-reduced-motion: reduce)') : null;
  if (motion) {
    reduced = motion.matches;
    motion.addEventListener('change', () => {
      reduced = motion.matches;
      requestFrame();
    });
  }
  resize();
  if (document.fonts && document.fonts.ready) {
    document.fonts.ready.then(() => {
      capHeight = 0;
      resize();
    });
  }
}

export function setModel(m) {
  model = {
    home: (m && m.home) || null,
    markers: (m && Array.isArray(m.markers) && m.markers) || [],
    active: (m && m.active) || null,
  };
  if (hover && !model.markers.some((x) => x.key === hover)) setHover(null);
  requestFrame();
}

export { setPaused, resize };
export const fit = (pts, instant) => fitPts(pts, instant);
export const zoom = (factor) => zoomAt(W / 2, H / 2, factor);
// For the page tests and the benchmark: read-only views of the internals.
export const debug = {
  get DOTS() {
    return DOTS;
  },
  get GRID() {
    return GRID;
  },
  palettes,
  yOf,
  project: (lon, lat) => project(lon, lat),
  view: () => ({ ...V }),
  model: () => model,
  state: () => ({
    W,
    H,
    dpr,
    hover,
    paused,
    userMoved,
    intent,
    animating: !!anim,
    palette: palName,
    dots: dotStyle,
  }),
  stats,
  // A frame drawn now: in full (the land layer too, as after a view change) unless
  // `full` is false.
  redraw: (t, full = true) => {
    const last = lastDraw;
    if (full) layerKey = '';
    draw(t === undefined ? performance.now() : t);
    lastDraw = last;
  },
};
