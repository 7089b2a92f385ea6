// The wish wall: the workflow advisor at the top, the wall of wishes, the
// wish form with its duplicate box, and voting by name.

import { S } from './state.js';
import { $, esc, ago } from './util.js';
import * as api from './api.js';

const SPIN = '<span class="spin" aria-hidden="true"></span>';
const COOL_SECONDS = 20;

// The form and the advisor box are drawn from the shared state, so a redraw
// of the wall (after a reload, say) never loses what the visitor typed.
const F = S.wishForm;
const A = S.adviseForm;

const SAMPLE = [
  '每周五下午整理一次台架测试周报：',
  '1. 从十几台测试设备上分别导出本周的日志文件（csv 和 txt 混着有）；',
  '2. 按关键字（FAIL、Timeout、CRC error）筛出失败记录；',
  '3. 手工把失败按原因归类：线束问题、软件版本、设备本身；',
  '4. 在 Excel 里按项目算通过率，和上周对比；',
  '5. 整理成周报邮件发给项目组和测试经理。',
  '整套下来大概要半天。',
].join('\n');

const ADV_PLACEHOLDER = [
  '照这三点写，越具体判断越准：',
  '· 材料从哪儿来——哪个系统导出、什么文件格式',
  '· 中间做了哪几步——筛什么、算什么、对比什么',
  '· 最后交出什么——一张表、一份报告、一个结论',
].join('\n');

// ---- loading ------------------------------------------------------------

export function setWishCount() {
  const n = S.wish && S.wish.ok && S.wish.wishes ? S.wish.wishes.length : 0;
  const el = $('#wishCount');
  if (el) el.textContent = n ? String(n) : '';
}

export async function loadWishes(force) {
  S.wishBusy = true;
  renderWishes();
  try {
    S.wish = await api.wishes(force);
  } catch (e) {
    S.wish = { ok: false, error: String(e && e.message ? e.message : e) };
  }
  S.wishBusy = false;
  if (S.wish && S.wish.ok && S.wish.me && !S.me) S.me = S.wish.me;
  setWishCount();
  renderWishes();
}

// ---- rendering ----------------------------------------------------------

export function renderWishes() {
  const box = $('#wall');
  if (!box) return;
  const w = S.wish;
  if (S.wishBusy && !w) {
    box.innerHTML = `<p class="wall-wait">${SPIN}　正在读取心愿…</p>`;
    return;
  }
  if (!w || !w.ok) {
    box.innerHTML = '<p class="wall-wait">心愿墙暂时打不开，稍后再试一次</p>';
    return;
  }
  const list = w.wishes || [];
  const waiting = list.filter((x) => x.state === '待认领').length;
  const done = list.filter((x) => x.state === '已完成').length;
  const shown = list.filter((x) => S.showDone || x.state !== '已完成');

  let h = `<div id="advisor" class="advisor">${advisorHTML()}</div>`;
  h += '<div class="wall-head"><div class="wall-head-l"><h2>大家想要什么</h2><span class="wall-sum">' + waiting + ' 条在等人认领';
  if (done) {
    h += `　·　<button type="button" class="linkbtn" data-wall="toggledone">${S.showDone ? '收起已完成' : '已完成 ' + done + ' 条'}</button>`;
  }
  h += '</span></div><div class="wall-acts">';
  h += `<button type="button" id="newWishBtn" class="btn primary" data-wall="new"${F.cooling ? ' disabled' : ''}>${F.cooling ? '稍等 ' + F.coolLeft + ' 秒' : '提个心愿'}</button>`;
  h += `<button type="button" class="btn" data-wall="refresh"${S.wishBusy ? ' disabled' : ''}>${S.wishBusy ? SPIN : ''}刷新</button>`;
  h += '</div></div>';
  h += `<div id="wishForm" class="wish-form-box">${F.open ? formHTML() : ''}</div>`;
  if (!shown.length) {
    h += `<p class="empty">${list.length ? '都做完了。想到新的就提一条？' : '还没有人提过心愿。第一条由你来写？'}</p>`;
  } else {
    h += '<div class="wish-grid">' + shown.map(wishCard).join('') + '</div>';
  }
  box.innerHTML = h;
}

function pill(state) {
  const cls = state === '开发中' ? 'doing' : state === '已完成' ? 'done' : 'open';
  return `<span class="pill ${cls}">${esc(state)}</span>`;
}

function voteBtn(w) {
  const n = w.votes || 0;
  const dis = w.voted || w.state === '已完成';
  const tip = (w.voters || []).length ? esc((w.voters || []).join('、')) : '';
  return `<button type="button" class="vote${w.voted ? ' on' : ''}" data-vote="${esc(w.iid)}"` +
    (tip ? ` data-tip="${esc(tip)}"` : '') + (dis ? ' disabled' : '') + '>' +
    `${w.voted ? '已赞同' : '赞同'} ${esc(n)}</button>`;
}

