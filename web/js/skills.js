// The catalog itself: side tree, sort bar, cards and stars, and the detail
// sheet with credits, install commands, the AI explanation and the download.

import { S, byName, byRel } from './state.js';
import { $, $$, esc, ago, mb, notice } from './util.js';
import * as api from './api.js';

export const ICON = {
  star: '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="m12 3.6 2.6 5.3 5.8.8-4.2 4.1 1 5.8L12 16.9l-5.2 2.7 1-5.8-4.2-4.1 5.8-.8z"/></svg>',
  down: '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="M12 4v11m0 0-4.5-4.5M12 15l4.5-4.5M5 19.5h14"/></svg>',
  close: '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="m6.5 6.5 11 11m0-11-11 11"/></svg>',
  bulb: '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="M9 17.5h6M10 21h4M12 3a6 6 0 0 0-3.6 10.8c.7.6 1.1 1.3 1.1 2.2v.5h5V16c0-.9.4-1.6 1.1-2.2A6 6 0 0 0 12 3z"/></svg>',
  grid: '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><rect x="4" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="4" width="6.5" height="6.5" rx="1.5"/><rect x="4" y="13.5" width="6.5" height="6.5" rx="1.5"/><rect x="13.5" y="13.5" width="6.5" height="6.5" rx="1.5"/></svg>',
  spin: '<span class="spin" aria-hidden="true"></span>',
};

const UNCAT = '(未分类)';
const OTHER = '其它';
// Notices about a refused star fade: the star itself shows it was not taken.
const STAR_NOTICE_FADE_MS = 6000;
const NAME_ORDER = new Intl.Collator('zh-CN');
const SORTS = [['name', '名称'], ['stars', '星标'], ['modified', '修改时间'], ['size', '体积'], ['deps', '依赖数']];

// ---- side tree ----------------------------------------------------------

export function renderTree() {
  const idx = S.idx;
  if (!idx) return;
  const f = S.filter;
  const total = idx.stats?.total ?? 0;
  let h = '<div class="tree-group">';
  h += treeItem('全部技能', total, !f.team && !f.cat, '', '', 'all');
  h += '</div><div class="tree-group"><div class="tree-head">按团队与分类</div>';
  for (const t of idx.teams || []) {
    const teamOn = f.team === t.name && !f.cat;
    const teamIn = f.team === t.name && !!f.cat;
    h += treeItem(t.name, t.count, teamOn, t.name, '', teamIn ? 'team in' : 'team');
    for (const c of t.categories || []) {
      h += treeItem(c.name, c.count, f.team === t.name && f.cat === c.name, t.name, c.name, 'cat');
    }
  }
  h += '</div>';
  $('#tree').innerHTML = h;
}

function treeItem(label, count, on, team, cat, cls) {
  return `<button type="button" class="tree-item ${cls}${on ? ' on' : ''}" data-act="filter" data-team="${esc(team)}" data-cat="${esc(cat)}"${on ? ' aria-current="true"' : ''}>` +
    `<span class="tree-label">${esc(label)}</span><span class="tree-n">${esc(count)}</span></button>`;
}

export function setFilter(team, cat) {
  S.filter = { team: team || null, cat: cat || null };
  S.hits = null;
  S.hitsQ = '';
  S.askRes = null;
  const q = $('#q');
  if (q) q.value = '';
  $('#clearBtn').hidden = true;
}

// ---- visible list -------------------------------------------------------

// Returns [{ s: skill, hit: AskHit|null, kw: search hit|null }] in display order.
export function visibleSkills() {
  const all = (S.idx?.skills || []).filter((s) => !s.isCopy);
  if (S.askRes) {
    const out = [];
    for (const h of S.askRes.hits || []) {
      const s = byName(h.name);
      if (s) out.push({ s, hit: h, kw: null });
    }
    return out;
  }
  if (S.hits) {
    // Hits name their skill by path: two teams' skills may share a name and
    // still match with different excerpts. A hit without a path falls back
    // to its name. The hits give the order; each skill is shown once, at its
    // first hit, in one pass over the hits (thousands at a time).
    const byRelMap = new Map();
    const byNameMap = new Map();
    for (const s of all) {
      byRelMap.set(s.rel, s);
      if (!byNameMap.has(s.name)) byNameMap.set(s.name, []);
      byNameMap.get(s.name).push(s);
    }
    const out = [];
    const taken = new Set();
    for (const h of S.hits) {
      const found = h.rel ? (byRelMap.has(h.rel) ? [byRelMap.get(h.rel)] : []) : byNameMap.get(h.name) || [];
      for (const s of found) {
        if (taken.has(s)) continue;
        taken.add(s);
        out.push({ s, hit: null, kw: h });
      }
    }
    return out;
  }
  let list = all;
  if (S.filter.team) list = list.filter((s) => s.team === S.filter.team);
  if (S.filter.cat) list = list.filter(inCategory(S.filter.team, S.filter.cat));
  // Keys are computed once per skill, not once per comparison, and names
  // are compared by one collator: at thousands of skills a locale-aware
  // comparison built anew for every pair costs most of the sort.
  const key = sortKey(S.sortF);
  const dir = S.sortD === 'asc' ? 1 : -1;
  const keyed = list.map((s) => ({ s, k: key(s) }));
  keyed.sort((a, b) => {
    if (a.k < b.k) return -dir;
    if (a.k > b.k) return dir;
    return NAME_ORDER.compare(a.s.name, b.s.name);
  });
  return keyed.map(({ s }) => ({ s, hit: null, kw: null }));
}

