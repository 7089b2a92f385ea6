// Browser benchmark of the catalog page at several catalog sizes (run by
// bench/page.sh). For each size it generates a skills repository as a git
// history (20 teams, up to 300 categories, authors and change dates spread
// over 18 months), serves it through the GitLab double to the real service,
// drives headless Chromium and prints:
//   - time from navigation to the first cards, first visit and returning visit,
//     and to the whole catalog in the page (the first screen comes first)
//   - elements on the page after the first view and at most while scrolling
//   - /api/index bytes, plain and gzip
//   - keyword search: time from the end of the typing pause to the updated
//     list, with the search request's share and the answer's size
//   - the longest main-thread task while scrolling the list
// Figures, not assertions: nothing here fails on a slow run.
//
//   node bench/page_bench.mjs [size ...]     # default 76 1000 10000
// Env: TOLVANE_BUILD_DIR (tolvane and the doubles), PAGE_SHOTS (screenshot dir).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { launch, openPage } from '../tests/browser/harness.mjs';
import { startStack } from '../tests/browser/live.mjs';

const SIZES = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (!SIZES.length) SIZES.push(76, 1000, 10000);
const SHOTS = process.env.PAGE_SHOTS || path.join(os.tmpdir(), 'tolvane-page-shots');
const DEBOUNCE_MS = 160; // the page's pause before it searches
// Page loads per figure: on two shared cores single loads differ by 2x.
const VISITS = 7;

// ---- catalog generator ---------------------------------------------------

function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const TEAMS = ['底盘', '动力总成', '智能驾驶', '座舱', '测试', '工具链', 'infra', 'data-platform', 'security', 'frontend',
  '车身电子', '热管理', '电池', '整车标定', 'devops', 'qa-automation', '供应链', '质量', 'docs', 'research'];
const CATS = ['标定', '诊断', '仿真', '报告', '构建', '发布', '日志', '数据', '评审', '文档', '监控', '部署', '脚本', '测试用例',
  '性能', '安全', '接口', '迁移', '可视化', '规范', 'ci', 'release', 'lint', 'metrics', 'review'];
const VERBS = ['parse', 'check', 'merge', 'plot', 'convert', 'summarize', 'export', 'validate', 'lint', 'diff', 'index',
  'trace', 'sync', 'render', 'triage', 'review', 'bundle', 'migrate', 'profile', 'scan'];
const OBJECTS = ['can-log', 'dbc', 'mdf4', 'pdf-report', 'test-log', 'release-notes', 'cmake-preset', 'dtc', 'a2l',
  'json-schema', 'sql-migration', 'openapi-doc', 'coverage', 'flame-graph', 'k8s-manifest', 'changelog', 'ecu-config',
  'sensor-data', 'weekly-report', 'design-doc', 'unit-test', 'trace-file', 'calibration-map', 'requirement'];
const DESC_ZH = [
  '把{o}按规则解析成带字段名的表格，方便后续对比和归档。',
  '检查{o}里的常见问题，列出缺失项并给出修改建议。',
  '汇总一周的{o}，筛出失败记录、按原因归类，生成周报草稿。',
  '比较两版{o}，列出新增、删除和改过的条目。',
  '在本机批量处理{o}，收集每一项的结果和耗时，输出 CSV。',
];
const DESC_EN = [
  'Turns {o} files into a clean table with named columns, ready for review.',
  'Validates {o} against the team conventions and explains every finding in plain words.',
  'Collects {o} from the last runs, groups failures by cause and drafts a summary.',
  'Compares two versions of {o} and lists what was added, removed or changed.',
];
const STEPS = [
  'Read the input {o} from the working directory; refuse files larger than 50 MB.',
  '读取输入目录下的 {o}，跳过无法解析的行并记录行号。',
  'Group the records by cause and count them; keep the first three examples of each group.',
  '按团队的命名规范检查字段名，列出不符合的项。',
  'Write the result as Markdown with a short summary first, then the details.',
  'If the user asks for a chart, hand the table to the plotting skill and attach the picture.',
  '把结果整理成表格，第一列是名称，第二列是状态，第三列是说明。',
  'Never change the input files; write every output next to them with a new suffix.',
];
const PEOPLE = ['陈立', '王五', '赵敏', '周杰', '李雷', '韩梅梅', 'alice', 'bob', 'chen.li', 'wang.wu', '孙悦', 'dev-bot'];

