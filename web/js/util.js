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

// Notices stay until the page is reloaded: they tell about something the
// visitor did, and disappearing text would be easy to miss.
export function notice(html) {
  const box = document.createElement('div');
  box.className = 'notice';
  box.setAttribute('role', 'status');
  box.innerHTML = html;
  $('#notices').append(box);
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