// The service folds the one-skill categories of a large team into one group
// "其它" while its skills keep their own categories: that group holds every
// skill of the team whose category is not listed on its own.
function inCategory(team, cat) {
  const t = (S.idx?.teams || []).find((x) => x.name === team);
  if (cat !== OTHER || !t) return (s) => s.category === cat;
  const listed = new Set((t.categories || []).map((c) => c.name).filter((n) => n !== OTHER));
  return (s) => !listed.has(s.category);
}

// The mirror learns no directory sizes from GitLab's tree listing, so mirrored
// skills come with size 0; a sort by a key that is 0 everywhere would do
// nothing, and is offered only when some size is known.
function sizesKnown() {
  return (S.idx?.skills || []).some((s) => !s.isCopy && s.sizeBytes > 0);
}

function sortKey(f) {
  switch (f) {
    case 'name': return (s) => s.name.toLowerCase();
    case 'stars': return (s) => S.stars[s.rel] || 0;
    case 'size': return (s) => s.sizeBytes || 0;
    case 'deps': return (s) => (s.deps ? s.deps.length : 0);
    default: return (s) => s.modifiedAt || 0;
  }
}

export function setSort(field, dir) {
  if (field) {
    S.sortF = field;
    S.sortD = field === 'name' ? 'asc' : 'desc';
  }
  if (dir) S.sortD = dir;
}

export function renderList() {
  if (!S.idx) return;
  const sorts = sizesKnown() ? SORTS : SORTS.filter(([f]) => f !== 'size');
  if (!sorts.some(([f]) => f === S.sortF)) setSort('modified', null);
  const searching = !!(S.askRes || S.hits);
  // With only the first screen here, a list other than the opening one
  // waits for the whole catalog, which redraws the list when it arrives.
  const waiting = !!S.part && (searching || S.filter.team || S.sortF !== 'modified' || S.sortD !== 'desc');
  const rows = waiting ? [] : visibleSkills();
  if (S.part) $('#list').setAttribute('aria-busy', 'true');
  else $('#list').removeAttribute('aria-busy');
  document.body.classList.toggle('searching', searching);

  let title;
  if (S.askRes) title = 'AI 推荐';
  else if (S.hits) title = '匹配结果';
  else if (S.filter.team && S.filter.cat) title = S.filter.team + ' · ' + S.filter.cat;
  else if (S.filter.team) title = S.filter.team;
  else title = '全部技能';
  // The title already says "AI 推荐"; only a fallback needs saying that the
  // ranking was done by keywords instead.
  let count = (S.part ? S.part.listed : rows.length) + ' 个';
  if (waiting) count = '';
  if (S.askRes && S.askRes.fallback) count += '　·　关键词匹配';
  $('#toolbar').innerHTML = `<h1 class="list-title">${esc(title)}</h1><span class="list-count">${esc(count)}</span>`;

  let sb = '<span class="sort-label">排序</span><div class="seg small" role="group" aria-label="排序字段">';
  for (const [f, label] of sorts) {
    const on = S.sortF === f;
    sb += `<button type="button" data-sort="${f}" class="${on ? 'on' : ''}" aria-pressed="${on}">${label}</button>`;
  }
  sb += '</div><div class="seg small" role="group" aria-label="排序方向">';
  for (const [d, label] of [['asc', '正排'], ['desc', '倒排']]) {
    const on = S.sortD === d;
    sb += `<button type="button" data-dir="${d}" class="${on ? 'on' : ''}" aria-pressed="${on}">${label}</button>`;
  }
  sb += '</div>';
  $('#sortBar').innerHTML = sb;

  if (!rows.length) {
    mountList([]);
    $('#list').innerHTML = waiting ? '<p class="empty">正在读取全部技能…</p>' : '<p class="empty">没有找到相关技能</p>';
    return;
  }
  mountList(rows);
}

