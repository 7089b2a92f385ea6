// Header figures and the three overview charts, drawn as SVG text from the
// index. Colours come from the style sheet's tokens so both schemes work.

import { S } from './state.js';
import { $, esc } from './util.js';

const SERIES = ['var(--s1)', 'var(--s2)', 'var(--s3)', 'var(--s4)', 'var(--s5)', 'var(--s6)', 'var(--s7)', 'var(--s8)'];

// Each team has a colour of its own: a colour used twice would make two
// teams read as one (and in the ring the last team sits beside the first).
// Past the palette, hues are spread round the circle by the golden angle.
function teamColour(i) {
  if (i < SERIES.length) return SERIES[i];
  const hue = (30 + (i - SERIES.length) * 137.508) % 360;
  return `oklch(var(--sx-l) var(--sx-c) ${hue.toFixed(1)})`;
}
// On a phone the charts would push the list a few screens down; they start
// folded there and open on request.
let hidden = matchMedia('(max-width: 640px)').matches;

export function renderMetrics() {
  const idx = S.idx;
  if (!idx) return;
  const st = idx.stats || {};
  const figs = [
    [st.total ?? 0, '个技能'],
    [(idx.teams || []).length, '个团队'],
    [st.depEdge ?? 0, '条依赖关系'],
  ];
  $('#metrics').innerHTML = figs
    .map(([n, l]) => `<div class="metric"><b>${esc(n)}</b><span>${l}</span></div>`)
    .join('');
}

export function toggleOverview() {
  hidden = !hidden;
  renderCharts();
}

export function renderCharts() {
  const idx = S.idx;
  if (!idx) return;
  let h = '<div class="ov-head"><h2>总览</h2>' +
    `<button type="button" class="btn ghost small" data-act="overview" aria-expanded="${!hidden}">${hidden ? '展开' : '收起'}</button></div>`;
  if (!hidden) {
    const cats = topCategories(idx);
    h += '<div class="ov-grid">' +
      panel('团队分布', '各团队贡献的技能数量', ring(idx)) +
      panel('分类规模', '技能数量最多的 ' + cats.length + ' 个分类', bars(cats)) +
      panel('更新活跃度', '最近 12 个月内有更新的技能数', activity(idx)) +
      '</div>';
  }
  $('#overview').innerHTML = h;
}

function panel(title, sub, body) {
  return `<div class="ov-panel"><div class="ov-title">${title}</div><div class="ov-sub">${esc(sub)}</div>${body}</div>`;
}

// ---- ring ---------------------------------------------------------------

const f2 = (n) => Number(n.toFixed(2));

function arcPath(a0, a1, R, r) {
  const cx = 72;
  const cy = 72;
  const large = a1 - a0 > Math.PI ? 1 : 0;
  const p = (rad, a) => `${f2(cx + rad * Math.cos(a))} ${f2(cy + rad * Math.sin(a))}`;
  return `M${p(R, a0)}A${R} ${R} 0 ${large} 1 ${p(R, a1)}L${p(r, a1)}A${r} ${r} 0 ${large} 0 ${p(r, a0)}Z`;
}

function ring(idx) {
  const teams = idx.teams || [];
  const T = teams.reduce((a, t) => a + (t.count || 0), 0);
  const div = T || 1;
  let a = -Math.PI / 2;
  let segs = '';
  let legend = '';
  teams.forEach((t, i) => {
    const span = ((t.count || 0) / div) * Math.PI * 2;
    const mid = a + span / 2;
    const half = Math.max(0.0005, span / 2 - 0.009);
    const col = teamColour(i);
    const pct = (((t.count || 0) / div) * 100).toFixed(1);
    const tip = `<b>${esc(t.name)}</b><br>${esc(t.count)} 个技能　${pct}%`;
    segs += `<path d="${arcPath(mid - half, mid + half, 62, 40)}" style="fill:${col}" data-tip="${esc(tip)}"/>`;
    legend += `<li><i style="background:${col}"></i><span>${esc(t.name)}</span><b>${esc(t.count)}</b></li>`;
    a += span;
  });
  const track = teams.length ? '' : '<circle cx="72" cy="72" r="51" class="ring-track"/>';
  return '<div class="ring-wrap">' +
    `<svg class="ring" viewBox="0 0 144 144" role="img" aria-label="团队分布">${track}${segs}` +
    `<text x="72" y="73" class="ring-n">${T}</text><text x="72" y="90" class="ring-l">个技能</text></svg>` +
    `<ul class="legend">${legend}</ul></div>`;
}

// ---- category bars ------------------------------------------------------

