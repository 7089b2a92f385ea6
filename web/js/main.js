// Entry of the catalog page: boot, view switching, search, and the event
// delegation that connects clicks and keys to the modules.

import { S, byName, byRel } from './state.js';
import { $, esc, sleep, notice, tipOn, tipOff } from './util.js';
import * as api from './api.js';
import * as sk from './skills.js';
import { renderMetrics, renderCharts, toggleOverview } from './charts.js';
import { initBackground } from './bg.js';
import * as wl from './wishes.js';

const POLL_MS = 400;
const HISTORY_TRIES = 200;
const HISTORY_MS = 1500;
const DEBOUNCE_MS = 160;
// A cooldown message matters for a few seconds; after that it is only clutter.
const NOTICE_FADE_MS = 6000;
const BAR = { syncing: 30, scanning: 88, ready: 100 };
const PH = {
  kw: '搜技能名、说明，或正文里的任何内容',
  ai: '描述你遇到的问题，不用知道技能叫什么⋯⋯按回车提交',
};

// ---- boot ---------------------------------------------------------------

async function boot() {
  for (;;) {
    let st;
    try {
      st = await api.status();
    } catch {
      await sleep(POLL_MS);
      continue;
    }
    $('#bootMsg').textContent = st.message || '准备中…';
    $('#bootBar').style.width = (Object.hasOwn(BAR, st.phase) ? BAR[st.phase] : 20) + '%';
    if (st.phase === 'error') {
      $('#bootMsg').textContent = '暂时打不开';
      $('#bootErr').hidden = false;
      document.body.classList.add('boot-failed');
      return;
    }
    if (st.phase === 'ready') {
      const sent = performance.now();
      const whole = api.indexLater();
      try {
        const [ix, env, ai] = await Promise.all([firstScreen(whole), api.env().catch(() => null), api.aiStatus()]);
        S.status = st;
        S.env = env;
        S.ai = ai;
        takeIndex(ix, sent);
        if (S.part) takeWhole(whole, sent);
        break;
      } catch {
        // The index is read again on the next round.
      }
    }
    await sleep(POLL_MS);
  }
  $('#boot').remove();
  document.body.classList.remove('booting');
  initBackground();
  renderViewBtn();
  renderCatalog();
  if (!S.status.hasHistory) waitHistory();
  loadMe();
}

// The list's first screen comes in a small answer of its own (the whole
// catalog is megabytes at thousands of skills); the whole index when the
// first screen cannot be had.
function firstScreen(whole) {
  return api.indexFirst().catch(() => whole());
}

// The whole catalog, asked for beside the first screen, is read once the
// first screen has been drawn: reading and parsing megabytes of JSON hold
// the page's one thread, and would otherwise come before the first cards.
async function takeWhole(read, sent) {
  // After the next frame; a page in the background, which draws no frames,
  // goes on after a while all the same.
  await new Promise((r) => {
    requestAnimationFrame(() => setTimeout(r, 0));
    setTimeout(r, 250);
  });
  for (;;) {
    let ix;
    try {
      ix = await read();
    } catch {
      await sleep(POLL_MS);
      if (!S.part) return;
      sent = performance.now();
      read = () => api.index();
      continue;
    }
    // The history wait may have brought a newer whole index meanwhile.
    if (!S.part) return;
    // Parsing the answer was one task; drawing it is the next, so input
    // waiting in between is served.
    await sleep(0);
    // A card the visitor has reached by keyboard keeps the focus when the
    // list is drawn anew.
    const at = document.activeElement?.closest?.('#list .card')?.dataset.rel;
    takeIndex(ix, sent);
    renderCatalog();
    if (at) [...document.querySelectorAll('#list .card')].find((c) => c.dataset.rel === at)?.focus({ preventScroll: true });
    return;
  }
}

// sent: when the request for ix went out; stars toggled since then are kept.
function takeIndex(ix, sent) {
  S.idx = ix.index || { skills: ix.skills || [], teams: ix.teams || [], stats: {} };
  S.part = ix.partial || null;
  S.stars = ix.stars || {};
  if (ix.mine) S.mine = new Set(ix.mine);
  sk.keepStarsSince(sent);
}

function renderCatalog() {
  renderHeadLine();
  renderMetrics();
  renderCharts();
  sk.renderTree();
  sk.renderList();
}

function renderHeadLine() {
  let t = 0;
  for (const s of S.idx?.skills || []) if (!s.isCopy && s.modifiedAt > t) t = s.modifiedAt;
  if (!t) t = S.status?.syncedAt || 0;
  const el = $('#headLine');
  if (!t) {
    el.textContent = '';
    return;
  }
  const d = new Date(t * 1000);
  el.textContent = '最新 skill 上线时间：' + d.getFullYear() + '年' + (d.getMonth() + 1) + '月' + d.getDate() + '日';
}

async function waitHistory() {
  for (let i = 0; i < HISTORY_TRIES; i++) {
    await sleep(HISTORY_MS);
    let st;
    try {
      st = await api.status();
    } catch {
      continue;
    }
    if (!st.hasHistory) continue;
    try {
      const sent = performance.now();
      const ix = await api.index();
      S.status = st;
      takeIndex(ix, sent);
    } catch {
      continue;
    }
    renderCatalog();
    return;
  }
}