// ---- windowed list ------------------------------------------------------

// Thousands of cards at once would put tens of thousands of elements on the
// page and make every redraw slow. The list is cut into chunks of CHUNK cards
// and only the chunks within AHEAD_PX of the window hold their cards; the
// others stay as empty blocks of their measured height (an estimate until
// first shown), so the scroll bar, the scroll position and the page's length
// stay true. Searching the catalog is the page's own search, which covers
// every skill, shown or not.
const CHUNK = 30;
const AHEAD_PX = 1200;
// A list this short is drawn whole: its few thousand elements cost less
// than watching it.
const WHOLE_UP_TO = 120;
// Before any chunk has been measured: a guess of a card's share of the height.
const CARD_GUESS_PX = 100;

// { rows, chunks: [{ el, from, to, shown, h }], io }
let win = null;
// Measured chunk heights by what they show, so a redraw of the same cards
// (a star, a sort back and forth) keeps every block's height; and the
// average height per card, for blocks not yet measured.
let heights = new Map();
let seenPx = 0;
let seenCards = 0;
let listWidth = 0;
const MAX_HEIGHTS = 4000;

function chunkKey(rows, from, to) {
  let k = S.hitsQ + '\u0000' + (S.askRes ? 'ai' : '');
  for (let i = from; i < to; i++) k += '\u0000' + rows[i].s.rel;
  return k;
}

function mountList(rows) {
  if (win?.io) win.io.disconnect();
  win = null;
  const list = $('#list');
  if (!rows.length) return;
  checkWidth(list);
  const chunks = [];
  let h = '';
  for (let from = 0, i = 0; from < rows.length; from += CHUNK, i++) {
    const to = Math.min(rows.length, from + CHUNK);
    // The keys name every card; with nothing measured yet they are not built.
    const h0 = heights.size ? heights.get(chunkKey(rows, from, to)) || 0 : 0;
    chunks.push({ el: null, from, to, shown: false, h: h0 });
    h += `<div class="chunk" data-chunk="${i}"></div>`;
  }
  list.innerHTML = h;
  win = { rows, chunks, io: null };
  const els = list.children;
  chunks.forEach((c, i) => {
    c.el = els[i];
    placeHold(c);
  });
  // The first screen alone is drawn as the whole list will be: in blocks.
  if (rows.length <= WHOLE_UP_TO && !S.part) {
    for (const c of chunks) showChunk(c);
    return;
  }
  // What is in view now is drawn now, not a frame later; the blocks below it
  // then take their estimate from the cards just measured.
  const bottom = window.innerHeight + AHEAD_PX;
  let last = -1;
  for (let i = 0; i < chunks.length; i++) {
    const r = chunks[i].el.getBoundingClientRect();
    if (r.top > bottom) break;
    if (r.bottom >= -AHEAD_PX) {
      showChunk(chunks[i]);
      last = i;
    }
  }
  for (let i = 0; i <= last; i++) measure(chunks[i]);
  for (let i = last + 1; i < chunks.length; i++) if (!chunks[i].h) placeHold(chunks[i]);
  watchFocus(list);
  win.io = new IntersectionObserver(onChunks, { rootMargin: `${AHEAD_PX}px 0px` });
  for (const c of chunks) win.io.observe(c.el);
}

function checkWidth(list) {
  const w = list.clientWidth;
  if (w === listWidth) return;
  // Another width wraps the cards anew: measured heights no longer hold.
  heights = new Map();
  seenPx = 0;
  seenCards = 0;
  listWidth = w;
}

function measure(c) {
  if (!c.shown) return;
  c.h = c.el.getBoundingClientRect().height;
  if (!c.h) return;
  if (heights.size >= MAX_HEIGHTS) heights = new Map();
  heights.set(chunkKey(win.rows, c.from, c.to), c.h);
  seenPx += c.h;
  seenCards += c.to - c.from;
}

function placeHold(c) {
  const perCard = seenCards ? seenPx / seenCards : CARD_GUESS_PX;
  c.el.style.height = (c.h || Math.round((c.to - c.from) * perCard)) + 'px';
}

function showChunk(c) {
  if (c.shown) return;
  c.shown = true;
  c.el.innerHTML = win.rows.slice(c.from, c.to).map(card).join('');
  c.el.style.height = '';
}

function hideChunk(c) {
  if (!c.shown || c.el.contains(document.activeElement)) return;
  measure(c);
  c.shown = false;
  c.el.innerHTML = '';
  placeHold(c);
}