function pick(r, list) {
  return list[Math.floor(r() * list.length)];
}

// Returns [{ rel, text, author, time }] for n skills.
function generate(n) {
  const r = rng(n);
  const perTeam = Math.max(1, Math.min(15, Math.round(n / 60)));
  const skills = [];
  const names = [];
  const now = Math.floor(Date.now() / 1000);
  for (let i = 0; i < n; i++) {
    // Teams of uneven size, as in a real organisation.
    const team = TEAMS[Math.min(TEAMS.length - 1, Math.floor(TEAMS.length * r() ** 1.6))];
    const t = TEAMS.indexOf(team);
    const catName = CATS[(t * 7 + Math.floor(r() * perTeam)) % CATS.length];
    const o = pick(r, OBJECTS);
    const name = `${pick(r, VERBS)}-${o}-${i.toString(36)}`;
    names.push(name);
    const desc = (r() < 0.5 ? pick(r, DESC_ZH) : pick(r, DESC_EN)).replaceAll('{o}', o) +
      (r() < 0.4 ? ' ' + pick(r, DESC_EN).replaceAll('{o}', pick(r, OBJECTS)) : '');
    let body = `# ${name}\n\n${desc}\n\n## Steps\n\n`;
    const steps = 3 + Math.floor(r() * 10);
    for (let k = 0; k < steps; k++) body += `${k + 1}. ${pick(r, STEPS).replaceAll('{o}', o)}\n`;
    if (i > 10 && r() < 0.25) body += `\nFor charts, use ${names[Math.floor(r() * (i - 1))]} after this skill.\n`;
    body += '\n## Notes\n\n' + pick(r, STEPS).replaceAll('{o}', pick(r, OBJECTS)) + '\n';
    const author = r() < 0.6 ? pick(r, PEOPLE) : '';
    const text = `---\nname: ${name}\ndescription: ${JSON.stringify(desc)}\n${author ? `author: ${author}\n` : ''}---\n${body}`;
    const time = now - Math.floor(r() ** 1.3 * 540 * 86400);
    skills.push({ rel: `${team}/${catName}/${name}/SKILL.md`, text, author: pick(r, PEOPLE), time });
  }
  return skills;
}

// Writes the skills as a git history (one commit per few skills, by date)
// with git fast-import, which takes seconds even for 10,000 files.
function makeRepo(dir, skills) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  execFileSync('git', ['init', '-q', '-b', 'main', dir]);
  const sorted = skills.slice().sort((a, b) => a.time - b.time);
  const parts = [];
  const data = (s) => {
    const b = Buffer.from(s);
    parts.push(Buffer.from(`data ${b.length}\n`), b, Buffer.from('\n'));
  };
  for (let i = 0; i < sorted.length; i += 8) {
    const batch = sorted.slice(i, i + 8);
    const who = batch[0].author;
    const when = batch[batch.length - 1].time;
    parts.push(Buffer.from(`commit refs/heads/main\nauthor ${who} <${encodeURIComponent(who)}@example.invalid> ${when} +0800\n` +
      `committer ${who} <${encodeURIComponent(who)}@example.invalid> ${when} +0800\n`));
    data(`Add ${batch.length} skills`);
    for (const s of batch) {
      parts.push(Buffer.from(`M 100644 inline ${s.rel}\n`));
      data(s.text);
    }
  }
  execFileSync('git', ['-C', dir, 'fast-import', '--quiet'], { input: Buffer.concat(parts), maxBuffer: 1 << 30 });
}

// ---- measurements --------------------------------------------------------

function getBytes(base, pathname, headers) {
  return new Promise((resolve, reject) => {
    http.get(base + pathname, { headers }, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => resolve({ bytes: n, status: res.statusCode, headers: res.headers }));
    }).on('error', reject);
  });
}

