// A stand-in for the Tolvane service on loopback: serves web/ from disk and
// answers the JSON API with the shapes the real service uses, so the pages
// can be driven in a browser without GitLab or a model gateway. Tests steer
// it through /__mock (phase, delays, canned answers, a catalog grown by
// generated skills) and read its request log.

import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { buildCatalog, AGENTS, repoRoot } from './fixture.mjs';

const WEB = path.join(repoRoot, 'web');
const TYPES = { '.html': 'text/html; charset=utf-8', '.css': 'text/css; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.png': 'image/png', '.svg': 'image/svg+xml' };
const FIRST_SCREEN = 120;
const NAME_ORDER = new Intl.Collator('zh-CN');
const EMPTY_ZIP = Buffer.from([0x50, 0x4b, 0x05, 0x06, ...new Array(18).fill(0)]);

function defaults() {
  const now = Math.floor(Date.now() / 1000);
  return {
    phase: 'ready',
    message: '',
    detail: '',
    hasHistory: true,
    aiEnabled: true,
    wishOn: true,
    me: '',
    suggest: '',
    adminKey: 'k1',
    delays: {},           // path or "skill:<name>" -> ms
    askReply: null,       // canned /api/ask answer
    adviseReply: null,    // canned /api/advise answer
    explainFail: false,
    downloadFail: false,
    starFail: false,
    voteFail: false,
    wishesFail: false,
    statsFail: false,
    sizesUnknown: false,  // every sizeBytes 0, as the service serves mirrored skills
    holdIndex: false,     // the whole /api/index answer, made at once, is sent only when this is false again
    firstFail: false,     // /api/index?part=first fails
    wishes: [
      wish(41, '把 CAN 报文按 DBC 解成信号名', '输入 blf 日志和 DBC 文件，输出带信号名的 csv', '现在全靠手工查表，一次排查要两小时', '李雷', '待认领', 5, ['李雷', '韩梅梅', '周杰', '陈立', '赵敏'], 6, now - 9 * 86400),
      wish(38, '标定参数差异对比', '比较两版 A2L/HEX 的标定量差异，列出变化的参数和数值', '', '韩梅梅', '开发中', 3, ['韩梅梅', '王五', '赵敏'], 4, now - 20 * 86400),
      wish(44, '台架日志自动归档', '每天把台架日志按项目和日期归档到共享盘，并生成索引', '日志散落在各台电脑上，找一次要半小时', '周杰', '待认领', 1, ['周杰'], 1, now - 2 * 86400),
      wish(30, '周报自动汇总', '汇总测试日志生成周报', '', '王五', '已完成', 7, ['王五', '李雷'], 9, now - 60 * 86400, 'test-weekly-report'),
      wish(45, '需求条目转测试用例', '', '', '', '待认领', 0, [], 0, now - 3600),
    ],
    nextIID: 46,
    people: [
      { login: 'chenli', name: '陈立', source: 'gitlab', at: now - 3600 },
      { login: 'wangwu', name: '王五', source: 'seed', at: now - 86400 },
      { login: 'zhaomin', name: '赵敏', source: 'override', at: now - 7200 },
      { login: 'lilei', name: '李雷', source: 'lookup', at: now - 600 },
      { login: 'bot', name: 'CI 机器人', source: 'import', at: now - 60 },
    ],
  };
}

function wish(iid, title, want, why, requester, state, votes, voters, notes, createdAt, skill) {
  const w = { iid, title, want, why, requester, state, votes, voted: false, notes, createdAt, url: 'http://gitlab.invalid/RDQ-Demo/skills/-/issues/' + iid };
  if (state === '开发中') w.labels = ['技能心愿', '开发中'];
  else w.labels = ['技能心愿'];
  if (voters.length) w.voters = voters;
  if (skill) w.skill = skill;
  return w;
}

function bigrams(s) {
  const cs = [...s];
  const out = new Set();
  if (cs.length === 1) out.add(cs[0]);
  for (let i = 0; i + 1 < cs.length; i++) {
    const p = (cs[i] + cs[i + 1]).trim();
    if ([...p].length === 2) out.add(p);
  }
  return out;
}

function similar(a, b) {
  const na = a.replace(/\s+/gu, '').toLowerCase();
  const nb = b.replace(/\s+/gu, '').toLowerCase();
  const A = bigrams(na);
  const B = bigrams(nb);
  if (!A.size || !B.size) return 0;
  let both = 0;
  for (const g of A) if (B.has(g)) both++;
  return (2 * both) / (A.size + B.size);
}

