// A slow, faint constellation behind the page. It must read as something
// quietly moving underneath dense text, never as an effect.

const MAX_POINTS = 52;
const AREA_PER_POINT = 27000;
const LINK = 205;
const PULL_R = 190;
const MAX_DPR = 2;
const WRAP = 20;
const EASE = 0.08;
const LINE_W = 0.85;
const DOT_CAP = 0.62;
const FALLBACK = [100, 116, 139]; // a grey blue until the tokens are read

let started = false;

export function initBackground() {
  if (started) return;
  started = true;
  if (matchMedia('(prefers-reduced-motion: reduce)').matches) return;

  const cv = document.createElement('canvas');
  cv.className = 'bg';
  cv.setAttribute('aria-hidden', 'true');
  document.body.prepend(cv);
  const ctx = cv.getContext('2d');

  let W = 0;
  let H = 0;
  let dpr = 1;
  let pts = [];
  let dot = FALLBACK;
  let ln = FALLBACK;
  const ptr = { x: 0, y: 0, ex: 0, ey: 0, on: false, seen: false };
  let raf = 0;
  const dark = matchMedia('(prefers-color-scheme: dark)');

  function readColours() {
    const cs = getComputedStyle(document.documentElement);
    dot = toRGB(cs.getPropertyValue('--primary')) || FALLBACK;
    ln = toRGB(cs.getPropertyValue('--subtle-fg')) || FALLBACK;
  }

  function size() {
    W = window.innerWidth;
    H = window.innerHeight;
    dpr = Math.min(MAX_DPR, window.devicePixelRatio || 1);
    cv.width = Math.round(W * dpr);
    cv.height = Math.round(H * dpr);
    cv.style.width = W + 'px';
    cv.style.height = H + 'px';
    const n = Math.min(MAX_POINTS, Math.round((W * H) / AREA_PER_POINT));
    pts = [];
    for (let i = 0; i < n; i++) {
      const z = 0.35 + Math.random() * 0.65;
      pts.push({
        x: Math.random() * W,
        y: Math.random() * H,
        vx: (Math.random() * 2 - 1) * 0.055,
        vy: (Math.random() * 2 - 1) * 0.055,
        z,
        r: 1.2 + 1.9 * z,
        dx: 0,
        dy: 0,
        lit: 0,
      });
    }
    cv.dataset.points = String(n);
  }

  function frame() {
    raf = requestAnimationFrame(frame);
    if (ptr.on) {
      ptr.ex += (ptr.x - ptr.ex) * EASE;
      ptr.ey += (ptr.y - ptr.ey) * EASE;
    }
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, W, H);
    for (const p of pts) {
      p.x += p.vx;
      p.y += p.vy;
      if (p.x < -WRAP) p.x = W + WRAP;
      else if (p.x > W + WRAP) p.x = -WRAP;
      if (p.y < -WRAP) p.y = H + WRAP;
      else if (p.y > H + WRAP) p.y = -WRAP;
      p.dx = 0;
      p.dy = 0;
      p.lit = 0;
      if (ptr.on) {
        const ox = ptr.ex - p.x;
        const oy = ptr.ey - p.y;
        const d = Math.hypot(ox, oy);
        if (d < PULL_R) {
          const k = 1 - d / PULL_R;
          if (d > 0) {
            const pull = 13 * p.z * k;
            p.dx = (ox / d) * pull;
            p.dy = (oy / d) * pull;
          }
          p.lit = k * k;
        }
      }
    }
    ctx.lineWidth = LINE_W;
    for (let i = 0; i < pts.length; i++) {
      const a = pts[i];
      const ax = a.x + a.dx;
      const ay = a.y + a.dy;
      for (let j = i + 1; j < pts.length; j++) {
        const b = pts[j];
        const dist = Math.hypot(ax - (b.x + b.dx), ay - (b.y + b.dy));
        if (dist > LINK) continue;
        const t = 1 - dist / LINK;
        const op = t * t * 0.2 * (0.55 + 0.9 * (a.lit + b.lit));
        ctx.strokeStyle = `rgba(${ln[0]},${ln[1]},${ln[2]},${op.toFixed(3)})`;
        ctx.beginPath();
        ctx.moveTo(ax, ay);
        ctx.lineTo(b.x + b.dx, b.y + b.dy);
        ctx.stroke();
      }
    }
    for (const p of pts) {
      const op = Math.min(DOT_CAP, (0.2 + 0.22 * p.z) * (1 + 2 * p.lit));
      ctx.fillStyle = `rgba(${dot[0]},${dot[1]},${dot[2]},${op.toFixed(3)})`;
      ctx.beginPath();
      ctx.arc(p.x + p.dx, p.y + p.dy, p.r * (1 + 0.45 * p.lit), 0, Math.PI * 2);
      ctx.fill();
    }
  }

  // Idle animation in a background tab spins laptop fans up; in dark mode
  // the canvas is hidden by the style sheet, so drawing would be wasted too.
  function run() {
    const want = !document.hidden && !dark.matches;
    if (want && !raf) raf = requestAnimationFrame(frame);
    if (!want && raf) {
      cancelAnimationFrame(raf);
      raf = 0;
    }
  }

  window.addEventListener('resize', size);
  window.addEventListener('pointermove', (e) => {
    ptr.x = e.clientX;
    ptr.y = e.clientY;
    if (!ptr.seen) {
      ptr.ex = ptr.x;
      ptr.ey = ptr.y;
      ptr.seen = true;
    }
    ptr.on = true;
  }, { passive: true });
  document.documentElement.addEventListener('pointerleave', () => { ptr.on = false; });
  window.addEventListener('blur', () => { ptr.on = false; });
  document.addEventListener('visibilitychange', run);
  dark.addEventListener('change', () => { readColours(); run(); });

  readColours();
  size();
  run();
}

// The tokens are written in a colour space a script cannot split directly;
// the canvas converts whatever the browser understands into RGB.
let probe = null;
function toRGB(value) {
  const v = String(value || '').trim();
  if (!v) return null;
  if (!probe) {
    const c = document.createElement('canvas');
    c.width = 1;
    c.height = 1;
    probe = c.getContext('2d', { willReadFrequently: true });
  }
  probe.clearRect(0, 0, 1, 1);
  probe.fillStyle = '#000';
  probe.fillStyle = v;
  probe.fillRect(0, 0, 1, 1);
  const d = probe.getImageData(0, 0, 1, 1).data;
  return [d[0], d[1], d[2]];
}