function wishCard(w) {
  let h = `<article class="card wish${w.state === '已完成' ? ' is-done' : ''}">`;
  h += `<div class="wish-head"><h3>${esc(w.title)}</h3>${pill(w.state)}</div>`;
  h += `<div class="wish-body"><p class="pre">${w.want ? esc(w.want) : '<span class="muted">（还没写具体内容）</span>'}</p>`;
  if (w.why) h += `<p class="why pre"><span class="why-l">为什么要：</span>${esc(w.why)}</p>`;
  h += '</div><div class="wish-foot"><div class="wish-meta">';
  if (w.requester) h += `<span class="badge">${esc(w.requester)}</span>`;
  if (w.createdAt) h += `<span class="muted">${esc(ago(w.createdAt))}</span>`;
  if (w.skill) h += `<span class="badge tint">已实现 ${esc(w.skill)}</span>`;
  h += '</div><div class="wish-acts">';
  const talk = discussion(w);
  if (talk) {
    h += `<a class="badge link" href="${esc(safeURL(w.url))}" target="_blank" rel="noopener noreferrer">讨论 ${esc(talk)}</a>`;
  }
  h += voteBtn(w) + '</div></div></article>';
  return h;
}

// GitLab counts every note of the issue, and each vote is a note of its own;
// what is left after the votes is discussion. (A visitor who voted twice is one
// voter, so the count can be one too high then; it is never below zero.)
function discussion(w) {
  return Math.max(0, (Number(w.notes) || 0) - (Number(w.votes) || 0));
}

// Issue addresses come from GitLab; anything but http(s) is not followed.
function safeURL(u) {
  return /^https?:\/\//i.test(String(u || '')) ? u : '#';
}

function formHTML() {
  let h = '<form class="wish-form" data-wall-form>';
  h += '<div class="field wide"><label for="wfTitle">想要一个什么技能<span class="hint">一句话，当标题用</span></label>' +
    `<input id="wfTitle" data-draft="title" maxlength="120" placeholder="例如：把 CAN 报文按 DBC 解成信号名" value="${esc(F.draft.title)}"></div>`;
  h += '<div class="field"><label for="wfWant">具体想让它做什么</label>' +
    `<textarea id="wfWant" data-draft="want" rows="3" placeholder="输入什么、输出什么、在什么场景下用">${esc(F.draft.want)}</textarea></div>`;
  h += '<div class="field"><label for="wfWhy">现在是怎么解决的<span class="hint">选填，但写了更容易被排上</span></label>' +
    `<textarea id="wfWhy" data-draft="why" rows="2" placeholder="例如：现在全靠手工查表，一次排查要两小时">${esc(F.draft.why)}</textarea></div>`;
  h += `<div id="wfDups">${dupsHTML()}</div>`;
  h += '<div class="form-row">' +
    `<input id="wfWho" data-draft="who" class="who" maxlength="32" placeholder="你的名字" aria-label="你的名字" value="${esc(F.draft.who)}">` +
    `<span id="wfMsg" class="form-msg${F.msg.err ? ' err' : ''}" role="status">${esc(F.msg.text)}</span>` +
    `<button type="button" id="wfSend" class="btn primary" data-wall="send"${F.sending ? ' disabled' : ''}>${F.sending ? SPIN + '提交中' : '提交'}</button>` +
    '</div></form>';
  return h;
}

function dupsHTML() {
  if (!F.dups || !F.dups.length) return '';
  let h = '<div class="dups"><div class="dups-title">已经有人提过类似的，先看看是不是同一件事</div><ul>';
  for (const w of F.dups) {
    h += `<li>${pill(w.state)}<span class="dup-title">${esc(w.title)}</span>` +
      `<span class="muted">${w.requester ? esc(w.requester) : ''}　${esc(w.votes || 0)} 赞同</span>`;
    if (w.state !== '已完成' && !w.voted) {
      h += `<button type="button" class="btn small" data-vote="${esc(w.iid)}">赞同这条</button>`;
    }
    h += '</li>';
  }
  h += '</ul><div class="dups-foot"><button type="button" class="btn small ghost" data-wall="force">都不是，还是提交</button></div></div>';
  return h;
}

function setFormMsg(text, err = false) {
  F.msg = { text, err };
  const el = $('#wfMsg');
  if (el) {
    el.textContent = text;
    el.classList.toggle('err', err);
  }
}

function redrawForm() {
  const box = $('#wishForm');
  if (box) box.innerHTML = F.open ? formHTML() : '';
}

// ---- the form -----------------------------------------------------------

export function onDraftInput(el) {
  const k = el.dataset.draft;
  if (k in F.draft) F.draft[k] = el.value;
}