// Installed before the page's own scripts: the first card's time, long
// tasks, the last keystroke and the list's redraws.
const PROBE = `(() => {
  const P = (window.__probe = { firstCard: 0, whole: 0, longest: 0, tasks: [], lastInput: 0, listAt: [] });
  new PerformanceObserver((l) => {
    for (const e of l.getEntries()) { P.tasks.push(e.duration); if (e.duration > P.longest) P.longest = e.duration; }
  }).observe({ type: 'longtask', buffered: true });
  document.addEventListener('input', () => { P.lastInput = performance.now(); }, true);
  const watch = () => {
    const list = document.getElementById('list');
    if (!list) return requestAnimationFrame(watch);
    new MutationObserver(() => {
      const t = performance.now();
      if (!P.firstCard && list.querySelector('.card')) P.firstCard = t;
      requestAnimationFrame(() => P.listAt.push({ t, painted: performance.now() }));
    }).observe(list, { childList: true });
    // The first screen comes ahead of the whole catalog; the list is busy
    // until the whole catalog is in the page.
    new MutationObserver(() => {
      if (!P.whole && P.firstCard && !list.hasAttribute('aria-busy')) P.whole = performance.now();
    }).observe(list, { attributes: true, attributeFilter: ['aria-busy'] });
  };
  watch();
})();`;

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
};
const elements = (page) => page.evaluate(() => document.getElementsByTagName('*').length);

async function firstView(browser, base, reuse) {
  const page = reuse || (await openPage(browser, base, null, { init: PROBE }));
  if (reuse) await page.reload();
  else await page.goto(base + '/');
  await page.waitForFunction(() => window.__probe.firstCard > 0, null, { timeout: 120000 });
  const t = await page.evaluate(() => window.__probe.firstCard);
  await page.waitForSelector('#list:not([aria-busy])', { state: 'attached', timeout: 120000 });
  const whole = await page.evaluate(() => window.__probe.whole || window.__probe.firstCard);
  return { page, t, whole };
}

async function search(page, q) {
  await page.fill('#q', '');
  await page.evaluate(() => { window.__probe.listAt = []; });
  await page.waitForTimeout(400);
  await page.evaluate(() => { window.__probe.listAt = []; performance.clearResourceTimings(); });
  await page.click('#q');
  await page.keyboard.type(q, { delay: 40 });
  const since = await page.evaluate(() => window.__probe.lastInput);
  await page.waitForFunction((s) => window.__probe.listAt.some((x) => x.t > s), since, { timeout: 30000 });
  return page.evaluate(({ s, pause }) => {
    const up = window.__probe.listAt.find((x) => x.t > s);
    const req = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/search')).pop();
    return {
      update: up.painted - (s + pause),
      request: req ? req.responseEnd - req.startTime : NaN,
      bytes: req ? req.encodedBodySize : NaN,
      count: document.querySelector('.list-count')?.textContent || '',
    };
  }, { s: since, pause: DEBOUNCE_MS });
}

async function scrollThrough(page) {
  await page.evaluate(() => { window.__probe.longest = 0; window.__probe.tasks = []; window.scrollTo(0, 0); });
  await page.waitForTimeout(300);
  await page.mouse.move(700, 500);
  let most = 0;
  for (let i = 0; i < 60; i++) {
    await page.mouse.wheel(0, 1200);
    await page.waitForTimeout(40);
    if (i % 10 === 0) most = Math.max(most, await elements(page));
  }
  await page.keyboard.press('End');
  await page.waitForTimeout(500);
  most = Math.max(most, await elements(page));
  for (let i = 0; i < 20; i++) {
    await page.mouse.wheel(0, -1500);
    await page.waitForTimeout(40);
  }
  await page.waitForTimeout(300);
  most = Math.max(most, await elements(page));
  const p = await page.evaluate(() => window.__probe);
  return { longest: p.longest, over50: p.tasks.length, most };
}