async function loadMe() {
  try {
    const m = await api.me();
    S.me = m.me || '';
    S.suggest = m.suggest || '';
    if (!m.wishOn) {
      $('#viewBtn').hidden = true;
      return;
    }
    const w = await api.wishes(false);
    if (w && w.ok && !S.wish) {
      S.wish = w;
      wl.setWishCount();
      if (S.view === 'wishes') wl.renderWishes();
    }
  } catch {
    // The catalog works without the visitor's name or the wish wall.
  }
}

// ---- views --------------------------------------------------------------

function renderViewBtn() {
  const b = $('#viewBtn');
  if (S.view === 'skills') {
    b.innerHTML = sk.ICON.bulb + '<span>心愿墙</span><span id="wishCount" class="count"></span>';
    wl.setWishCount();
  } else {
    b.innerHTML = sk.ICON.grid + '<span>技能目录</span>';
  }
}

let wallLoaded = false;

export function setView(v) {
  S.view = v;
  for (const el of [document.body, $('#main'), $('#shell')]) {
    el.classList.toggle('wv-skills', v === 'skills');
    el.classList.toggle('wv-wishes', v === 'wishes');
  }
  renderViewBtn();
  if (v === 'wishes') {
    sk.closeSheet();
    if (!wallLoaded && !(S.wish && S.wish.ok)) {
      wallLoaded = true;
      wl.loadWishes(false);
    } else {
      wallLoaded = true;
      wl.renderWishes();
    }
  }
  window.scrollTo({ top: 0 });
}

// ---- search -------------------------------------------------------------

let kwTimer = 0;
let searchSeq = 0;

function setMode(m) {
  if (S.mode === m) return;
  S.mode = m;
  for (const b of document.querySelectorAll('[data-mode]')) {
    const on = b.dataset.mode === m;
    b.classList.toggle('on', on);
    b.setAttribute('aria-pressed', String(on));
  }
  const q = $('#q');
  q.placeholder = PH[m];
  document.body.classList.toggle('mode-ai', m === 'ai');
  showAllAgain(q);
}

function spin(on) {
  $('#qSpin').hidden = !on;
}

// The visitor chose something else (a side-tree entry): a search still under
// way must not come back and replace that choice.
function dropPendingSearch() {
  clearTimeout(kwTimer);
  searchSeq++;
  spin(false);
}

// Back to the whole list, with no search under way and no results kept.
function showAllAgain(q) {
  dropPendingSearch();
  S.hits = null;
  S.hitsQ = '';
  S.askRes = null;
  sk.renderList();
  q.focus();
}

function onSearchInput() {
  const q = $('#q');
  if (S.view !== 'skills') setView('skills');
  $('#clearBtn').hidden = !q.value;
  if (S.mode !== 'kw') return;
  clearTimeout(kwTimer);
  kwTimer = setTimeout(runKeyword, DEBOUNCE_MS);
}

async function runKeyword() {
  const q = $('#q').value.trim();
  const seq = ++searchSeq;
  if (!q) {
    if (S.hits) {
      S.hits = null;
      S.hitsQ = '';
      sk.renderList();
    }
    return;
  }
  let hits;
  try {
    hits = await api.search(q);
  } catch {
    return;
  }
  if (seq !== searchSeq || S.mode !== 'kw') return;
  S.hits = hits || [];
  S.hitsQ = q;
  S.askRes = null;
  S.filter = { team: null, cat: null };
  sk.renderTree();
  sk.renderList();
}

async function runAsk() {
  const q = $('#q').value.trim();
  if (!q) return;
  if (S.view !== 'skills') setView('skills');
  const seq = ++searchSeq;
  spin(true);
  let r;
  try {
    r = await api.ask(q);
  } catch {
    if (seq === searchSeq) spin(false);
    return;
  }
  if (seq !== searchSeq) return;
  spin(false);
  if (r.error) {
    notice(esc(r.error), { key: 'cooldown', fade: NOTICE_FADE_MS });
    return;
  }
  S.askRes = r;
  S.hits = null;
  S.hitsQ = '';
  S.filter = { team: null, cat: null };
  sk.renderTree();
  sk.renderList();
  window.scrollTo({ top: 0 });
}

function clearSearch() {
  const q = $('#q');
  q.value = '';
  $('#clearBtn').hidden = true;
  showAllAgain(q);
}

// ---- event delegation ---------------------------------------------------