function openForm() {
  if (F.open) return;
  F.open = true;
  if (!F.draft.who) F.draft.who = S.me || S.suggest || '';
  F.dups = null;
  F.msg = { text: '留个名字，方便做的人回头找你确认需求。', err: false };
  redrawForm();
}

export function toggleWishForm() {
  if (F.open) {
    F.open = false;
    redrawForm();
    return;
  }
  openForm();
  $('#wfTitle')?.focus();
}

function startCooling() {
  F.cooling = true;
  F.coolLeft = COOL_SECONDS;
  clearInterval(F.coolTimer);
  const paint = () => {
    const b = $('#newWishBtn');
    if (!b) return;
    b.disabled = F.cooling;
    b.textContent = F.cooling ? '稍等 ' + F.coolLeft + ' 秒' : '提个心愿';
  };
  paint();
  F.coolTimer = setInterval(() => {
    F.coolLeft--;
    if (F.coolLeft <= 0) {
      F.cooling = false;
      clearInterval(F.coolTimer);
    }
    paint();
  }, 1000);
}

export async function submitWish(force) {
  if (F.cooling || F.sending) return;
  for (const k of Object.keys(F.draft)) {
    const el = document.querySelector(`#wishForm [data-draft="${k}"]`);
    if (el) F.draft[k] = el.value;
  }
  const f = {
    title: F.draft.title.trim(),
    want: F.draft.want.trim(),
    why: F.draft.why.trim(),
    who: F.draft.who.trim(),
  };
  if (!f.title || !f.want) {
    setFormMsg('标题和「具体想让它做什么」还没填。', true);
    return;
  }
  F.sending = true;
  F.msg = { text: '正在提交…', err: false };
  redrawForm();
  let r;
  try {
    r = await api.newWish(f, force);
  } catch {
    r = null;
  }
  F.sending = false;
  if (r && !r.ok && r.dup && r.dup.length) {
    F.dups = r.dup;
    F.msg = { text: '下面这几条看着像同一件事。', err: false };
    redrawForm();
    return;
  }
  if (!r || !r.ok) {
    F.msg = { text: '没能提交上去，稍后再试一次。', err: true };
    redrawForm();
    return;
  }
  if (f.who) S.me = f.who;
  F.open = false;
  F.dups = null;
  F.draft.title = '';
  F.draft.want = '';
  F.draft.why = '';
  redrawForm();
  startCooling();
  await loadWishes(true);
}

// ---- voting -------------------------------------------------------------

export async function vote(iid, btn) {
  let name = S.me || (S.wish && S.wish.me) || '';
  // A name typed into the open form counts: the visitor was just asked for it.
  if (!name && F.open) {
    const el = $('#wfWho');
    name = (el ? el.value : F.draft.who).trim();
  }
  if (!name) {
    openForm();
    setFormMsg('先留个名字，赞同要记名。');
    const who = $('#wfWho');
    if (who) {
      who.focus();
      who.scrollIntoView({ block: 'center', behavior: 'smooth' });
    }
    return;
  }
  btn.disabled = true;
  let r;
  try {
    r = await api.voteWish(iid, name);
  } catch {
    r = null;
  }
  if (r && r.ok) {
    S.me = name;
    if (F.dups) F.dups = F.dups.map((w) => (String(w.iid) === String(iid) ? { ...w, voted: true, votes: (w.votes || 0) + 1 } : w));
    await loadWishes(true);
    return;
  }
  btn.disabled = false;
  btn.textContent = '重试';
}

export function toggleDone() {
  S.showDone = !S.showDone;
  renderWishes();
}

// ---- workflow advisor ---------------------------------------------------

const DRAWING = '<svg class="adv-art" viewBox="0 0 168 56" aria-hidden="true">' +
  '<rect x="2" y="16" width="28" height="24" rx="5"/><rect x="42" y="16" width="28" height="24" rx="5"/><rect x="82" y="16" width="28" height="24" rx="5"/>' +
  '<path class="arr" d="M31 28h9m-3-3 3 3-3 3M71 28h9m-3-3 3 3-3 3M111 28h17m-3-3 3 3-3 3"/>' +
  '<path class="adv-star" d="m148 12 4.7 9.6 10.6 1.5-7.7 7.5 1.8 10.5-9.4-5-9.4 5 1.8-10.5-7.7-7.5 10.6-1.5z"/></svg>';