// Tab moves focus card by card faster than the observer draws ahead: focus
// in a chunk draws its neighbours at once, so Tab and Shift+Tab walk the
// whole list instead of leaving it at the end of what was drawn.
let focusWatched = false;
function watchFocus(list) {
  if (focusWatched) return;
  focusWatched = true;
  list.addEventListener('focusin', (e) => {
    const el = e.target.closest('.chunk');
    if (!win || !el) return;
    const i = Number(el.dataset.chunk);
    for (const c of [win.chunks[i - 1], win.chunks[i + 1]]) if (c) showChunk(c);
  });
}

function onChunks(entries) {
  // A hidden list (the wish wall is shown) intersects nothing; its chunks
  // keep what they hold until it is shown again.
  const list = $('#list');
  if (!win || !list.offsetParent) return;
  checkWidth(list);
  for (const e of entries) {
    const c = win.chunks[Number(e.target.dataset.chunk)];
    if (!c) continue;
    if (e.isIntersecting) showChunk(c);
    else hideChunk(c);
  }
}

function starBtn(s, extra = '') {
  const on = S.mine.has(s.rel);
  const n = S.stars[s.rel] || 0;
  const tip = on ? '取消星标' : '标记为好用';
  return `<button type="button" class="star${on ? ' on' : ''}${extra}" data-star="${esc(s.rel)}" data-tip="${tip}" aria-label="${tip}" aria-pressed="${on}">` +
    `${ICON.star}<span class="star-n">${n ? n : ''}</span></button>`;
}

function markFirst(text, q) {
  const t = String(text || '');
  if (!q) return esc(t);
  const lt = t.toLowerCase();
  const lq = q.toLowerCase();
  const i = lt.indexOf(lq);
  // Lower-casing can change lengths for a few scripts; then offsets into the
  // lower-cased text no longer fit the original, so nothing is emphasised.
  if (i < 0 || lt.length !== t.length) return esc(t);
  return esc(t.slice(0, i)) + '<mark>' + esc(t.slice(i, i + lq.length)) + '</mark>' + esc(t.slice(i + lq.length));
}

function metaLine(s) {
  const parts = [];
  parts.push(s.category && s.category !== UNCAT ? s.team + ' · ' + s.category : s.team);
  if (s.byline) parts.push(s.byline);
  if (s.deps && s.deps.length) parts.push('依赖 ' + s.deps.length);
  if (s.fileCount) parts.push(s.fileCount + ' 文件');
  if (s.modifiedAt) parts.push(ago(s.modifiedAt));
  // Each separator stays at the end of the part before it, and lines may break
  // only after it, so no line of a wrapped meta line begins with "·".
  const last = parts.length - 1;
  return parts.map((x, i) => `<span class="m">${esc(x)}${i < last ? '<span class="dot">·</span>' : ''}</span>`).join('<wbr>');
}

function card({ s, hit, kw }) {
  const sel = S.sel === s.rel ? ' sel' : '';
  let h = `<article class="card${sel}" tabindex="0" data-open="${esc(s.name)}" data-rel="${esc(s.rel)}" aria-label="${esc(s.name)}">`;
  h += '<div class="card-head">';
  h += `<h3 class="card-name mono">${esc(s.name)}</h3>`;
  if (hit && hit.score) h += `<span class="score score-${esc(hit.score)}">${esc(hit.score)}</span>`;
  h += starBtn(s);
  h += '</div>';
  if (s.zhName) h += `<div class="card-zh">${esc(s.zhName)}</div>`;
  if (hit && hit.reason) h += `<div class="reason">${esc(hit.reason)}</div>`;
  // A short description found whole would be shown twice; the match is then
  // emphasised in the description itself.
  const whole = kw && kw.where === 'description' && kw.excerpt === s.description;
  h += s.description
    ? `<p class="card-desc">${whole ? markFirst(s.description, S.hitsQ) : esc(s.description)}</p>`
    : '<p class="card-desc none">（暂无说明）</p>';
  if (kw && kw.where && kw.where !== 'name' && kw.excerpt && !whole) {
    h += `<p class="excerpt"><span class="where">${kw.where === 'body' ? '正文' : '说明'}</span>${markFirst(kw.excerpt, S.hitsQ)}</p>`;
  }
  h += `<div class="meta">${metaLine(s)}</div>`;
  h += '</article>';
  return h;
}

export function markSelected() {
  for (const el of $$('#list .card')) el.classList.toggle('sel', el.dataset.rel === S.sel);
}

// ---- stars --------------------------------------------------------------

// Star answers, with when they came: an index asked for before a star was
// toggled may carry the count from before, and must not undo it.
let starAnswers = [];

export function keepStarsSince(sent) {
  starAnswers = starAnswers.filter((a) => a.at >= sent);
  for (const a of starAnswers) {
    S.stars[a.rel] = a.count;
    if (a.on) S.mine.add(a.rel);
    else S.mine.delete(a.rel);
  }
}

