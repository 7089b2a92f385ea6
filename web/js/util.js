// Small DOM and formatting helpers shared by the catalog page, the wish wall
// and the admin page.

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

const ENT = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

// Every text that came from the server passes through here before it goes
// into HTML. Attributes are always written with double quotes, so the single
// quote needs no entity.
export function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s).replace(/[&<>"]/g, (c) => ENT[c]);
}

export function ago(ts) {
  const d = Math.floor((Date.now() / 1000 - ts) / 86400);
  if (d < 1) return '今天';
  if (d < 30) return d + ' 天前';
  if (d < 365) return Math.floor(d / 30) + ' 个月前';
  return Math.floor(d / 365) + ' 年前';
}

export function mb(n) {
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  return Math.max(1, Math.round(n / 1024)) + ' KB';
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A notice shows where the visitor acted: under the search row (inside the
// sticky header, so it is in view however far the list was scrolled), or
// inside the detail sheet for what was done there (the page behind the
// sheet is covered). A notice with a key replaces the earlier one of that key:
// a second cooldown message is news about the same thing, not another thing.
// One with fade (milliseconds) goes away by itself; others stay until the
// page is reloaded or, in the sheet, until another skill is opened.
export function notice(html, opts = {}) {
  const area = opts.in || $('#notices');
  if (opts.key) {
    for (const old of $$('.notice')) if (old.dataset.key === opts.key) old.remove();
  }
  const box = document.createElement('div');
  box.className = 'notice';
  box.setAttribute('role', 'status');
  if (opts.key) box.dataset.key = opts.key;
  box.innerHTML = html;
  area.append(box);
  if (opts.fade) {
    setTimeout(() => {
      box.classList.add('gone');
      setTimeout(() => box.remove(), 400);
    }, opts.fade);
  }
  return box;
}

export function tipOn(ev, html) {
  const tip = $('#tip');
  if (!tip) return;
  tip.innerHTML = html;
  tip.hidden = false;
  const w = tip.offsetWidth;
  const h = tip.offsetHeight;
  const x = Math.max(10, Math.min(ev.clientX + 14, window.innerWidth - 10 - w));
  const y = Math.max(4, ev.clientY - 10 - h);
  tip.style.left = x + 'px';
  tip.style.top = y + 'px';
}

export function tipOff() {
  const tip = $('#tip');
  if (tip) tip.hidden = true;
}