function advisorHTML() {
  if (S.adviseBusy) {
    return `<p class="adv-wait">${SPIN}正在看这条流程里有哪些环节可以沉淀…</p>`;
  }
  const a = S.advice;
  if (!a) {
    return '<div class="adv-idle">' + DRAWING +
      '<div class="adv-main"><h2>不知道该提什么？说说你的流程</h2>' +
      '<p class="adv-lead">把你每天/每周重复做的一段活儿讲一遍，看看哪几步能交给技能去做。已经有现成技能的，会直接告诉你用哪个。</p>' +
      `<textarea id="advText" data-adv-text rows="4" placeholder="${esc(ADV_PLACEHOLDER)}">${esc(A.text)}</textarea>` +
      '<div class="adv-row"><button type="button" class="btn primary" data-adv="go">看看能沉淀什么</button>' +
      `<span class="adv-msg"><span id="advMsg">${esc(A.msg.text)}</span> ` +
      `<button type="button" id="advSample" class="linkbtn" data-adv="sample"${A.msg.sample ? '' : ' hidden'}>看个例子</button></span>` +
      '<kbd class="kbd adv-kbd" aria-hidden="true">Ctrl ↵</kbd></div></div></div>';
  }
  const steps = a.steps || [];
  if (!steps.length) {
    return '<div class="adv-answer"><h2>没看出明显的沉淀点</h2>' +
      `<p class="adv-err">${esc(a.error || '这次没能分析出来，稍后再试一次')}</p>` +
      '<button type="button" class="btn" data-adv="reset">换一段流程说说</button></div>';
  }
  let h = '<div class="adv-answer"><div class="adv-answer-head"><div><h2>这几步可以试着沉淀</h2>';
  if (a.summary) h += `<p class="adv-summary">${esc(a.summary)}</p>`;
  h += '</div><button type="button" class="btn" data-adv="reset">再说一段</button></div><ol class="adv-steps">';
  steps.forEach((st, i) => {
    const tag = st.exists ? '<span class="tag have">已经有了</span>' : st.effort ? `<span class="tag">${esc(st.effort)}</span>` : '';
    h += '<li class="adv-step"><div class="adv-step-main">' +
      `<div class="adv-step-title"><b>${esc(st.title)}</b>${tag}</div>` +
      (st.step ? `<p class="muted">流程里的这一步：${esc(st.step)}</p>` : '') +
      (st.what ? `<p>${esc(st.what)}</p>` : '') +
      (st.gain ? `<p class="gain">${esc(st.gain)}</p>` : '') +
      '</div><div class="adv-step-act">' +
      (st.exists
        ? `<button type="button" class="btn small" data-adv="open" data-name="${esc(st.exists)}">看看 ${esc(st.exists)}</button>`
        : `<button type="button" class="btn small" data-adv="wish" data-i="${i}">提为心愿</button>`) +
      '</div></li>';
  });
  h += '</ol><p class="adv-note">以上是 AI 根据你的描述和现有技能目录给的判断，仅供参考。</p></div>';
  return h;
}

function redrawAdvisor() {
  const box = $('#advisor');
  if (box) box.innerHTML = advisorHTML();
}

export function onAdvInput(el) {
  A.text = el.value;
}

export function fillSample() {
  A.text = SAMPLE;
  A.msg = { text: '照着改成你自己的流程就行。', sample: false };
  redrawAdvisor();
  const ta = $('#advText');
  if (ta) {
    ta.focus();
    ta.setSelectionRange(ta.value.length, ta.value.length);
    ta.scrollTop = ta.scrollHeight;
  }
}

export async function runAdvise() {
  if (S.adviseBusy) return;
  const ta = $('#advText');
  if (ta) A.text = ta.value;
  const flow = A.text.trim();
  if (flow.length < 10) {
    // The example stays on offer: someone who wrote too little is the one
    // most likely to want it.
    A.msg = { text: '多写几句吧，越具体看得越准。', sample: true };
    const m = $('#advMsg');
    if (m) m.textContent = A.msg.text;
    const link = $('#advSample');
    if (link) link.hidden = false;
    return;
  }
  S.adviseBusy = true;
  redrawAdvisor();
  try {
    S.advice = await api.advise(flow);
  } catch {
    S.advice = { error: '这次没能分析出来，稍后再试一次' };
  }
  S.adviseBusy = false;
  redrawAdvisor();
}

export function resetAdvise() {
  S.advice = null;
  A.msg = { text: '不知道怎么写？', sample: true };
  redrawAdvisor();
  $('#advText')?.focus();
}

export function wishFromAdvice(title, what) {
  openForm();
  F.draft.title = title || '';
  F.draft.want = what || '';
  const t = $('#wfTitle');
  const w = $('#wfWant');
  if (t) t.value = F.draft.title;
  if (w) w.value = F.draft.want;
  $('#wfWhy')?.focus({ preventScroll: true });
  t?.scrollIntoView({ block: 'center', behavior: 'smooth' });
}

export function adviceStep(i) {
  return (S.advice && S.advice.steps && S.advice.steps[i]) || null;
}