function onClick(e) {
  const t = e.target;
  const star = t.closest('[data-star]');
  if (star) {
    e.stopPropagation();
    if (!star.disabled) sk.toggleStar(star);
    return;
  }
  const el = t.closest('[data-act],[data-mode],[data-sort],[data-dir],[data-os],[data-open],[data-adv],[data-wall],[data-vote]');
  if (!el || el.disabled) return;
  const d = el.dataset;
  if (d.mode) return setMode(d.mode);
  if (d.sort) { sk.setSort(d.sort, null); return sk.renderList(); }
  if (d.dir) { sk.setSort(null, d.dir); return sk.renderList(); }
  if (d.os) return sk.setOS(d.os);
  if (d.adv) return onAdvice(el);
  if (d.wall) return onWall(d.wall);
  if (d.vote) return wl.vote(d.vote, el);
  if (d.open !== undefined && !d.act) {
    // A card is a block with text people like to select; a drag that
    // selected text is not a click on the card.
    if (el.classList.contains('card') && String(window.getSelection()).length) return;
    return sk.openSheet(skillOf(el));
  }
  switch (d.act) {
    case 'view': return setView(S.view === 'skills' ? 'wishes' : 'skills');
    case 'clear': return clearSearch();
    case 'filter':
      dropPendingSearch();
      sk.setFilter(d.team, d.cat);
      sk.renderTree();
      sk.renderList();
      return;
    case 'overview': return toggleOverview();
    case 'close': return sk.closeSheet();
    case 'download': return sk.downloadSkill(el);
    case 'copy': return sk.copyCmd(el);
    case 'explain': return sk.runExplain(el);
  }
}

// Cards and dependency badges carry the skill's path; a bare name (from
// older markup or an advisor's proposal) is looked up by name.
function skillOf(el) {
  return (el.dataset.rel && byRel(el.dataset.rel)) || byName(el.dataset.open);
}

function onAdvice(el) {
  switch (el.dataset.adv) {
    case 'go': return wl.runAdvise();
    case 'sample': return wl.fillSample();
    case 'reset': return wl.resetAdvise();
    case 'wish': {
      const st = wl.adviceStep(Number(el.dataset.i));
      if (st) wl.wishFromAdvice(st.title, st.what);
      return;
    }
    case 'open': {
      setView('skills');
      sk.openSheet(byName(el.dataset.name));
      return;
    }
  }
}

function onWall(act) {
  switch (act) {
    case 'toggledone': return wl.toggleDone();
    case 'new': return wl.toggleWishForm();
    case 'refresh': return wl.loadWishes(true);
    case 'send': return wl.submitWish(false);
    case 'force': return wl.submitWish(true);
  }
}

function onKey(e) {
  const mod = e.ctrlKey || e.metaKey;
  if (mod && (e.key === 'k' || e.key === 'K')) {
    e.preventDefault();
    const q = $('#q');
    if (S.view !== 'skills') setView('skills');
    q.focus();
    q.select();
    return;
  }
  const t = e.target;
  if (e.key === 'Tab' && S.sel) {
    sk.keepFocusInSheet(e);
    return;
  }
  if (e.key === 'Escape' && S.sel) {
    sk.closeSheet();
    return;
  }
  if (t.id === 'q' && e.key === 'Enter' && !e.isComposing && S.mode === 'ai') {
    e.preventDefault();
    runAsk();
    return;
  }
  if (t.id === 'advText' && e.key === 'Enter' && mod) {
    e.preventDefault();
    wl.runAdvise();
    return;
  }
  if ((e.key === 'Enter' || e.key === ' ') && t.classList?.contains('card') && t.dataset.open !== undefined) {
    e.preventDefault();
    sk.openSheet(skillOf(t));
  }
}

function onInput(e) {
  const t = e.target;
  if (t.id === 'q') return onSearchInput();
  if (t.dataset.draft) return wl.onDraftInput(t);
  if (t.id === 'advText') return wl.onAdvInput(t);
}

// Tooltips are declared with data-tip (already HTML) and shown by one
// delegated listener, so SVG charts and buttons share the same look.
function onOver(e) {
  const el = e.target.closest?.('[data-tip]');
  if (el) tipOn(e, el.dataset.tip);
  else tipOff();
}

function wire() {
  for (const el of [$('#top'), $('#shell'), $('#sheet'), $('#overlay')]) {
    el.addEventListener('click', onClick);
    el.addEventListener('input', onInput);
  }
  $('#shell').addEventListener('submit', (e) => e.preventDefault());
  document.addEventListener('keydown', onKey);
  for (const el of [$('#top'), $('#shell'), $('#sheet')]) {
    el.addEventListener('mouseover', onOver);
    el.addEventListener('mousemove', onOver);
    el.addEventListener('mouseleave', tipOff);
  }
  window.addEventListener('scroll', tipOff, { passive: true });
  // The hint names the key the visitor actually has.
  if (!/mac/i.test(navigator.platform || navigator.userAgentData?.platform || '')) {
    const k = document.querySelector('.search-box .kbd');
    if (k) k.textContent = 'Ctrl K';
  }
  // The side tree sticks just under the header, whose height depends on the
  // window width and the root font size.
  const top = $('#top');
  const setTop = () => {
    const root = document.documentElement.style;
    root.setProperty('--top-h', top.offsetHeight + 'px');
    const search = top.querySelector('.search-row');
    root.setProperty('--top-lift', Math.max(0, search.offsetTop - 8) + 'px');
  };
  new ResizeObserver(setTop).observe(top);
  setTop();
}

wire();
boot();
