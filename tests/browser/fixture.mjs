// Catalog data for the mock service: the sample skills of examples/skills,
// plus a few Chinese skills, turned into the records /api/index
// serves. Attribution and times are derived deterministically from the path,
// relative to the moment the mock starts.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const corpusDir = process.env.TOLVANE_CORPUS || path.resolve(repoRoot, 'examples/skills');

const DAY = 86400;

const CHINESE = [
  {
    rel: '底盘/标定/can-dbc-decode',
    description: '把 CAN 报文日志按 DBC 文件解析成带信号名和物理值的表格，支持 asc、blf 和 csv 三种输入。',
    author: '陈立',
    body: '# CAN 报文解析\n\n读取 asc/blf/csv 日志，按 DBC 解成信号。\n\n需要先用 signal-plot-report 画图时，把结果表交给它。\n',
    people: [['陈立', 14], ['王五', 6], ['赵敏', 1]],
    ageDays: 3,
  },
  {
    rel: '底盘/标定/signal-plot-report',
    description: '把信号表画成对比曲线并生成 PDF 报告，适合台架和实车数据的快速复盘。',
    author: '',
    body: '# 曲线报告\n\n输入信号表，输出 PDF。\n',
    people: [['赵敏', 5]],
    ageDays: 40,
  },
  {
    rel: '测试/报告/test-weekly-report',
    description: '汇总一周的台架测试日志：筛出失败记录、按原因归类、计算通过率，生成周报草稿。',
    author: '王五',
    body: '# 测试周报\n\n从日志目录读取 csv/txt，按关键字筛选 FAIL。\n',
    people: [['王五', 9], ['陈立', 2]],
    ageDays: 12,
  },
  {
    rel: '测试/用例/需求转用例',
    description: '',
    author: '',
    body: '根据需求条目生成测试用例骨架。\n',
    people: [],
    ageDays: 0,
  },
];

// A team with seven categories, five of them holding one skill each: the
// service folds those five into one group "其它".
const TOOLCHAIN = [
  ['工具链/构建/cmake-preset-check', '检查 CMakePresets.json 与工具链文件是否一致，列出缺失的编译选项。', '周杰', [['周杰', 4]], 5],
  ['工具链/构建/ccache-stats', '汇总 ccache 命中率，找出命中率低的构建目标。', '', [['李雷', 3], ['周杰', 1]], 18],
  ['工具链/仿真/sil-runner', '在本机批量跑 SIL 仿真用例，收集每个用例的结果和耗时。', '', [['韩梅梅', 6]], 25],
  ['工具链/仿真/model-diff', '比较两版模型导出的参数表，列出新增、删除和改过的参数。', '赵敏', [['陈立', 2]], 60],
  ['工具链/发布/release-notes', '根据合并请求的标题和标签生成发布说明草稿。', '', [['王五', 2]], 90],
  ['工具链/诊断/dtc-lookup', '按故障码查 DTC 的说明、触发条件和常见原因。', '', [['陈立', 5], ['赵敏', 2], ['周杰', 1]], 120],
  ['工具链/文档/doc-lint', '检查设计文档的标题层级、图表编号和术语表是否一致。', '', [['韩梅梅', 1]], 150],
  ['工具链/脚本/bat-to-sh', '把 Windows 批处理脚本改写成等价的 shell 脚本，并标出无法直译的命令。', '', [['李雷', 2]], 200],
  ['工具链/数据/mdf-merge', '把多段 MDF4 测量文件按时间拼接成一个，重叠的时段只保留一份。', '', [['王五', 1], ['陈立', 1]], 260],
];

// A skill kept under .agents for an agent's own use bears the name of the
// team's skill it copies.
const COPIES = [['.agents/skills/brainstorming', 'superpowers/workflow/brainstorming']];