export async function toggleStar(btn) {
  const rel = btn.dataset.star;
  for (const b of $$(`[data-star]`)) if (b.dataset.star === rel) b.disabled = true;
  try {
    const r = await api.star(rel);
    if (!r.ok) {
      const inSheet = !!btn.closest('#sheet');
      notice('操作没成功，请再试一次', { in: inSheet ? $('#sheetNotes') : undefined, key: 'star', fade: STAR_NOTICE_FADE_MS });
    } else {
      S.stars[rel] = r.count;
      if (r.on) S.mine.add(rel);
      else S.mine.delete(rel);
      starAnswers.push({ rel, count: r.count, on: !!r.on, at: performance.now() });
    }
  } catch {
    // Starring must never interrupt browsing; the star is redrawn as it was.
  }
  // Only an order by stars moves cards; otherwise the stars are redrawn
  // where they are, and the list keeps its place and its cards.
  if (S.sortF === 'stars' && !S.hits && !S.askRes) {
    renderList();
  } else {
    const s = byRel(rel);
    for (const b of $$('#list [data-star]')) if (b.dataset.star === rel && s) b.outerHTML = starBtn(s);
  }
  renderSheetStar();
}

// ---- detail sheet -------------------------------------------------------

let sheetSeq = 0;
let osTab = guessOS();
// Where focus goes back when the sheet closes: the card that opened it (found
// again by path, since the list may have been redrawn meanwhile), else the
// element that had the focus.
let opener = null;
let openerRel = null;

function guessOS() {
  const p = String(navigator.platform || navigator.userAgentData?.platform || '').toLowerCase();
  if (p.includes('win')) return 'win';
  if (p.includes('mac')) return 'mac';
  return 'linux';
}

const dirOf = (s) => s.dirName || s.name;

// Opens the sheet on one skill record: the one of the card that was chosen,
// never another skill that bears the same name.
export async function openSheet(s) {
  if (!s) return;
  if (!S.sel) {
    opener = document.activeElement;
    openerRel = opener?.closest?.('#list .card')?.dataset.rel || null;
  }
  S.sel = s.rel;
  const seq = ++sheetSeq;
  markSelected();
  renderSheetHead(s);
  $('#sheetNotes').innerHTML = '';
  $('#sheetBody').innerHTML = '<p class="loading">正在读取…</p>';
  $('#sheetBody').scrollTop = 0;
  document.body.classList.add('sheet-open');
  $('#sheet').setAttribute('aria-hidden', 'false');
  $('#sheet').focus({ preventScroll: true });
  let d;
  // How the skills client installs it comes beside the detail; without it
  // the sheet still shows everything else.
  const inst = api.install(s.name, s.rel).catch(() => null);
  try {
    d = await api.skill(s.name, s.rel);
  } catch {
    if (seq !== sheetSeq) return;
    $('#sheetBody').innerHTML = '<p class="loading">这个技能暂时读取不到，稍后再打开一次</p>';
    return;
  }
  if (seq !== sheetSeq) return; // another skill was opened meanwhile
  renderSheetBody(s, d);
  const how = await inst;
  const box = $('#cliInstall');
  if (seq === sheetSeq && box) box.outerHTML = cliBlock(s, how);
}

export function closeSheet() {
  if (!S.sel) return;
  S.sel = null;
  sheetSeq++;
  document.body.classList.remove('sheet-open');
  $('#sheet').setAttribute('aria-hidden', 'true');
  markSelected();
  const card = openerRel && $$('#list .card').find((c) => c.dataset.rel === openerRel);
  const back = card || (opener && opener.isConnected ? opener : null);
  if (back) back.focus({ preventScroll: true });
  opener = null;
  openerRel = null;
}

// The sheet is a modal dialog: Tab and Shift+Tab go round its own controls
// and never reach the page behind the overlay.
export function keepFocusInSheet(e) {
  const sheet = $('#sheet');
  const all = $$('button, [href], input, textarea, select, [tabindex]:not([tabindex="-1"])', sheet)
    .filter((el) => !el.disabled && el.getClientRects().length);
  if (!all.length) {
    e.preventDefault();
    sheet.focus();
    return;
  }
  const first = all[0];
  const last = all[all.length - 1];
  const at = document.activeElement;
  if (!sheet.contains(at) || at === sheet) {
    e.preventDefault();
    (e.shiftKey ? last : first).focus();
  } else if (e.shiftKey && at === first) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && at === last) {
    e.preventDefault();
    first.focus();
  }
}