function topCategories(idx) {
  const all = [];
  for (const t of idx.teams || []) {
    for (const c of t.categories || []) all.push({ name: c.name, count: c.count || 0, team: t.name });
  }
  // Array.prototype.sort is stable, so equal counts keep team then category order.
  return all.sort((x, y) => y.count - x.count).slice(0, 8);
}

// Labels sit in 84 units left of the bars; longer names are cut with an
// ellipsis (the tooltip has the whole name).
function fitLabel(s) {
  let w = 0;
  let out = '';
  for (const ch of s) {
    const cw = /[\u2e80-\uffff]/.test(ch) ? 11 : 6.3;
    if (w + cw > 80) return out + '…';
    w += cw;
    out += ch;
  }
  return out;
}

function bars(cats) {
  if (!cats.length) return '<div class="ov-empty">还没有分类</div>';
  const max = Math.max(1, ...cats.map((c) => c.count));
  let h = `<svg class="bars" viewBox="0 0 250 ${cats.length * 22}" role="img" aria-label="分类规模">`;
  cats.forEach((c, i) => {
    const y = i * 22;
    const len = Math.max(3, (c.count / max) * 132);
    const op = (0.45 + (0.55 * c.count) / max).toFixed(2);
    const tip = `<b>${esc(c.name)}</b> · ${esc(c.team)}<br>${esc(c.count)} 个技能`;
    h += `<g data-tip="${esc(tip)}">` +
      `<rect x="0" y="${y}" width="250" height="22" class="hit"/>` +
      `<text x="84" y="${y + 11.5}" class="bar-l">${esc(fitLabel(c.name))}</text>` +
      `<rect x="92" y="${y + 3.5}" width="${f2(len)}" height="15" rx="4" style="fill:var(--seq)" opacity="${op}"/>` +
      `<text x="${f2(92 + len + 4)}" y="${y + 11.5}" class="bar-n">${esc(c.count)}</text></g>`;
  });
  return h + '</svg>';
}

// ---- activity line ------------------------------------------------------

function monthKey(d) {
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0');
}

function activity(idx) {
  // Counted over every skill: with only the first screen here it waits.
  if (S.part) return '<div class="ov-wait"><span class="spin"></span></div>';
  const skills = (idx.skills || []).filter((s) => !s.isCopy);
  if (!skills.some((s) => s.modifiedAt)) {
    return '<div class="ov-wait"><span class="spin"></span>正在补全提交历史…</div>';
  }
  const now = new Date();
  const months = [];
  for (let i = 11; i >= 0; i--) {
    const d = new Date(now.getFullYear(), now.getMonth() - i, 1);
    months.push({ key: monthKey(d), m: d.getMonth() + 1, v: 0 });
  }
  const at = new Map(months.map((m, i) => [m.key, i]));
  for (const s of skills) {
    if (!s.modifiedAt) continue;
    const i = at.get(monthKey(new Date(s.modifiedAt * 1000)));
    if (i !== undefined) months[i].v++;
  }
  const max = Math.max(1, ...months.map((m) => m.v));
  const pts = months.map((m, i) => [f2((i * 250) / 11), f2(96 - 18 - (m.v / max) * (96 - 18 - 8))]);
  const line = pts.map((p, i) => (i ? 'L' : 'M') + p[0] + ' ' + p[1]).join('');
  const area = `M0 78${pts.map((p) => 'L' + p[0] + ' ' + p[1]).join('')}L250 78Z`;
  let h = '<svg class="line" viewBox="-6 0 262 96" role="img" aria-label="更新活跃度">';
  h += '<line x1="0" y1="78" x2="250" y2="78" style="stroke:var(--grid)" stroke-width="1"/>';
  h += `<path d="${area}" style="fill:var(--seq)" opacity="0.14"/>`;
  h += `<path d="${line}" style="stroke:var(--seq)" fill="none" stroke-width="2" stroke-linejoin="round" stroke-linecap="round"/>`;
  months.forEach((m, i) => {
    const [x, y] = pts[i];
    const tip = `<b>${m.key}</b><br>${m.v} 个技能`;
    h += `<g data-tip="${esc(tip)}"><circle cx="${x}" cy="${y}" r="10" class="hit"/>` +
      `<circle cx="${x}" cy="${y}" r="4" style="fill:var(--seq);stroke:var(--card)" stroke-width="2"/></g>`;
  });
  for (const i of [0, 3, 6, 9]) {
    const anchor = i === 0 ? 'start' : 'middle';
    h += `<text x="${pts[i][0]}" y="92" text-anchor="${anchor}" class="mon-l">${months[i].m}月</text>`;
  }
  return h + '</svg>';
}