function parseFront(text) {
  const t = text.replace(/\r\n/g, '\n');
  if (!t.startsWith('---')) return { fm: {}, body: t };
  const end = t.indexOf('\n---', 3);
  if (end < 0) return { fm: {}, body: t };
  const fm = {};
  const lines = t.slice(3, end).split('\n');
  for (let i = 0; i < lines.length; i++) {
    const m = /^(name|description|author|team):\s*(.*)$/.exec(lines[i]);
    if (!m) continue;
    let v = m[2].trim();
    if (v === '|' || v === '>' || v === '>-' || v === '|-') {
      const parts = [];
      while (i + 1 < lines.length && /^\s+/.test(lines[i + 1])) parts.push(lines[++i].trim());
      v = parts.join(v.startsWith('|') ? '\n' : ' ');
    } else if ((v.startsWith('"') && v.endsWith('"')) || (v.startsWith("'") && v.endsWith("'"))) {
      v = v.slice(1, -1);
    }
    fm[m[1]] = v;
  }
  return { fm, body: t.slice(end + 4) };
}

function hash(s) {
  let h = 2166136261;
  for (const c of s) h = Math.imul(h ^ c.codePointAt(0), 16777619) >>> 0;
  return h;
}

function walk(dir, out = []) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1))) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, out);
    else out.push(p);
  }
  return out;
}

const PEOPLE = ['陈立', '王五', '赵敏', '李雷', '韩梅梅', '周杰'];

function rankContributors(pairs) {
  return pairs
    .map(([name, commits]) => ({ name, commits }))
    .sort((a, b) => b.commits - a.commits || (a.name < b.name ? -1 : 1));
}

// The byline as the service writes it.
function byline(author, contributors) {
  const a = author.trim();
  const n = contributors.length;
  if (!n) return a;
  const [c1, c2] = contributors.map((c) => c.name);
  if (!a) return c1 + '（提交人）';
  if (n === 1) return a === c1 ? a + '（本人提交）' : a + '（' + c1 + ' 提交）';
  return a + '（' + c1 + '、' + c2 + (n > 2 ? '等' : '') + ' 提交）';
}

// extra adds that many generated skills in eight teams, one changed every
// ten minutes back from now, for tests of long lists. Their names are six
// characters, too short to be taken for dependencies.
export function buildCatalog(now = Math.floor(Date.now() / 1000), extra = 0) {
  const skills = [];
  const bodies = new Map();
  // A missing catalog would only show up later as puzzling page failures.
  if (!fs.existsSync(corpusDir)) throw new Error(`sample catalog not found: ${corpusDir}`);
  {
    for (const f of walk(corpusDir)) {
      if (path.basename(f) !== 'SKILL.md') continue;
      const rel = path.relative(corpusDir, path.dirname(f)).split(path.sep).join('/');
      if (rel.startsWith('LICENSES')) continue;
      const { fm, body } = parseFront(fs.readFileSync(f, 'utf8'));
      const files = walk(path.dirname(f));
      const size = files.reduce((a, p) => a + fs.statSync(p).size, 0);
      const h = hash(rel);
      const n = 1 + (h % 3);
      const pairs = [];
      for (let i = 0; i < n; i++) pairs.push([PEOPLE[(h >>> (i * 3)) % PEOPLE.length], 1 + ((h >>> (i * 5)) % 17)]);
      const uniq = new Map();
      for (const [k, v] of pairs) uniq.set(k, (uniq.get(k) || 0) + v);
      const contributors = rankContributors([...uniq]);
      skills.push(record(rel, fm.name, fm.description || '', '', contributors, files.length, size, now - ((h % 330) + 1) * DAY, body));
    }
  }
  for (const c of CHINESE) {
    const contributors = rankContributors(c.people);
    skills.push(record(c.rel, '', c.description, c.author, contributors, 2, 4096 + c.body.length, c.ageDays >= 0 && contributors.length ? now - c.ageDays * DAY - 3600 : 0, c.body));
  }
  for (const [rel, description, author, people, ageDays] of TOOLCHAIN) {
    const body = '# ' + rel.split('/').pop() + '\n\n' + description + '\n';
    skills.push(record(rel, '', description, author, rankContributors(people), 3, 6144 + body.length, now - ageDays * DAY, body));
  }
  for (let i = 0; i < extra; i++) {
    const name = 'g' + i.toString(36).padStart(5, '0');
    const description = `生成的技能 ${i}：把第 ${i % 97} 类日志整理成表格，检查缺失的字段。`;
    const body = `# ${name}\n\n${description}\n\n1. 读取输入。\n2. 写出结果。\n`;
    skills.push(record(`gen-${i % 8}/c${i % 5}/${name}`, '', description, '', rankContributors([['王五', 1 + (i % 4)]]), 2, 2048, now - (i + 1) * 600, body));
  }
  for (const [rel, of] of COPIES) {
    const orig = skills.find((s) => s.rel === of);
    if (!orig) continue;
    skills.push(record(rel, orig.name, orig.description, '', [], orig.fileCount, orig.sizeBytes, 0, orig._body));
  }
  skills.sort((a, b) => (a.rel < b.rel ? -1 : a.rel > b.rel ? 1 : 0));
  resolveDeps(skills);
  for (const s of skills) {
    bodies.set(s.rel, s._body);
    delete s._body;
  }
  return { skills, teams: groupTeams(skills), stats: stats(skills), bodies };
}