function renderSheetHead(s) {
  const badges = [];
  badges.push(s.category && s.category !== UNCAT ? s.team + ' · ' + s.category : s.team);
  if (s.sizeBytes > 0) badges.push(mb(s.sizeBytes));
  if (s.fileCount) badges.push(s.fileCount + ' 文件');
  $('#sheetHead').innerHTML =
    '<div class="sheet-title">' +
    `<h2 id="sheetName" class="sheet-name mono">${esc(s.name)}</h2>` +
    (s.zhName ? `<div class="sheet-zh">${esc(s.zhName)}</div>` : '') +
    `<div class="badges">${badges.map((b) => `<span class="badge">${esc(b)}</span>`).join('')}</div>` +
    '</div><div class="sheet-acts">' +
    `<span id="sheetStar">${starBtn(s, ' big')}</span>` +
    `<button type="button" class="btn primary" data-act="download" data-name="${esc(s.name)}" data-rel="${esc(s.rel)}">${ICON.down}<span>下载</span></button>` +
    `<button type="button" class="btn ghost icon-only" data-act="close" aria-label="关闭" data-tip="关闭">${ICON.close}<span class="sr">关闭</span></button>` +
    '</div>';
}

export function renderSheetStar() {
  if (!S.sel) return;
  const s = byRel(S.sel);
  const box = $('#sheetStar');
  if (s && box) box.innerHTML = starBtn(s, ' big');
}

function section(title, inner, cls = '') {
  return `<section class="sec ${cls}"><h3 class="sec-title">${title}</h3>${inner}</section>`;
}

function renderSheetBody(s, d) {
  let h = '';
  h += section('说明', s.description
    ? `<p class="desc-full">${esc(s.description)}</p>`
    : '<p class="muted">（暂无说明）</p>');
  h += section('署名', credits(s));
  h += section('AI 解释',
    '<div id="explain" class="explain">' +
    `<button type="button" class="btn" data-act="explain" data-name="${esc(s.name)}" data-rel="${esc(s.rel)}">生成解释</button>` +
    '<p class="hint">原文是写给模型读的。点一下，转成结构化的中文说明。</p></div>');
  h += section('装到本机', '<div id="install">' + installBlock(s) + '</div><div id="cliInstall"></div>');
  // The service writes the map with its keys sorted; the rows follow the
  // agent table instead, which is the order people know the agents in.
  const inv = d && d.invoke ? Object.entries(d.invoke) : [];
  const order = (S.env?.agents || []).map((a) => a.name);
  const rank = (k) => (order.includes(k) ? order.indexOf(k) : order.length);
  inv.sort((a, b) => rank(a[0]) - rank(b[0]));
  h += section('怎么调用', inv.length
    ? '<dl class="kv invoke">' + inv.map(([k, v]) => `<dt>${esc(k)}</dt><dd class="mono">${esc(v)}</dd>`).join('') + '</dl>'
    : '<p class="muted">—</p>');
  h += section('依赖的技能', s.deps && s.deps.length
    ? '<div class="badges">' + s.deps.map(depBadge).join('') + '</div>'
    : '<p class="muted">无依赖，可独立使用</p>');
  let loc = `<dt>路径</dt><dd class="mono">${esc(s.rel)}</dd><dt>文件数</dt><dd>${esc(s.fileCount || 0)}</dd>`;
  if (s.sizeBytes > 0) loc += `<dt>体积</dt><dd>${esc(mb(s.sizeBytes))}</dd>`;
  h += section('仓库位置', `<dl class="kv">${loc}</dl>`);
  $('#sheetBody').innerHTML = h;
}

// A dependency names a skill by its name or its directory name; when it
// leads to a skill of the catalog the badge opens that skill.
function depBadge(dep) {
  const all = S.idx?.skills || [];
  const t = all.find((x) => !x.isCopy && x.name === dep) || all.find((x) => !x.isCopy && x.dirName === dep);
  if (t) return `<button type="button" class="badge link mono" data-open="${esc(t.name)}" data-rel="${esc(t.rel)}">${esc(dep)}</button>`;
  return `<span class="badge mono">${esc(dep)}</span>`;
}