async function runSize(browser, n) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `tolvane-page-${n}-`));
  const t0 = Date.now();
  const skills = generate(n);
  makeRepo(path.join(work, 'repo'), skills);
  const genS = (Date.now() - t0) / 1000;
  const t1 = Date.now();
  const stack = await startStack({ repo: path.join(work, 'repo'), readyMs: 30 * 60 * 1000 });
  const syncS = (Date.now() - t1) / 1000;
  // After its first sync the service packs every skill for the skills
  // client (minutes at 10,000 skills, with the GitLab double busy serving the
  // archives). Pages are timed once that is done, as on a service that has
  // been up for a while; the shelf answers 503 until then.
  const t2 = Date.now();
  for (;;) {
    const r = await getBytes(stack.base, '/.well-known/agent-skills/index.json', {});
    if (r.status !== 503) break;
    if (Date.now() - t2 > 30 * 60 * 1000) throw new Error('the archive shelf was not ready in 30 min');
    await new Promise((res) => setTimeout(res, 1000));
  }
  const shelfS = (Date.now() - t2) / 1000;
  try {
    const plain = await getBytes(stack.base, '/api/index', {});
    const gz = await getBytes(stack.base, '/api/index', { 'Accept-Encoding': 'gzip, deflate, br' });
    const again = await getBytes(stack.base, '/api/index', { 'If-None-Match': gz.headers.etag || '' });

    const first = await getBytes(stack.base, '/api/index?part=first', { 'Accept-Encoding': 'gzip, deflate, br' });
    const cold = [];
    const coldWhole = [];
    let page = null;
    for (let i = 0; i < VISITS; i++) {
      if (page) await page.context().close();
      const v = await firstView(browser, stack.base);
      page = v.page;
      cold.push(v.t);
      coldWhole.push(v.whole);
    }
    await page.waitForTimeout(1500);
    const els = await elements(page);
    if (n === Math.max(...SIZES)) {
      fs.mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS, `page-${n}-top.png`) });
    }
    const warm = [];
    const warmWhole = [];
    for (let i = 0; i < VISITS; i++) {
      const v = await firstView(browser, stack.base, page);
      warm.push(v.t);
      warmWhole.push(v.whole);
    }
    await page.waitForTimeout(1000);

    const scroll = await scrollThrough(page);
    if (n === Math.max(...SIZES)) {
      await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight / 2));
      await page.waitForTimeout(600);
      await page.screenshot({ path: path.join(SHOTS, `page-${n}-middle.png`) });
    }
    await page.evaluate(() => window.scrollTo(0, 0));
    // A word in nearly every body, a word in some descriptions, the name of
    // the last skill generated, and a word found nowhere.
    const last = skills[skills.length - 1].rel.split('/')[2];
    const queries = ['the', '周报', 'pdf-report', last, 'no-such-word-xyz'];
    const found = [];
    for (const q of queries) {
      const runs = [];
      for (let i = 0; i < 3; i++) runs.push(await search(page, q));
      const m = runs.slice().sort((a, b) => a.update - b.update)[1];
      found.push({ q, ...m });
    }
    await page.context().close();
    return { n, genS, syncS, shelfS, plain: plain.bytes, gz: gz.bytes, firstGz: first.bytes, notModified: again.status, cold, warm, coldWhole, warmWhole, els, scroll, found };
  } finally {
    await stack.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

const kb = (b) => (b / 1024).toFixed(0) + ' KB';
const ms = (x) => (Number.isFinite(x) ? x.toFixed(0) + ' ms' : '—');

const browser = await launch();
const rows = [];
try {
  for (const n of SIZES) {
    const r = await runSize(browser, n);
    rows.push(r);
    console.log(`\n## ${n} skills (generated in ${r.genS.toFixed(1)} s, first sync ${r.syncS.toFixed(1)} s, archives for the skills client ${r.shelfS.toFixed(0)} s more)`);
    console.log(`first cards, first visit:     ${ms(median(r.cold))} (runs ${r.cold.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(`first cards, returning visit: ${ms(median(r.warm))} (runs ${r.warm.map((x) => x.toFixed(0)).join(', ')})`);
    console.log(`whole catalog in the page:    ${ms(median(r.coldWhole))} first visit, ${ms(median(r.warmWhole))} returning`);
    console.log(`elements after first view:    ${r.els}; at most while scrolling: ${r.scroll.most}`);
    console.log(`/api/index:                   ${kb(r.plain)} plain, ${kb(r.gz)} gzip; unchanged with If-None-Match: ${r.notModified}; first screen ${kb(r.firstGz)} gzip`);
    console.log(`longest task while scrolling: ${ms(r.scroll.longest)} (${r.scroll.over50} tasks over 50 ms)`);
    console.log('search (median of 3): query → update after the pause | request | answer bytes | count');
    for (const f of r.found) {
      console.log(`  ${f.q.padEnd(28)} ${ms(f.update).padStart(7)} | ${ms(f.request).padStart(7)} | ${kb(f.bytes).padStart(7)} | ${f.count}`);
    }
  }
} finally {
  await browser.close();
}
console.log(`\nscreenshots in ${SHOTS}`);