function excerpt(text, q) {
  const cs = [...text];
  const lower = [...text.toLowerCase()];
  const lq = [...q.toLowerCase()];
  let m = 0;
  outer: for (; m <= lower.length - lq.length; m++) {
    for (let j = 0; j < lq.length; j++) if (lower[m + j] !== lq[j]) continue outer;
    break;
  }
  const s = Math.max(0, m - 40);
  const e = Math.min(cs.length, s + 140);
  return (s > 0 ? '…' : '') + cs.slice(s, e).join('').replace(/\n/g, ' ') + (e < cs.length ? '…' : '');
}

export async function startMock() {
  let ctl = defaults();
  let cat = buildCatalog();
  let stars = { 'anthropic/design/canvas-design': 3, 'superpowers/quality/test-driven-development': 5, '底盘/标定/can-dbc-decode': 2 };
  let mine = new Set();
  let explains = new Map();
  let log = [];
  let lastStar = 0;

  function indexAnswer() {
    let skills = ctl.hasHistory
      ? cat.skills
      : cat.skills.map((s) => {
        const c = { ...s };
        delete c.modifiedAt; delete c.modifiedBy; delete c.contributors;
        if (!c.author) delete c.byline;
        return c;
      });
    if (ctl.sizesUnknown) skills = skills.map((s) => ({ ...s, sizeBytes: 0 }));
    return { index: { repo: 'RDQ-Demo/skills', commit: '', skills, teams: cat.teams, stats: cat.stats }, stars, mine: [...mine], me: ctl.me };
  }

  // The list's first screen, as the service picks it: newest change first,
  // then by name (Chinese collation), then by path; copies are not listed.
  function firstAnswer() {
    const a = indexAnswer();
    const listed = a.index.skills.filter((s) => !s.isCopy);
    const head = listed.slice()
      .sort((x, y) => (y.modifiedAt || 0) - (x.modifiedAt || 0) || NAME_ORDER.compare(x.name, y.name) || (x.rel < y.rel ? -1 : 1))
      .slice(0, FIRST_SCREEN)
      .sort((x, y) => (x.rel < y.rel ? -1 : 1));
    const st = {};
    for (const s of head) if (a.stars[s.rel]) st[s.rel] = a.stars[s.rel];
    return { index: { ...a.index, skills: head }, me: a.me, mine: a.mine, partial: { listed: listed.length }, stars: st };
  }

  const json = (res, v, status = 200) => {
    res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
    res.end(JSON.stringify(v) + '\n');
  };
  const text = (res, status, msg) => {
    res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Content-Type-Options': 'nosniff' });
    res.end(msg + '\n');
  };
  const wait = (ms) => new Promise((r) => setTimeout(r, ms || 0));
  // By path when the request names one, else the first skill in path order
  // with that name (a .agents copy sorts before the team's skill).
  const find = (name, rel) => (rel ? cat.skills.find((s) => s.rel === rel) : cat.skills.find((s) => s.name === name));
  const findOf = (url) => find(url.searchParams.get('name') || '', url.searchParams.get('rel') || '');

  async function api(req, res, url, form) {
    const p = url.pathname;
    const q = (k) => form.get(k) ?? url.searchParams.get(k) ?? '';
    await wait(ctl.delays[p]);
    switch (p) {
      case '/api/status': {
        const st = { phase: ctl.phase, message: ctl.message, version: '0.3.0 · mock' };
        if (ctl.detail) st.detail = ctl.detail;
        if (ctl.phase === 'ready') Object.assign(st, { repo: 'RDQ-Demo/skills', ref: 'main', skills: cat.stats.total, syncedAt: Math.floor(Date.now() / 1000) - 120 });
        st.hasHistory = ctl.hasHistory;
        st.ai = ctl.aiEnabled;
        st.wish = ctl.wishOn;
        return json(res, st);
      }
      case '/api/index': {
        if (url.searchParams.get('part') === 'first') {
          if (ctl.firstFail) return text(res, 500, 'first screen failed');
          return json(res, firstAnswer());
        }
        const a = indexAnswer();
        while (ctl.holdIndex) await wait(20);
        return json(res, a);
      }
      case '/api/env': return json(res, { agents: AGENTS.map((a) => ({ ...a, reads: [], reload: '' })) });
      case '/api/aistatus': return json(res, { enabled: ctl.aiEnabled, models: ctl.aiEnabled ? ['m1'] : null, cached: explains.size });
      case '/api/search': {
        const Q = (url.searchParams.get('q') || '').trim();
        if (!Q) return json(res, []);
        const lq = Q.toLowerCase();
        const hits = [];
        for (const s of cat.skills) {
          if (s.isCopy) continue;
          const body = cat.bodies.get(s.rel) || '';
          if (s.name.toLowerCase().includes(lq) || s.dirName.toLowerCase().includes(lq)) hits.push({ name: s.name, where: 'name', excerpt: s.description, rel: s.rel, r: 0 });
          else if (s.description.toLowerCase().includes(lq)) hits.push({ name: s.name, where: 'description', excerpt: excerpt(s.description, Q), rel: s.rel, r: 1 });
          else if (body.toLowerCase().includes(lq)) hits.push({ name: s.name, where: 'body', excerpt: excerpt(body, Q), rel: s.rel, r: 2 });
        }
        hits.sort((a, b) => a.r - b.r);
        return json(res, hits.map(({ r, ...h }) => h));
      }
      case '/api/ask': {
        const Q = (url.searchParams.get('q') || '').trim();
        if (!Q) return json(res, { hits: null, model: '', fallback: false, tried: null, elapsed: '' });
        if (ctl.askReply) return json(res, ctl.askReply);
        return json(res, { hits: [{ name: 'canvas-design', score: '高', reason: '模型推荐的理由' }], model: 'm1', fallback: false, tried: null, elapsed: '1.2s' });
      }
      case '/api/star': {
        if (req.method !== 'POST') return text(res, 405, '只接受 POST');
        const rel = q('rel').trim();
        if (!rel) return json(res, { ok: false, error: '缺少技能' });
        if (!cat.skills.some((s) => s.rel === rel)) return json(res, { ok: false, error: '没有这个技能' });
        if (ctl.starFail) return json(res, { ok: false, error: '操作太频繁，请 1 秒后再试' });
        lastStar = Date.now();
        const on = !mine.has(rel);
        if (on) mine.add(rel); else mine.delete(rel);
        stars[rel] = Math.max(0, (stars[rel] || 0) + (on ? 1 : -1));
        if (!stars[rel]) delete stars[rel];
        return json(res, { ok: true, on, count: stars[rel] || 0 });
      }
      case '/api/me': {
        if (req.method === 'POST' && q('who').trim()) ctl.me = [...q('who').trim()].slice(0, 32).join('').trim();
        return json(res, { me: ctl.me, suggest: ctl.me ? '' : ctl.suggest, wishOn: ctl.wishOn, project: 'RDQ-Demo/skills' });
      }
      case '/api/skill': {
        const s = findOf(url);
        await wait(ctl.delays['skill:' + (s ? s.name : '')]);
        if (!s) return text(res, 404, 'not found');
        const invoke = {};
        // Keys in byte order, as the service writes every map.
        for (const a of [...AGENTS].sort((x, y) => (x.name < y.name ? -1 : 1))) invoke[a.name] = a.invoke.replaceAll('技能名', s.name);
        return json(res, { skill: s, body: cat.bodies.get(s.rel) || '', invoke });
      }
      case '/api/install': {
        const s = findOf(url);
        if (!s) return text(res, 404, 'not found');
        // The mock's catalog publishes every skill at the catalog's own index.
        return json(res, { scope: '', reason: '', bundle: !!(s.deps && s.deps.length) });
      }
      case '/api/explain': {
        const s = findOf(url);
        if (!s) return text(res, 404, 'not found');
        const key = s.name + '|' + s.hash;
        if (url.searchParams.get('again')) explains.delete(key);
        else if (explains.has(key)) return json(res, { ok: true, explain: explains.get(key), cached: true });
        await wait(ctl.delays.explainGen ?? 300);
        if (ctl.explainFail) return json(res, { ok: false, error: '模型服务不可用' });
        const body = cat.bodies.get(s.rel) || '';
        const e = {
          name: s.name,
          what: `帮你完成「${s.name}」描述的工作。`,
          when: '需要时用；\n不适用于其它场景。',
          need: '无特殊要求',
          how: '读取输入\n按说明处理\n输出结果',
          caveat: explains.size % 2 ? '' : '注意输入格式。',
          model: 'm1',
          elapsed: '2.5s',
          thin: [...body].length < 400,
        };
        explains.set(key, e);
        return json(res, { ok: true, explain: e });
      }
      case '/api/download': {
        const s = findOf(url);
        if (ctl.phase !== 'ready') return text(res, 503, '技能内容还在准备中，稍后再下载');
        if (!s) return text(res, 404, '没有这个技能');
        if (ctl.downloadFail) return text(res, 502, '这次没能取回技能文件，请再试一次');
        res.writeHead(200, {
          'Content-Type': 'application/zip',
          'X-Content-Type-Options': 'nosniff',
          'Content-Disposition': `attachment; filename="x.zip"; filename*=UTF-8''${encodeURIComponent(s.dirName)}.zip`,
        });
        return res.end(EMPTY_ZIP);
      }
      case '/api/wishes': {
        if (!ctl.wishOn) return json(res, { ok: false, error: '心愿墙暂时打不开' });
        if (ctl.wishesFail) return json(res, { ok: false, error: 'GitLab 返回 500' });
        const order = { '开发中': 0, '待认领': 1, '已完成': 2 };
        const list = ctl.wishes
          .map((w) => ({ ...w, voted: !!ctl.me && (w.voters || []).includes(ctl.me) }))
          .sort((a, b) => order[a.state] - order[b.state] || b.votes - a.votes || b.createdAt - a.createdAt);
        return json(res, { ok: true, wishes: list, me: ctl.me });
      }
      case '/api/wish/new': {
        if (req.method !== 'POST') return text(res, 405, '只接受 POST');
        const title = q('title').trim();
        const want = q('want').trim();
        if (!title || !want) return json(res, { ok: false, error: '标题和「想要什么」还没填' });
        if (q('who').trim()) ctl.me = q('who').trim();
        if (!q('force')) {
          const dup = ctl.wishes
            .map((w) => ({ w, s: Math.max(similar(title, w.title), similar(title + want, w.title + w.want)) }))
            .filter((x) => x.s >= 0.45)
            .sort((a, b) => b.s - a.s)
            .slice(0, 3)
            .map((x) => x.w);
          if (dup.length) return json(res, { ok: false, dup, error: '已经有人提过类似的心愿' });
        }
        const w = wish(ctl.nextIID++, title, want, q('why').trim(), ctl.me, '待认领', 0, [], 0, Math.floor(Date.now() / 1000));
        ctl.wishes.push(w);
        return json(res, { ok: true, wish: w });
      }
      case '/api/wish/vote': {
        if (req.method !== 'POST') return text(res, 405, '只接受 POST');
        const iid = Number(q('iid'));
        if (!Number.isInteger(iid) || iid <= 0) return json(res, { ok: false, error: '心愿编号不对' });
        if (q('who').trim()) ctl.me = q('who').trim();
        if (!ctl.me) return json(res, { ok: false, error: '先留个名字，赞同要记名' });
        if (ctl.voteFail) return json(res, { ok: false, error: '请 2 秒后再试' });
        const w = ctl.wishes.find((x) => x.iid === iid);
        if (w && !(w.voters || []).includes(ctl.me)) {
          w.voters = [...(w.voters || []), ctl.me];
          w.votes = w.voters.length;
          w.notes++;
        }
        return json(res, { ok: true });
      }
      case '/api/advise': {
        if (req.method !== 'POST') return text(res, 405, '只接受 POST');
        const flow = q('flow').trim();
        if ([...flow].length < 10) return json(res, { error: '多写几句吧——每天重复做什么、从哪儿拿数据、最后要交出什么' });
        await wait(ctl.delays.adviseGen ?? 200);
        if (ctl.adviseReply) return json(res, ctl.adviseReply);
        return json(res, {
          steps: [
            { step: '按关键字筛出失败记录', title: '测试周报汇总', what: '读日志、筛失败、算通过率', gain: '半天变成十分钟', exists: 'test-weekly-report', effort: '好做' },
            { step: '手工把失败按原因归类', title: '失败原因自动归类', what: '按报错特征把失败记录归到线束、软件、设备三类', gain: '一次归类从一小时变成两分钟', effort: '中等' },
          ],
          summary: '最值得做的是失败原因归类。',
          elapsed: '3.2s',
        });
      }
      case '/api/admin/stats': {
        if (!adminOK(req, url) || ctl.statsFail) return text(res, 403, 'forbidden');
        return json(res, {
          events: { download: 4, open: 37, visit: 120, star: 6 },
          explains: explains.size + 12,
          list: [
            { uid: 'ab12cd34ef56ab12cd34ef56ab12cd34', name: '王五', lastIP: '10.1.2.3', firstSeen: 1, lastSeen: Math.floor(Date.now() / 1000) - 60, visits: 42 },
            { uid: 'ffee0011ffee0011ffee0011ffee0011', name: '', lastIP: '10.1.2.9', firstSeen: 1, lastSeen: Math.floor(Date.now() / 1000) - 5 * 86400, visits: 3 },
          ],
          loads: [{ target: 'anthropic/design/canvas-design', n: 3, people: 2 }],
          opens: [
            { target: 'superpowers/quality/test-driven-development', n: 14, people: 9 },
            { target: '底盘/标定/can-dbc-decode', n: 20, people: 4 },
          ],
          stars,
          uptime: 3600,
          users: { active7: 17, named: 9, total: 23 },
        });
      }
      case '/api/admin/people': {
        if (!adminOK(req, url)) return text(res, 403, 'forbidden');
        if (req.method === 'POST') {
          const login = q('login').trim().toLowerCase();
          const name = q('name').trim();
          if (!login || !name) return json(res, { ok: false, error: '登录名和真名都要填' });
          ctl.people = ctl.people.filter((p) => p.login !== login).concat({ login, name, source: 'override', at: Math.floor(Date.now() / 1000) });
          return json(res, { ok: true });
        }
        if (url.searchParams.get('sync')) return json(res, { ok: true, updated: 2 });
        return json(res, { people: [...ctl.people].sort((a, b) => (a.login < b.login ? -1 : 1)) });
      }
      case '/admin': {
        if (!adminOK(req, url)) return text(res, 403, '需要口令：/admin?k=…');
        const k = url.searchParams.get('k');
        const headers = { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' };
        if (k) headers['Set-Cookie'] = `tn_admin=${encodeURIComponent(k)}; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax`;
        res.writeHead(200, headers);
        return res.end(fs.readFileSync(path.join(WEB, 'admin.html')));
      }
    }
    return text(res, 404, '404 page not found');
  }

  function adminOK(req, url) {
    if (!ctl.adminKey) return false;
    let k = url.searchParams.get('k') || '';
    if (!k) {
      const m = /(?:^|;\s*)tn_admin=([^;]*)/.exec(req.headers.cookie || '');
      k = m ? decodeURIComponent(m[1]) : '';
    }
    return k === ctl.adminKey;
  }

  function serveFile(res, p) {
    if (p === '/admin.html') { res.writeHead(302, { Location: '/admin' }); return res.end(); }
    const rel = p === '/' ? 'index.html' : decodeURIComponent(p.slice(1));
    const file = path.resolve(WEB, rel);
    if (!file.startsWith(WEB + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) return text(res, 404, '404 page not found');
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-cache' });
    res.end(fs.readFileSync(file));
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const url = new URL(req.url, 'http://localhost');
      const raw = Buffer.concat(chunks).toString();
      if (url.pathname === '/__mock') {
        if (req.method === 'POST') {
          const patch = raw ? JSON.parse(raw) : {};
          if (patch.reset) {
            ctl = defaults();
            cat = buildCatalog();
            stars = { 'anthropic/design/canvas-design': 3, 'superpowers/quality/test-driven-development': 5, '底盘/标定/can-dbc-decode': 2 };
            mine = new Set();
            explains = new Map();
            log = [];
            delete patch.reset;
          }
          if (patch.generated) {
            cat = buildCatalog(undefined, patch.generated);
            delete patch.generated;
          }
          Object.assign(ctl, patch);
        }
        return json(res, { ok: true });
      }
      if (url.pathname === '/__mock/log') return json(res, log);
      const form = new URLSearchParams(req.headers['content-type']?.startsWith('application/x-www-form-urlencoded') ? raw : '');
      log.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), form: Object.fromEntries(form) });
      try {
        if (url.pathname.startsWith('/api/') || url.pathname === '/admin') await api(req, res, url, form);
        else serveFile(res, url.pathname);
      } catch (e) {
        text(res, 500, String(e && e.stack || e));
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const base = 'http://127.0.0.1:' + server.address().port;
  return {
    base,
    set: (patch) => fetch(base + '/__mock', { method: 'POST', body: JSON.stringify(patch) }).then((r) => r.json()),
    log: () => fetch(base + '/__mock/log').then((r) => r.json()),
    close: () => new Promise((r) => { server.closeAllConnections?.(); server.close(r); }),
  };
}

// Run on its own for looking at the pages by hand: node mock.mjs [port]
if (import.meta.url === 'file://' + process.argv[1]) {
  const m = await startMock();
  console.log('mock service at ' + m.base);
}