function credits(s) {
  let h = '';
  if (s.byline) {
    // Without an author the service writes the byline as "name（提交人）";
    // under the label 提交人 that would say it twice.
    const who = s.author ? s.byline : s.byline.replace(/（提交人）$/, '');
    h += `<p class="byline"><span class="lbl">${s.author ? '作者' : '提交人'}</span><b>${esc(who)}</b></p>`;
  }
  const cs = s.contributors || [];
  if (cs.length === 1) {
    h += `<p class="contrib-one">${esc(cs[0].name)}<span class="muted">${esc(cs[0].commits)} 次提交</span></p>`;
  } else if (cs.length >= 2) {
    const top = Math.max(1, ...cs.map((c) => c.commits || 0));
    h += '<div class="contribs">' + cs.map((c) => {
      const pct = Math.max(8, ((c.commits || 0) / top) * 100);
      return `<div class="contrib"><span class="c-name">${esc(c.name)}</span>` +
        `<span class="c-bar"><i style="width:${pct.toFixed(1)}%"></i></span>` +
        `<span class="c-n">${esc(c.commits)}</span></div>`;
    }).join('') + '</div>';
  }
  if (s.modifiedBy) {
    h += `<p class="last-mod muted">最近由 ${esc(s.modifiedBy)} 修改　${s.modifiedAt ? esc(ago(s.modifiedAt)) : ''}</p>`;
  }
  return h || '<p class="muted">还没有提交记录</p>';
}

// ---- install commands ---------------------------------------------------

