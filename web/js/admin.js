// The admin page: visitor figures, most opened and downloaded skills, the
// visitor list and the login → name roster.
import * as api from './api.js';
import { $, esc, ago } from './util.js';

const SOURCES = { gitlab: 'GitLab', seed: '内置', lookup: '反查', override: '人工' };
const num = (v) => (typeof v === 'number' && isFinite(v) ? v : 0);

function refuse() {
  document.body.innerHTML = '<p class="refused">口令不对，用 /admin?k=… 进来。</p>';
}

function table(el, head, rows) {
  const th = head.map(([t, cls]) => `<th${cls ? ` class="${cls}"` : ''}>${t}</th>`).join('');
  el.innerHTML = `<thead><tr>${th}</tr></thead><tbody>${(rows || []).join('')}</tbody>`;
}

function boxes(st) {
  const ev = st.events || {};
  const stars = Object.values(st.stars || {}).reduce((a, n) => a + num(n), 0);
  const items = [
    [num(st.users?.total), '个访客'],
    [num(st.users?.named), '填了名字'],
    [num(st.users?.active7), '近 7 天来过'],
    [num(ev.open), '次打开技能'],
    [num(ev.download), '次下载'],
    [stars, '个星标'],
    [num(st.explains), '条解释缓存'],
  ];
  $('#boxes').innerHTML = items.map(([n, l]) => `<div class="box"><b>${esc(n)}</b><span>${l}</span></div>`).join('');
}

function tally(el, list) {
  table(el, [['技能'], ['人数', 'num'], ['次数', 'num']], (list || []).map((t) =>
    `<tr><td class="mono">${esc(t.target)}</td><td class="num">${esc(t.people)}</td><td class="num">${esc(t.n)}</td></tr>`));
}

function visitors(list) {
  table($('#visitors'), [['署名'], ['IP'], ['标识'], ['访问', 'num'], ['最近']], (list || []).map((u) =>
    '<tr>' +
    `<td>${u.name ? esc(u.name) : '<span class="unset">未填</span>'}</td>` +
    `<td class="mono">${esc(u.lastIP)}</td>` +
    `<td class="mono">${esc(String(u.uid || '').slice(0, 8))}</td>` +
    `<td class="num">${esc(u.visits)}</td>` +
    `<td>${u.lastSeen ? esc(ago(u.lastSeen)) : ''}</td></tr>`));
}

async function roster() {
  const rows = await api.adminPeople().then((r) => r.people, () => null);
  table($('#roster'), [['登录名'], ['中文名'], ['来源']], (rows || []).map((p) => {
    const label = Object.hasOwn(SOURCES, p.source) ? SOURCES[p.source] : p.source;
    return `<tr><td class="mono">${esc(p.login)}</td><td>${esc(p.name)}</td>` +
      `<td><span class="src ${p.source === 'override' ? 'override' : ''}">${esc(label)}</span></td></tr>`;
  }));
}

async function put() {
  const login = $('#pLogin').value.trim();
  const name = $('#pName').value.trim();
  const msg = $('#rosterMsg');
  if (!login || !name) {
    msg.textContent = '两个都要填。';
    return;
  }
  const r = await api.putPerson(login, name).catch((e) => ({ ok: false, error: String(e.message || e) }));
  msg.textContent = r.ok ? '记下了，署名已经刷新。' : '失败：' + (r.error || '');
  $('#pLogin').value = '';
  $('#pName').value = '';
  roster();
}

async function sync(btn) {
  const msg = $('#rosterMsg');
  msg.textContent = '正在问 GitLab 要成员名单…';
  btn.disabled = true;
  const r = await api.syncPeople().catch((e) => ({ ok: false, error: String(e.message || e) }));
  btn.disabled = false;
  msg.textContent = r.ok ? '同步完成，更新 ' + num(r.updated) + ' 人。' : '同步失败：' + (r.error || '');
  roster();
}

async function load() {
  const st = await api.adminStats().catch(() => null);
  if (!st) return refuse();
  boxes(st);
  tally($('#opens'), st.opens);
  tally($('#loads'), st.loads);
  visitors(st.list);
  roster();
}

document.addEventListener('click', (e) => {
  const b = e.target.closest('[data-act]');
  if (!b || b.disabled) return;
  if (b.dataset.act === 'put') put();
  else if (b.dataset.act === 'sync') sync(b);
});
document.addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && (e.target.id === 'pLogin' || e.target.id === 'pName')) put();
});

load();