function record(rel, name, description, author, contributors, fileCount, size, modifiedAt, body) {
  const parts = rel.split('/');
  const s = {
    name: name || parts[parts.length - 1],
    dirName: parts[parts.length - 1],
    rel,
    team: parts[0],
    category: parts.length >= 3 ? parts[1] : '(未分类)',
    depth: parts.length,
    isSub: parts.length > 3,
    isCopy: parts[0] === '.agents',
    description,
    sizeBytes: size,
    fileCount,
    bodyLen: Buffer.byteLength(body),
    hash: 'sha256:' + hash(rel + body).toString(16).padStart(8, '0'),
  };
  if (author) s.author = author;
  if (contributors.length) s.contributors = contributors;
  const bl = byline(author, contributors);
  if (bl) s.byline = bl;
  if (modifiedAt) {
    s.modifiedAt = modifiedAt;
    if (contributors.length) s.modifiedBy = contributors[0].name;
  }
  s.deps = null;
  s._body = body;
  return s;
}

function resolveDeps(skills) {
  const cands = new Set();
  for (const s of skills) {
    if (Buffer.byteLength(s.name) > 6) cands.add(s.name);
    if (Buffer.byteLength(s.dirName) > 6) cands.add(s.dirName);
  }
  for (const s of skills) {
    const deps = [...cands].filter((c) => c !== s.name && c !== s.dirName && s._body.includes(c)).sort();
    s.deps = deps.length ? deps : null;
  }
}

function groupTeams(skills) {
  const teams = new Map();
  for (const s of skills) {
    if (s.isCopy) continue;
    if (!teams.has(s.team)) teams.set(s.team, { name: s.team, count: 0, cats: new Map() });
    const t = teams.get(s.team);
    t.count++;
    t.cats.set(s.category, (t.cats.get(s.category) || 0) + 1);
  }
  return [...teams.values()]
    .map((t) => ({ name: t.name, count: t.count, categories: foldCategories([...t.cats].map(([name, count]) => ({ name, count }))) }))
    .sort((a, b) => b.count - a.count);
}

// As the service does: a team with more than six categories shows those with
// one skill as one group "其它", placed last.
function foldCategories(cats) {
  let out = cats;
  if (cats.length > 6) {
    const folded = cats.filter((c) => c.count === 1).length;
    out = cats.filter((c) => c.count !== 1);
    if (folded) out.push({ name: '其它', count: folded });
  }
  return out.sort((a, b) => (a.name === '其它') - (b.name === '其它') || b.count - a.count);
}

function stats(skills) {
  const st = { total: 0, sub: 0, copies: 0, blocked: 0, warned: 0, depEdge: 0 };
  for (const s of skills) {
    if (s.isCopy) { st.copies++; continue; }
    st.total++;
    if (s.isSub) st.sub++;
    st.depEdge += s.deps ? s.deps.length : 0;
  }
  return st;
}

export const AGENTS = [
  { id: 'opencode', name: 'OpenCode', invoke: '直接描述问题，模型自行选用' },
  { id: 'codex', name: 'Codex', invoke: '$技能名\u3000或\u3000/skills' },
  { id: 'pi', name: 'Pi', invoke: '/skill:技能名' },
  { id: 'claude-code', name: 'Claude Code', invoke: '/plugin名:技能名' },
];