// The commands are pasted into a shell, so a directory name is quoted
// whenever it holds anything a shell would read as syntax.
function shQuote(s) {
  if (/^[\p{L}\p{N}_@%+=:,.\/~-]+$/u.test(s)) return s;
  return "'" + s.replace(/'/g, `'"'"'`) + "'";
}

// Inside PowerShell double quotes, $ and the backtick expand and the various
// double quotes end the string; escape them with the backtick.
function psInner(s) {
  return s.replace(/[`$"\u201c\u201d\u201e]/g, (c) => '`' + c);
}

// The download address names the skill; when another skill (a .agents copy,
// another team's skill) bears the same name, the path goes along so the
// command installs the skill this sheet shows.
function nameShared(s) {
  return (S.idx?.skills || []).some((x) => x.name === s.name && x.rel !== s.rel);
}

export function installCmd(s, os) {
  const dir = dirOf(s);
  const url = location.origin + '/dl/' + encodeURIComponent(s.name) + '.zip' +
    (nameShared(s) ? '?rel=' + encodeURIComponent(s.rel) : '');
  if (os === 'win') {
    const tmp = '$env:TEMP\\' + psInner(dir) + '.zip';
    return `iwr "${url}" -OutFile "${tmp}"; Expand-Archive -Force "${tmp}" "$env:USERPROFILE\\.claude\\skills\\"`;
  }
  const zip = shQuote('/tmp/' + dir + '.zip');
  return `curl -fsSL "${url}" -o ${zip} && unzip -oq ${zip} -d ~/.claude/skills/`;
}

function installBlock(s) {
  const tabs = [['win', 'Windows'], ['mac', 'macOS'], ['linux', 'Linux']];
  let h = '<div class="os-tabs seg small" role="tablist">';
  for (const [k, label] of tabs) {
    const on = osTab === k;
    h += `<button type="button" role="tab" data-os="${k}" class="${on ? 'on' : ''}" aria-selected="${on}">${label}</button>`;
  }
  h += '</div>';
  h += '<div class="cmd"><pre id="cmdText" class="mono">' + esc(installCmd(s, osTab)) + '</pre>' +
    '<button type="button" class="btn small copy" data-act="copy">复制</button></div>';
  h += `<p class="hint">${osTab === 'win' ? 'PowerShell 里整行粘贴，回车即可' : '终端里整行粘贴，回车即可'}</p>`;
  h += '<p class="note"><code>~/.claude/skills</code> 同时被 Claude Code 和 OpenCode 读取；' +
    '装给 Codex 或 Pi 时，把命令末尾的 <code>.claude</code> 换成 <code>.agents</code>。</p>';
  return h;
}

// The `skills` command-line client installs from the catalog's discovery
// index into any of its agents' folders, and keeps the skill up to date.
// scope is the index the skill is found in ("" for the whole catalog, a
// team or category path when its name is shared); null when the client
// cannot install it, and the service says why in one line.
export function cliCmd(s, inst) {
  return `npx skills add ${shQuote(location.origin + inst.scope)} --skill ${s.name}`;
}

export function bundleCmd(s) {
  return `npx skills add ${location.origin}/b/${encodeURIComponent(s.name)} -y`;
}

function cliBlock(s, inst) {
  if (!inst) return '<div id="cliInstall"></div>';
  let h = '<div id="cliInstall" class="cli">';
  h += '<p class="cli-title">用 skills 命令安装</p>';
  if (inst.reason) h += `<p class="note cli-why">${esc(inst.reason)}</p>`;
  if (inst.scope !== null && inst.scope !== undefined) {
    h += '<div class="cmd"><pre id="cliText" class="mono">' + esc(cliCmd(s, inst)) + '</pre>' +
      '<button type="button" class="btn small copy" data-act="copy" data-for="cliText">复制</button></div>';
    h += '<p class="hint">需要 Node.js；命令会问装给哪些 agent，加 <code>-a claude-code</code> 可直接指定</p>';
  }
  if (inst.bundle) {
    h += '<div class="cmd"><pre id="bundleText" class="mono">' + esc(bundleCmd(s)) + '</pre>' +
      '<button type="button" class="btn small copy" data-act="copy" data-for="bundleText">复制</button></div>';
    h += '<p class="hint">连同它依赖的技能一起装</p>';
  }
  return h + '</div>';
}

export function setOS(os) {
  osTab = os;
  const s = S.sel && byRel(S.sel);
  if (s && $('#install')) $('#install').innerHTML = installBlock(s);
}

export async function copyCmd(btn) {
  const pre = $('#' + (btn.dataset.for || 'cmdText'));
  if (!pre) return;
  const text = pre.textContent;
  let ok = false;
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      ok = true;
    }
  } catch {
    ok = false;
  }
  if (ok) {
    btn.textContent = '已复制';
  } else {
    const r = document.createRange();
    r.selectNodeContents(pre);
    const sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(r);
    btn.textContent = '已选中，按 Ctrl+C';
  }
  clearTimeout(btn._t);
  btn._t = setTimeout(() => { btn.textContent = '复制'; }, 1800);
}

// ---- AI explanation -----------------------------------------------------

const EXPLAIN_FAIL = '这次没能生成，可以再试一次。';

export async function runExplain(btn) {
  const name = btn.dataset.name;
  const rel = btn.dataset.rel || '';
  const again = btn.dataset.again === '1';
  const box = $('#explain');
  btn.disabled = true;
  btn.innerHTML = ICON.spin + '<span>正在解释…</span>';
  const hint = box.querySelector('.hint');
  if (hint) hint.remove();
  let r;
  try {
    r = await api.explain(name, again, rel);
  } catch {
    if (S.sel !== rel || !document.contains(box)) return;
    box.innerHTML = `<p class="warn">${EXPLAIN_FAIL}</p>` + retryBtn(name, rel, again);
    return;
  }
  if (S.sel !== rel || !document.contains(box)) return;
  if (!r || !r.ok || !r.explain) {
    box.innerHTML = `<p class="warn">${EXPLAIN_FAIL}上面的说明和原文不受影响。</p>` + retryBtn(name, rel, again);
    return;
  }
  box.innerHTML = explainView(r.explain) +
    `<button type="button" class="btn small" data-act="explain" data-name="${esc(name)}" data-rel="${esc(rel)}" data-again="1">重新生成</button>`;
}

function retryBtn(name, rel, again) {
  return `<button type="button" class="btn small" data-act="explain" data-name="${esc(name)}" data-rel="${esc(rel)}"${again ? ' data-again="1"' : ''}>重试</button>`;
}

const blank = (t) => !t || !String(t).trim();

function explainView(e) {
  let h = '<dl class="kv explain-dl">';
  for (const [k, label] of [['what', '做什么'], ['when', '何时用'], ['need', '需准备'], ['how', '怎么跑']]) {
    if (!blank(e[k])) h += `<dt>${label}</dt><dd class="pre">${esc(e[k])}</dd>`;
  }
  h += '</dl>';
  if (!blank(e.caveat)) h += `<p class="caveat"><b>注意</b>　<span class="pre">${esc(e.caveat)}</span></p>`;
  if (e.thin) h += '<p class="thin">原文信息较少，以上内容多为推断，仅供参考。</p>';
  h += '<p class="ai-foot">内容为 AI 理解，以仓库原文为准</p>';
  return h;
}

// ---- download -----------------------------------------------------------

export async function downloadSkill(btn) {
  const name = btn.dataset.name;
  const s = (btn.dataset.rel && byRel(btn.dataset.rel)) || byName(name);
  if (!s) return;
  btn.disabled = true;
  btn.innerHTML = ICON.spin + '<span>打包中</span>';
  let blob;
  try {
    blob = await api.download(s.name, s.rel);
  } catch {
    btn.disabled = false;
    btn.innerHTML = ICON.down + '<span>重试</span>';
    // Told in the sheet, where the button was pressed: the page behind the
    // overlay is out of view.
    notice(esc(name) + ' 这次没能下载下来，请再试一次。', { in: $('#sheetNotes'), key: 'download' });
    return;
  }
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = dirOf(s) + '.zip';
  a.hidden = true;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
  btn.innerHTML = ICON.down + '<span>已下载</span>';
  setTimeout(() => {
    btn.disabled = false;
    btn.innerHTML = ICON.down + '<span>重新下载</span>';
  }, 1600);
}
