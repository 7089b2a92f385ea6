// The catalog page and the detail sheet in a real Chromium, against the
// mock service (which answers with the service's JSON shapes).

import { describe, it, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mockSuite, ready } from './harness.mjs';

const suite = mockSuite();

const page = (path = '/', opts = {}) => suite.open(path, opts);

const names = (p) => p.$$eval('#list .card .card-name', (els) => els.map((e) => e.textContent));
const textOf = (p, sel) => p.$eval(sel, (e) => e.textContent);
const requests = async (path) => (await suite.mock.log()).filter((r) => r.path === path);

describe('boot', () => {
  it('shows the server message and the phase as a bar until ready', async () => {
    await suite.mock.set({ phase: 'syncing', message: '正在拉取 12/40 个文件' });
    const p = await page();
    await p.waitForFunction(() => document.querySelector('#bootMsg').textContent === '正在拉取 12/40 个文件');
    assert.equal(await p.$eval('#bootBar', (e) => e.style.width), '30%');
    await suite.mock.set({ phase: 'scanning', message: '' });
    await p.waitForFunction(() => document.querySelector('#bootBar').style.width === '88%');
    assert.equal(await textOf(p, '#bootMsg'), '准备中…');
    await suite.mock.set({ phase: 'ready' });
    await ready(p);
    assert.equal(await p.$('#boot'), null);
    assert.deepEqual(p.errors, []);
  });

  it('shows the error panel, stops polling and loads nothing when the phase is error', async () => {
    await suite.mock.set({ phase: 'error', message: '拉取技能仓库失败', detail: 'GitLab 401: token 无效' });
    const p = await page();
    await p.waitForSelector('#bootErr:not([hidden])');
    assert.equal(await textOf(p, '#bootMsg'), '暂时打不开');
    assert.equal(await textOf(p, '#bootErr h2'), '技能目录暂时读取不到');
    assert.equal(await textOf(p, '#bootErr p'), '技能仓库暂时连不上，稍后再打开一次就好。持续打不开的话，找管理员看一下服务日志。');
    // Nothing on the error panel may read as still loading.
    assert.ok(!(await p.isVisible('.boot-bar')), 'no progress bar on the error panel');
    assert.doesNotMatch(await textOf(p, '#boot'), /正在/);
    assert.ok(!(await p.content()).includes('token'), 'technical detail must not reach the page');
    const polls = (await requests('/api/status')).length;
    await p.waitForTimeout(1200);
    assert.equal((await requests('/api/status')).length, polls, 'polling must stop');
    assert.equal((await requests('/api/index')).length, 0);
  });

  it('fills the header line, metrics and the wish count', async () => {
    const p = await page();
    await ready(p);
    const ix = await (await fetch(suite.mock.base + '/api/index')).json();
    const newest = Math.max(...ix.index.skills.filter((s) => !s.isCopy).map((s) => s.modifiedAt || 0));
    const line = await p.evaluate((t) => {
      const d = new Date(t * 1000);
      return '最新 skill 上线时间：' + d.getFullYear() + '年' + (d.getMonth() + 1) + '月' + d.getDate() + '日';
    }, newest);
    assert.equal(await textOf(p, '#headLine'), line);
    const metrics = await p.$$eval('#metrics .metric', (els) => els.map((e) => e.textContent));
    assert.deepEqual(metrics, [ix.index.stats.total + '个技能', ix.index.teams.length + '个团队', ix.index.stats.depEdge + '条依赖关系']);
    await p.waitForFunction(() => document.querySelector('#wishCount')?.textContent === '5');
    assert.match(await textOf(p, '#viewBtn'), /^心愿墙5$/);
  });

  it('hides the wish-wall button when the wall is not configured', async () => {
    await suite.mock.set({ wishOn: false });
    const p = await page();
    await ready(p);
    await p.waitForSelector('#viewBtn[hidden]', { state: 'attached' });
    assert.equal((await requests('/api/wishes')).length, 0);
  });

  it('waits for the history and then redraws the activity chart', async () => {
    await suite.mock.set({ hasHistory: false });
    const p = await page();
    await ready(p);
    assert.match(await textOf(p, '#overview'), /正在补全提交历史…/);
    assert.equal(await p.$('#overview svg.line'), null);
    await suite.mock.set({ hasHistory: true });
    await p.waitForSelector('#overview svg.line', { timeout: 8000 });
    assert.ok((await textOf(p, '#headLine')).startsWith('最新 skill 上线时间：'));
  });
});

describe('list', () => {
  it('starts sorted by modification time, newest first', async () => {
    const p = await page();
    await ready(p);
    const ix = await (await fetch(suite.mock.base + '/api/index')).json();
    const expect = ix.index.skills.filter((s) => !s.isCopy)
      .sort((a, b) => (b.modifiedAt || 0) - (a.modifiedAt || 0) || a.name.localeCompare(b.name, 'zh-CN'))
      .map((s) => s.name);
    assert.deepEqual(await names(p), expect);
    assert.equal(await textOf(p, '.list-title'), '全部技能');
    assert.equal(await textOf(p, '.list-count'), expect.length + ' 个');
    assert.equal(await textOf(p, '[data-sort].on'), '修改时间');
    assert.equal(await textOf(p, '[data-dir].on'), '倒排');
  });

  it('switches direction with the field and lets the direction buttons override it', async () => {
    const p = await page();
    await ready(p);
    const ix = await (await fetch(suite.mock.base + '/api/index')).json();
    const all = ix.index.skills.filter((s) => !s.isCopy);
    const stars = ix.stars;
    const cmp = (key, dir) => (a, b) => {
      const ka = key(a);
      const kb = key(b);
      if (ka !== kb) return (ka < kb ? -1 : 1) * dir;
      return a.name.localeCompare(b.name, 'zh-CN');
    };
    const cases = [
      { click: '[data-sort="stars"]', dir: '倒排', key: (s) => stars[s.rel] || 0, d: -1 },
      { click: '[data-sort="name"]', dir: '正排', key: (s) => s.name.toLowerCase(), d: 1 },
      { click: '[data-dir="desc"]', dir: '倒排', key: (s) => s.name.toLowerCase(), d: -1 },
      { click: '[data-sort="size"]', dir: '倒排', key: (s) => s.sizeBytes || 0, d: -1 },
      { click: '[data-sort="deps"]', dir: '倒排', key: (s) => (s.deps || []).length, d: -1 },
      { click: '[data-dir="asc"]', dir: '正排', key: (s) => (s.deps || []).length, d: 1 },
    ];
    for (const c of cases) {
      await p.click(c.click);
      assert.equal(await textOf(p, '[data-dir].on'), c.dir, c.click);
      assert.deepEqual(await names(p), all.slice().sort(cmp(c.key, c.d)).map((s) => s.name), c.click);
    }
  });

  it('filters by team and category from the side tree', async () => {
    const p = await page();
    await ready(p);
    await p.click('.tree-item.team[data-team="anthropic"]');
    assert.equal(await textOf(p, '.list-title'), 'anthropic');
    assert.equal((await names(p)).length, 12);
    await p.click('.tree-item.cat[data-team="anthropic"][data-cat="design"]');
    assert.equal(await textOf(p, '.list-title'), 'anthropic · design');
    assert.equal((await names(p)).length, 6);
    assert.ok(await p.$('.tree-item.team.in[data-team="anthropic"]'), 'team label stays highlighted');
    assert.equal(await p.$('.tree-item.team.on[data-team="anthropic"]'), null);
    await p.click('.tree-item.all');
    assert.equal(await textOf(p, '.list-title'), '全部技能');
  });

  it('shows cards with meta line and a placeholder for a missing description', async () => {
    const p = await page();
    await ready(p);
    const card = p.locator('.card', { has: p.locator('.card-name', { hasText: /^需求转用例$/ }) });
    assert.equal(await card.locator('.card-desc').textContent(), '（暂无说明）');
    const meta = await p.locator('.card', { has: p.locator('.card-name', { hasText: /^can-dbc-decode$/ }) }).locator('.meta').textContent();
    assert.equal(meta, '底盘 · 标定·陈立（陈立、王五等 提交）·依赖 1·2 文件·3 天前');
  });
});

describe('search', () => {
  it('searches by keyword after a pause and emphasises the match in the excerpt', async () => {
    const p = await page();
    await ready(p);
    await p.click('.tree-item.team[data-team="openai"]');
    await p.fill('#q', '物理值');
    await p.waitForFunction(() => document.querySelector('.list-title')?.textContent === '匹配结果');
    assert.deepEqual(await names(p), ['can-dbc-decode']);
    // A short description found whole carries the emphasis itself.
    assert.equal(await p.$eval('.card-desc mark', (e) => e.textContent), '物理值');
    assert.equal(await p.$('.excerpt'), null);
    assert.equal(await p.$('.tree-item.team.on'), null, 'search clears the tree filter');
    assert.ok(await p.isVisible('#clearBtn'));
    await p.fill('#q', '解成信号');
    await p.waitForFunction(() => document.querySelector('.excerpt mark')?.textContent === '解成信号');
    assert.deepEqual(await names(p), ['can-dbc-decode']);
    assert.equal(await textOf(p, '.excerpt .where'), '正文');
    await p.click('#clearBtn');
    assert.equal(await p.inputValue('#q'), '');
    assert.equal(await textOf(p, '.list-title'), '全部技能');
    assert.ok(!(await p.isVisible('#clearBtn')));
  });

  it('sends no search when the box is cleared within the pause', async () => {
    const p = await page();
    await ready(p);
    // Typed and cleared inside one task, well within the pause.
    await p.$eval('#q', (q) => {
      for (const v of ['a', 'ab', '']) {
        q.value = v;
        q.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    await p.waitForTimeout(500);
    assert.equal((await requests('/api/search')).length, 0);
  });

  it('shows an AI result in its order with score, reason and the fallback suffix', async () => {
    await suite.mock.set({
      askReply: {
        hits: [
          { name: 'brainstorming', score: '高', reason: '先把想法理清' },
          { name: 'no-such-skill', score: '中', reason: 'x' },
          { name: 'canvas-design', score: '低', reason: '画海报' },
        ],
        model: '', fallback: true, tried: ['m1（HTTP 502）'], elapsed: '20ms',
      },
    });
    const p = await page();
    await ready(p);
    await p.click('[data-mode="ai"]');
    assert.equal(await p.getAttribute('#q', 'placeholder'), '描述你遇到的问题，不用知道技能叫什么⋯⋯按回车提交');
    await p.fill('#q', '想做一张海报');
    await p.waitForTimeout(300);
    assert.equal((await requests('/api/ask')).length, 0, 'AI mode waits for Enter');
    await p.press('#q', 'Enter');
    await p.waitForFunction(() => document.querySelector('.list-title')?.textContent === 'AI 推荐');
    assert.deepEqual(await names(p), ['brainstorming', 'canvas-design']);
    assert.equal(await textOf(p, '.list-count'), '2 个　·　关键词匹配');
    assert.deepEqual(await p.$$eval('.card .score', (e) => e.map((x) => x.textContent)), ['高', '低']);
    assert.deepEqual(await p.$$eval('.card .reason', (e) => e.map((x) => x.textContent)), ['先把想法理清', '画海报']);
    assert.ok(!(await p.isVisible('#sortBar')), 'sort bar hidden for results');
    assert.ok(!(await p.isVisible('#overview')), 'overview hidden for results');
  });

  it('shows an empty fallback result, the model suffix, and a cooldown as a notice', async () => {
    const p = await page();
    await ready(p);
    await p.click('[data-mode="ai"]');
    const cases = [
      { reply: { hits: null, model: '', fallback: true, tried: null, elapsed: '0s' }, count: '0 个　·　关键词匹配', empty: true },
      // The title says "AI 推荐" already; the count does not repeat it.
      { reply: { hits: [{ name: 'canvas-design', score: '高', reason: 'r' }], model: 'm1', fallback: false, tried: null, elapsed: '1s' }, count: '1 个', empty: false },
    ];
    for (const c of cases) {
      await suite.mock.set({ askReply: c.reply });
      await p.fill('#q', '问题 ' + c.count);
      const answered = p.waitForResponse((r) => r.url().includes('/api/ask'));
      await p.press('#q', 'Enter');
      await answered;
      await p.waitForFunction((want) => document.querySelector('.list-count')?.textContent === want, c.count);
      assert.equal(!!(await p.$('#list .empty')), c.empty);
      if (c.empty) assert.equal(await textOf(p, '#list .empty'), '没有找到相关技能');
    }
    await suite.mock.set({ askReply: { hits: null, model: '', fallback: false, tried: null, elapsed: '', error: '请 2 秒后再试' } });
    const before = await names(p);
    await p.press('#q', 'Enter');
    await p.waitForSelector('.notice');
    assert.equal(await textOf(p, '.notice'), '请 2 秒后再试');
    assert.deepEqual(await names(p), before);
  });

  it('focuses the box with Ctrl+K and closes the sheet with Escape', async () => {
    const p = await page();
    await ready(p);
    await p.fill('#q', 'x');
    await p.click('#list .card');
    await p.waitForSelector('#sheetBody .sec');
    await p.keyboard.press('Control+k');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'q');
    assert.equal(await p.evaluate(() => document.activeElement.selectionEnd - document.activeElement.selectionStart), 1);
    await p.keyboard.press('Escape');
    await p.waitForFunction(() => !document.body.classList.contains('sheet-open'));
    assert.equal(await p.$('.card.sel'), null);
  });
});

describe('stars', () => {
  it('toggles a star, updates the count and the tooltip, and reports a refusal', async () => {
    const p = await page();
    await ready(p);
    const card = p.locator('.card', { has: p.locator('.card-name', { hasText: /^can-dbc-decode$/ }) });
    assert.equal(await card.locator('.star').textContent(), '2');
    assert.equal(await card.locator('.star').getAttribute('data-tip'), '标记为好用');
    await card.locator('.star').click();
    await p.waitForFunction(() => document.querySelector('.star.on'));
    assert.equal(await card.locator('.star').textContent(), '3');
    assert.equal(await card.locator('.star').getAttribute('data-tip'), '取消星标');
    assert.equal(await p.$('#sheet[aria-hidden="false"]'), null, 'a star click does not open the sheet');
    await suite.mock.set({ starFail: true });
    await card.locator('.star').click();
    await p.waitForSelector('.notice');
    assert.equal(await textOf(p, '.notice'), '操作没成功，请再试一次');
    assert.equal(await card.locator('.star').textContent(), '3');
    const posts = await requests('/api/star');
    assert.deepEqual(posts.map((r) => [r.method, r.form.rel]), [['POST', '底盘/标定/can-dbc-decode'], ['POST', '底盘/标定/can-dbc-decode']]);
  });
});

describe('detail sheet', () => {
  const openByName = async (p, name) => {
    await p.locator('.card', { has: p.locator('.card-name', { hasText: new RegExp('^' + name + '$') }) }).click();
    await p.waitForSelector('#sheetBody .sec');
  };

  it('shows the sections in order with credits and invocation hints', async () => {
    const p = await page();
    await ready(p);
    await openByName(p, 'can-dbc-decode');
    assert.deepEqual(await p.$$eval('#sheetBody .sec-title', (e) => e.map((x) => x.textContent)),
      ['说明', '署名', 'AI 解释', '装到本机', '怎么调用', '依赖的技能', '仓库位置']);
    assert.equal(await textOf(p, '.byline'), '作者陈立（陈立、王五等 提交）');
    const widths = await p.$$eval('.c-bar i', (e) => e.map((x) => x.style.width));
    assert.deepEqual(widths, ['100%', '42.9%', '8%']);
    assert.equal(await textOf(p, '.last-mod'), '最近由 陈立 修改　3 天前');
    const inv = await p.$$eval('.invoke dt, .invoke dd', (e) => e.map((x) => x.textContent));
    assert.deepEqual(inv, ['OpenCode', '直接描述问题，模型自行选用', 'Codex', '$can-dbc-decode　或　/skills', 'Pi', '/skill:can-dbc-decode', 'Claude Code', '/plugin名:can-dbc-decode']);
    assert.equal(await textOf(p, '.card.sel .card-name'), 'can-dbc-decode');
    await p.click('.overlay');
    await p.waitForFunction(() => !document.body.classList.contains('sheet-open'));
  });

  it('shows one contributor as a line without a bar', async () => {
    const p = await page();
    await ready(p);
    await openByName(p, 'signal-plot-report');
    assert.equal(await p.$('.c-bar'), null);
    assert.equal(await textOf(p, '.contrib-one'), '赵敏5 次提交');
    assert.equal(await textOf(p, '.byline .lbl'), '提交人');
    // The service's byline "赵敏（提交人）" under the label 提交人 says it once.
    assert.equal(await textOf(p, '.byline'), '提交人赵敏');
  });

  it('shows the later skill when two are opened quickly and the first answers last', async () => {
    await suite.mock.set({ delays: { 'skill:canvas-design': 1200 } });
    const p = await page();
    await ready(p);
    await p.locator('.card', { has: p.locator('.card-name', { hasText: /^canvas-design$/ }) }).click();
    assert.equal(await textOf(p, '#sheetBody'), '正在读取…');
    // The overlay covers the list, so B is chosen without closing A first.
    await p.$$eval('#list .card', (els) => els.find((e) => e.dataset.open === 'brainstorming').click());
    await p.waitForSelector('#sheetBody .sec');
    await p.waitForTimeout(1500);
    assert.equal(await textOf(p, '#sheetName'), 'brainstorming');
    assert.match(await textOf(p, '#sheetBody'), /superpowers\/workflow\/brainstorming/);
    assert.doesNotMatch(await textOf(p, '#sheetBody'), /canvas-design/);
  });

  it('reads "unreadable" when the skill call fails', async () => {
    const p = await page();
    await ready(p);
    await p.route('**/api/skill?*', (r) => r.fulfill({ status: 500, body: 'boom' }));
    await p.locator('#list .card').first().click();
    await p.waitForFunction(() => document.querySelector('#sheetBody').textContent === '这个技能暂时读取不到，稍后再打开一次');
  });

  it('builds the install command for each system from the page address', async () => {
    const p = await page('/', { init: () => Object.defineProperty(Navigator.prototype, 'platform', { get: () => 'Win32' }) });
    await ready(p);
    for (const [name, dir] of [['can-dbc-decode', 'can-dbc-decode'], ['需求转用例', '需求转用例']]) {
      await openByName(p, name);
      assert.equal(await textOf(p, '[data-os].on'), 'Windows', 'guessed from the platform');
      const url = suite.mock.base + '/dl/' + encodeURIComponent(name) + '.zip';
      const cases = [
        ['Windows', `iwr "${url}" -OutFile "$env:TEMP\\${dir}.zip"; Expand-Archive -Force "$env:TEMP\\${dir}.zip" "$env:USERPROFILE\\.claude\\skills\\"`, 'PowerShell 里整行粘贴，回车即可'],
        ['macOS', `curl -fsSL "${url}" -o /tmp/${dir}.zip && unzip -oq /tmp/${dir}.zip -d ~/.claude/skills/`, '终端里整行粘贴，回车即可'],
        ['Linux', `curl -fsSL "${url}" -o /tmp/${dir}.zip && unzip -oq /tmp/${dir}.zip -d ~/.claude/skills/`, '终端里整行粘贴，回车即可'],
      ];
      for (const [tab, cmd, note] of cases) {
        await p.click(`[data-os]:text-is("${tab}")`);
        assert.equal(await textOf(p, '#cmdText'), cmd, tab);
        assert.equal(await textOf(p, '#install .hint'), note);
      }
      await p.click('[data-os]:text-is("Windows")');
      await p.keyboard.press('Escape');
    }
  });

  it('selects the command when the clipboard is unavailable', async () => {
    const p = await page('/', { init: () => Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined }) });
    await ready(p);
    await openByName(p, 'can-dbc-decode');
    await p.click('[data-act="copy"]');
    assert.equal(await textOf(p, '[data-act="copy"]'), '已选中，按 Ctrl+C');
    assert.equal(await p.evaluate(() => String(window.getSelection())), await textOf(p, '#cmdText'));
    await p.waitForFunction(() => document.querySelector('[data-act="copy"]').textContent === '复制', null, { timeout: 4000 });
  });

  it('downloads the zip under the directory name and reports a failure', async () => {
    const p = await page();
    await ready(p);
    for (const [name, file] of [['can-dbc-decode', 'can-dbc-decode.zip'], ['需求转用例', '需求转用例.zip']]) {
      await openByName(p, name);
      const dl = p.waitForEvent('download');
      await p.click('#sheetHead [data-act="download"]');
      assert.equal((await dl).suggestedFilename(), file);
      await p.waitForFunction(() => document.querySelector('#sheetHead [data-act="download"]').textContent === '已下载');
      await p.waitForFunction(() => {
        const b = document.querySelector('#sheetHead [data-act="download"]');
        return b.textContent === '重新下载' && !b.disabled;
      }, null, { timeout: 4000 });
      await p.keyboard.press('Escape');
    }
    await suite.mock.set({ downloadFail: true });
    await openByName(p, 'can-dbc-decode');
    await p.click('#sheetHead [data-act="download"]');
    await p.waitForSelector('.notice');
    assert.equal(await textOf(p, '.notice'), 'can-dbc-decode 这次没能下载下来，请再试一次。');
    assert.equal(await textOf(p, '#sheetHead [data-act="download"]'), '重试');
  });

  it('explains a skill, serves the cached explanation on the second open, and regenerates', async () => {
    const p = await page();
    await ready(p);
    await openByName(p, 'can-dbc-decode');
    assert.equal(await textOf(p, '#explain .hint'), '原文是写给模型读的。点一下，转成结构化的中文说明。');
    const first = p.waitForResponse((r) => r.url().includes('/api/explain'));
    await p.click('[data-act="explain"]');
    assert.equal(await textOf(p, '[data-act="explain"]'), '正在解释…');
    assert.equal((await (await first).json()).cached, undefined);
    await p.waitForSelector('.explain-dl');
    assert.deepEqual(await p.$$eval('.explain-dl dt', (e) => e.map((x) => x.textContent)), ['做什么', '何时用', '需准备', '怎么跑']);
    assert.equal(await textOf(p, '.thin'), '原文信息较少，以上内容多为推断，仅供参考。');
    assert.equal(await textOf(p, '.ai-foot'), '内容为 AI 理解，以仓库原文为准');
    const what = await textOf(p, '.explain-dl dd');
    await p.keyboard.press('Escape');

    await openByName(p, 'can-dbc-decode');
    const second = p.waitForResponse((r) => r.url().includes('/api/explain'));
    await p.click('[data-act="explain"]');
    assert.equal((await (await second).json()).cached, true);
    await p.waitForSelector('.explain-dl');
    assert.equal(await textOf(p, '.explain-dl dd'), what);
    assert.equal(await textOf(p, '[data-act="explain"]'), '重新生成');

    const again = p.waitForRequest((r) => r.url().includes('/api/explain'));
    await p.click('[data-act="explain"]');
    assert.match((await again).url(), /again=1$/);
    await p.waitForSelector('.explain-dl');
  });

  it('offers a retry when the explanation fails', async () => {
    await suite.mock.set({ explainFail: true });
    const p = await page();
    await ready(p);
    await openByName(p, 'brainstorming');
    await p.click('[data-act="explain"]');
    await p.waitForSelector('#explain .warn');
    assert.equal(await textOf(p, '#explain .warn'), '这次没能生成，可以再试一次。上面的说明和原文不受影响。');
    assert.equal(await textOf(p, '[data-act="explain"]'), '重试');
    assert.ok(!(await textOf(p, '#explain')).includes('模型服务不可用'), 'the server text is not shown');
  });
});

// Cards are told apart by their team when two bear one name.
const cardIn = (p, name, team) => p.locator('#list .card', {
  has: p.locator('.card-name', { hasText: new RegExp('^' + name + '$') }),
}).filter({ has: p.locator('.meta', { hasText: new RegExp('^' + team + ' ') }) });
const treeLabel = (p) => p.$eval('.tree-item.on .tree-label', (e) => e.textContent);

describe('a later choice wins over a late answer', () => {
  const cases = [
    { kind: 'keyword', path: '/api/search', mode: null, submit: async (p) => p.fill('#q', 'pdf') },
    { kind: 'AI', path: '/api/ask', mode: 'ai', submit: async (p) => { await p.fill('#q', '想把 pdf 转成表格'); await p.press('#q', 'Enter'); } },
  ];
  for (const c of cases) {
    it(`drops a ${c.kind} answer that arrives after a side-tree choice`, async () => {
      await suite.mock.set({ delays: { [c.path]: 1200 } });
      const p = await page();
      await ready(p);
      if (c.mode) await p.click(`[data-mode="${c.mode}"]`);
      const sent = p.waitForRequest((r) => r.url().includes(c.path));
      await c.submit(p);
      await sent;
      const answered = p.waitForResponse((r) => r.url().includes(c.path));
      await p.click('.tree-item.team[data-team="openai"]');
      await answered;
      // Let the page take the answer, had it wanted to.
      await p.evaluate(() => new Promise((r) => setTimeout(r, 100)));
      assert.equal(await textOf(p, '.list-title'), 'openai');
      assert.equal(await textOf(p, '.list-count'), '10 个');
      assert.equal(await treeLabel(p), 'openai');
      assert.equal(await p.inputValue('#q'), '');
      assert.ok(!(await p.isVisible('#clearBtn')));
      assert.ok(!(await p.isVisible('#qSpin')), 'no spinner for a search that was given up');
    });
  }
});

describe('skills that share a name', () => {
  it('shows each keyword hit with its own excerpt', async () => {
    const p = await page();
    await ready(p);
    await p.fill('#q', 'progressive');
    await p.waitForFunction(() => document.querySelector('.list-title')?.textContent === '匹配结果');
    const hits = await (await fetch(suite.mock.base + '/api/search?q=progressive')).json();
    assert.equal(hits.length, 2);
    assert.notEqual(hits[0].excerpt, hits[1].excerpt);
    for (const h of hits) {
      const card = cardIn(p, h.name, h.rel.split('/')[0]);
      assert.equal(await card.count(), 1, h.rel);
      assert.equal(await card.locator('.excerpt').textContent(), '正文' + h.excerpt, h.rel);
    }
  });

  it('opens the skill of the card that was clicked, and stars, explains and downloads that one', async () => {
    const p = await page();
    await ready(p);
    await cardIn(p, 'brainstorming', 'superpowers').click();
    await p.waitForSelector('#sheetBody .sec');
    assert.equal(await textOf(p, '#sheetHead .badge'), 'superpowers · workflow');
    assert.match(await textOf(p, '#sheetBody .sec:last-child .kv'), /^路径superpowers\/workflow\/brainstorming/);
    assert.notEqual(await textOf(p, '#sheetBody .sec:nth-child(2)'), '署名还没有提交记录');
    await p.click('#sheetStar .star');
    await p.waitForFunction(() => document.querySelector('#sheetStar .star.on'));
    assert.equal(await cardIn(p, 'brainstorming', 'superpowers').locator('.star').getAttribute('aria-pressed'), 'true', 'card and sheet agree');
    await p.click('[data-act="explain"]');
    await p.waitForSelector('.explain-dl');
    const dl = p.waitForEvent('download');
    await p.click('#sheetHead [data-act="download"]');
    await dl;
    const log = await suite.mock.log();
    const rel = 'superpowers/workflow/brainstorming';
    assert.deepEqual(log.filter((r) => r.path === '/api/star').map((r) => r.form.rel), [rel]);
    for (const path of ['/api/skill', '/api/explain', '/api/download']) {
      assert.deepEqual(log.filter((r) => r.path === path).map((r) => r.query.rel), [rel], path);
    }
  });

  it('marks only the clicked card of two with one name as selected', async () => {
    const p = await page();
    await ready(p);
    for (const team of ['openai', 'anthropic']) {
      await cardIn(p, 'skill-creator', team).click();
      await p.waitForSelector('#sheetBody .sec');
      assert.match(await textOf(p, '#sheetBody .sec:last-child .kv'), new RegExp('^路径' + team + '/meta/skill-creator'));
      assert.equal(await p.locator('#list .card.sel').count(), 1);
      assert.match(await p.locator('#list .card.sel .meta').textContent(), new RegExp('^' + team + ' '));
      // A name shared with another skill goes into the install command with its path.
      assert.match(await textOf(p, '#cmdText'), new RegExp('/dl/skill-creator\\.zip\\?rel=' + encodeURIComponent(team + '/meta/skill-creator')));
      await p.keyboard.press('Escape');
    }
  });

  it('takes the team skill over its .agents copy where only a name is known', async () => {
    await suite.mock.set({ askReply: { hits: [{ name: 'brainstorming', score: '高', reason: '先理清想法' }], model: 'm1', fallback: false, tried: null, elapsed: '1s' } });
    const p = await page();
    await ready(p);
    await p.click('[data-mode="ai"]');
    await p.fill('#q', '帮我理清一个想法');
    await p.press('#q', 'Enter');
    await p.waitForFunction(() => document.querySelector('.list-title')?.textContent === 'AI 推荐');
    assert.match(await p.locator('#list .card .meta').textContent(), /^superpowers · workflow·/);
    await p.click('#list .card');
    await p.waitForSelector('#sheetBody .sec');
    assert.equal(await textOf(p, '#sheetHead .badge'), 'superpowers · workflow');
  });
});

describe('side tree', () => {
  it('shows the skills of a folded "其它" group', async () => {
    const p = await page();
    await ready(p);
    const ix = await (await fetch(suite.mock.base + '/api/index')).json();
    const team = ix.index.teams.find((t) => t.categories.some((c) => c.name === '其它'));
    const other = team.categories.find((c) => c.name === '其它');
    const listed = new Set(team.categories.map((c) => c.name));
    const want = ix.index.skills.filter((s) => !s.isCopy && s.team === team.name && !listed.has(s.category)).map((s) => s.name).sort();
    assert.equal(want.length, 5);
    await p.click(`.tree-item.cat[data-team="${team.name}"][data-cat="其它"]`);
    assert.equal(await textOf(p, '.list-title'), team.name + ' · 其它');
    assert.equal(await textOf(p, '.list-count'), other.count + ' 个');
    assert.deepEqual((await names(p)).sort(), want);
  });
});

describe('sort bar', () => {
  it('offers the size sort only when sizes are known', async () => {
    const cases = [
      { sizesUnknown: false, fields: ['名称', '星标', '修改时间', '体积', '依赖数'] },
      { sizesUnknown: true, fields: ['名称', '星标', '修改时间', '依赖数'] },
    ];
    for (const c of cases) {
      await suite.mock.set({ sizesUnknown: c.sizesUnknown });
      const p = await page();
      await ready(p);
      assert.deepEqual(await p.$$eval('[data-sort]', (e) => e.map((x) => x.textContent)), c.fields, JSON.stringify(c));
    }
  });
});

describe('notices', () => {
  // True when the notice is in the sheet and nothing covers its middle.
  const seen = (p) => p.$eval('.notice', (n) => {
    const r = n.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!n.closest('#sheet') && n.contains(top);
  });

  it('tells about a failure in the sheet, where the button was pressed', async () => {
    const cases = [
      { set: { downloadFail: true }, press: '#sheetHead [data-act="download"]', text: 'can-dbc-decode 这次没能下载下来，请再试一次。' },
      { set: { starFail: true }, press: '#sheetStar .star', text: '操作没成功，请再试一次' },
    ];
    for (const c of cases) {
      await suite.mock.set({ reset: true, ...c.set });
      const p = await page();
      await ready(p);
      await cardIn(p, 'can-dbc-decode', '底盘').click();
      await p.waitForSelector('#sheetBody .sec');
      await p.click(c.press);
      await p.waitForSelector('.notice');
      assert.equal(await textOf(p, '.notice'), c.text);
      assert.ok(await seen(p), c.press + ': the notice shows in the sheet, above the overlay');
    }
  });

  it('shows one cooldown notice at a time and lets it fade', async () => {
    await suite.mock.set({ askReply: { hits: null, model: '', fallback: false, tried: null, elapsed: '', error: '请 2 秒后再试' } });
    const p = await page();
    await ready(p);
    await p.click('[data-mode="ai"]');
    await p.fill('#q', '一个问题');
    for (let i = 0; i < 3; i++) {
      const answered = p.waitForResponse((r) => r.url().includes('/api/ask'));
      await p.press('#q', 'Enter');
      await answered;
      await p.waitForSelector('.notice');
    }
    assert.equal(await p.locator('.notice').count(), 1);
    await p.waitForSelector('.notice', { state: 'detached', timeout: 15000 });
  });

  it('shows a notice under the search row even when the list was scrolled', async () => {
    await suite.mock.set({ askReply: { hits: null, model: '', fallback: false, tried: null, elapsed: '', error: '请 2 秒后再试' } });
    const p = await page();
    await ready(p);
    await p.click('[data-mode="ai"]');
    await p.fill('#q', '一个问题');
    await p.evaluate(() => window.scrollTo(0, 2000));
    await p.press('#q', 'Enter');
    await p.waitForSelector('.notice');
    const box = await p.locator('.notice').boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 900, 'the notice is in view');
  });
});

describe('detail sheet as a dialog', () => {
  const active = (p) => p.evaluate(() => {
    const a = document.activeElement;
    return { inSheet: !!a.closest('#sheet'), rel: a.dataset?.rel || null, card: a.classList.contains('card') };
  });

  it('keeps Tab inside the sheet and returns focus to the card on Escape and on the overlay', async () => {
    const p = await page();
    await ready(p);
    const card = cardIn(p, 'can-dbc-decode', '底盘');
    await card.focus();
    await p.keyboard.press('Enter');
    await p.waitForSelector('#sheetBody .sec');
    const stops = await p.$$eval('#sheet button:not([disabled])', (e) => e.filter((b) => b.getClientRects().length).length);
    for (let i = 0; i < stops + 3; i++) {
      await p.keyboard.press('Tab');
      assert.ok((await active(p)).inSheet, 'Tab ' + (i + 1));
    }
    for (let i = 0; i < stops + 3; i++) {
      await p.keyboard.press('Shift+Tab');
      assert.ok((await active(p)).inSheet, 'Shift+Tab ' + (i + 1));
    }
    await p.keyboard.press('Escape');
    await p.waitForFunction(() => !document.body.classList.contains('sheet-open'));
    assert.deepEqual(await active(p), { inSheet: false, rel: '底盘/标定/can-dbc-decode', card: true });

    // The star redraws the list, so the card is found again by its path.
    await card.click();
    await p.waitForSelector('#sheetBody .sec');
    await p.click('#sheetStar .star');
    await p.waitForFunction(() => document.querySelector('#sheetStar .star.on'));
    await p.mouse.click(20, 450);
    await p.waitForFunction(() => !document.body.classList.contains('sheet-open'));
    assert.deepEqual(await active(p), { inSheet: false, rel: '底盘/标定/can-dbc-decode', card: true });
  });
});

describe('layout', () => {
  it('never begins a line of a card meta line with "·" on a phone', async () => {
    const p = await page('/', { viewport: { width: 390, height: 844 } });
    await ready(p);
    // The first visible character of every line of every meta line, found
    // character by character from where each one is drawn.
    const starts = await p.$$eval('#list .meta', (metas) => metas.map((m) => {
      const lines = [];
      let lastTop = -Infinity;
      const walk = document.createTreeWalker(m, NodeFilter.SHOW_TEXT);
      for (let t = walk.nextNode(); t; t = walk.nextNode()) {
        for (let i = 0; i < t.data.length; i++) {
          if (!t.data[i].trim()) continue;
          const r = document.createRange();
          r.setStart(t, i);
          r.setEnd(t, i + 1);
          const top = r.getBoundingClientRect().top;
          if (top > lastTop + 4) lines.push(t.data[i]);
          lastTop = Math.max(lastTop, top);
        }
      }
      return lines;
    }));
    assert.ok(starts.some((l) => l.length > 1), 'some meta line wraps at this width');
    assert.deepEqual(starts.filter((l) => l.includes('·')), []);
  });

  it('keeps the sticky header opaque over scrolled cards', async () => {
    const p = await page('/', { viewport: { width: 390, height: 844 }, reducedMotion: 'reduce' });
    await ready(p);
    const shots = [];
    for (const y of [900, 1500]) {
      await p.evaluate((top) => window.scrollTo(0, top), y);
      const box = await p.locator('.search-row').boundingBox();
      shots.push(await p.screenshot({ clip: { x: 0, y: box.y, width: 390, height: box.height } }));
    }
    assert.ok(shots[0].equals(shots[1]), 'what scrolls under the header must not show through it');
  });

  it('does not stretch short cards to their neighbours\' height', async () => {
    for (const width of [1440, 390]) {
      const p = await page('/', { viewport: { width, height: 900 } });
      await ready(p);
      const bands = await p.$$eval('#list .card', (cards) => cards.map((c) => {
        const gap = parseFloat(getComputedStyle(c).rowGap) || 0;
        const kids = [...c.children];
        let worst = 0;
        for (let i = 1; i < kids.length; i++) {
          worst = Math.max(worst, kids[i].getBoundingClientRect().top - kids[i - 1].getBoundingClientRect().bottom - gap);
        }
        return worst;
      }));
      assert.ok(Math.max(...bands) < 8, `${width}px: an empty band of ${Math.max(...bands)}px inside a card`);
    }
  });
});

describe('a catalog of thousands of skills', () => {
  const GENERATED = 3000;
  // The page's own order of the visible list: what windowing must show.
  const order = (p) => p.evaluate(async () => (await import('/js/skills.js')).visibleSkills().map((r) => r.s.name));
  const cardCount = (p) => p.$$eval('#list .card', (els) => els.length);
  const elementCount = (p) => p.evaluate(() => document.getElementsByTagName('*').length);
  // Scrolls to the bottom until the page's length settles (blocks not yet
  // drawn carry an estimated height until they are).
  async function toEnd(p) {
    let last = -1;
    for (let i = 0; i < 20; i++) {
      const h = await p.evaluate(() => {
        window.scrollTo(0, document.documentElement.scrollHeight);
        return document.documentElement.scrollHeight;
      });
      await p.waitForTimeout(150);
      if (h === last) return;
      last = h;
    }
  }

  beforeEach(async () => {
    await suite.mock.set({ generated: GENERATED });
  });

  it('keeps the page small and shows the last skill at the end of the list', async () => {
    const p = await page();
    await ready(p);
    const want = await order(p);
    assert.ok(want.length > GENERATED);
    assert.equal(await textOf(p, '.list-count'), want.length + ' 个');
    assert.ok(await cardCount(p) < 200, 'only the cards near the window are drawn');
    assert.deepEqual((await names(p)).slice(0, 10), want.slice(0, 10));
    // By name, so the order is another than the one first drawn.
    await p.click('[data-sort="name"]');
    const byName = await order(p);
    await toEnd(p);
    const shown = await names(p);
    assert.equal(shown[shown.length - 1], byName[byName.length - 1]);
    // The cards drawn are a run of the order, without gaps or repeats.
    const at = byName.indexOf(shown[0]);
    assert.deepEqual(shown, byName.slice(at, at + shown.length));
    const lastBox = await p.locator('#list .card').last().boundingBox();
    assert.ok(lastBox.y + lastBox.height <= 900 + 1 && lastBox.y >= 0, 'the last card is in view');
    assert.ok(await cardCount(p) < 200);
    assert.ok(await elementCount(p) < 5000, 'a few thousand elements at most');
    assert.deepEqual(p.errors, []);
  });

  it('finds a skill far down the list by keyword', async () => {
    const p = await page();
    await ready(p);
    const want = await order(p);
    const far = want.filter((n) => /^g[0-9a-z]{5}$/.test(n)).pop();
    assert.ok(want.indexOf(far) > GENERATED - 10);
    await p.fill('#q', far);
    await p.waitForFunction((n) => document.querySelector('#list .card .card-name')?.textContent === n &&
      document.querySelector('.list-count').textContent === '1 个', far);
    // Clearing the search brings the whole catalog back from its start.
    await p.click('#clearBtn');
    await p.waitForFunction((n) => document.querySelector('.list-count').textContent === n + ' 个', want.length);
    assert.deepEqual((await names(p)).slice(0, 5), want.slice(0, 5));
  });

  it('tabs from card to card past the cards first drawn', async () => {
    const p = await page();
    await ready(p);
    const want = await order(p);
    // A slow machine: the keys come faster than the list draws ahead by itself.
    const cdp = await p.context().newCDPSession(p);
    await cdp.send('Emulation.setCPUThrottlingRate', { rate: 20 });
    await p.focus('#list .card');
    // Each card holds one more stop: its star.
    for (let i = 0; i < 2 * 45; i++) await p.keyboard.press('Tab');
    assert.equal(await p.evaluate(() => document.activeElement.closest('.card')?.dataset.open), want[45]);
    await p.keyboard.press('Enter');
    await p.waitForFunction((n) => document.querySelector('#sheetName')?.textContent === n, want[45]);
    await p.keyboard.press('Escape');
    await p.waitForFunction((n) => document.activeElement?.dataset?.open === n, want[45]);
  });

  it('shows the first screen while the rest of the catalog is on its way', async () => {
    await suite.mock.set({ holdIndex: true });
    const p = await page();
    await p.waitForSelector('#list .card');
    assert.equal(await p.getAttribute('#list', 'aria-busy'), 'true');
    const first = await names(p);
    const listed = (await (await fetch(suite.mock.base + '/api/index?part=first')).json()).partial.listed;
    assert.ok(listed > GENERATED);
    assert.equal(await textOf(p, '.list-count'), listed + ' 个');
    // The activity chart counts every skill: it waits for them.
    assert.equal(await p.$('#overview svg.line'), null);
    // A star given now is not undone by the whole answer, made before it.
    const asked = async () => (await requests('/api/index')).some((r) => !r.query.part);
    while (!(await asked())) await p.waitForTimeout(20);
    const rel = await p.$$eval('#list .card', (els) => els[1].dataset.rel);
    await p.locator(`#list .card[data-rel="${rel}"] [data-star]`).click();
    const starred = (r) => [...document.querySelectorAll('#list [data-star]')]
      .some((b) => b.dataset.star === r && b.classList.contains('on') && b.textContent === '1');
    await p.waitForFunction(starred, rel);
    // A card reached by keyboard keeps the focus when the whole list comes.
    await p.focus(`#list .card[data-rel="${rel}"]`);
    await suite.mock.set({ holdIndex: false });
    await p.waitForSelector('#list:not([aria-busy])', { state: 'attached' });
    assert.equal(await p.evaluate(() => document.activeElement?.dataset?.rel), rel);
    const all = await order(p);
    assert.equal(all.length, listed);
    assert.deepEqual(all.slice(0, first.length), first, 'the first screen is the start of the whole list');
    await p.waitForFunction(starred, rel);
    assert.ok(await p.$('#overview svg.line'));
    assert.deepEqual(p.errors, []);
  });

  it('keeps a choice made before the whole catalog came', async () => {
    await suite.mock.set({ holdIndex: true });
    const p = await page();
    await p.waitForSelector('#list .card');
    // Another list than the first one waits for the whole catalog.
    const team = await p.$eval('.tree-item.team', (el) => el.dataset.team);
    await p.click(`.tree-item.team[data-team="${team}"]`);
    await p.waitForFunction(() => document.querySelector('#list .empty')?.textContent === '正在读取全部技能…');

    await suite.mock.set({ holdIndex: false });
    await p.waitForSelector('#list:not([aria-busy])', { state: 'attached' });
    const inTeam = await order(p);
    assert.equal(await textOf(p, '.list-title'), team);
    assert.equal(String(inTeam.length), await textOf(p, `.tree-item.team[data-team="${team}"] .tree-n`));
    assert.equal(await textOf(p, '.list-count'), inTeam.length + ' 个');
    assert.deepEqual((await names(p)).slice(0, 5), inTeam.slice(0, 5));
    assert.ok(await p.$('#overview svg.line'));
    assert.deepEqual(p.errors, []);
  });

  it('shows the whole list when the first screen cannot be had', async () => {
    await suite.mock.set({ firstFail: true });
    const p = await page();
    await ready(p);
    const all = await order(p);
    assert.ok(all.length > GENERATED);
    assert.equal(await textOf(p, '.list-count'), all.length + ' 个');
    assert.deepEqual((await names(p)).slice(0, 5), all.slice(0, 5));
  });

  it('stars a card far down without moving the list', async () => {
    const p = await page();
    await ready(p);
    await p.evaluate(() => window.scrollTo(0, 40000));
    await p.waitForTimeout(300);
    const rel = await p.evaluate(() => [...document.querySelectorAll('#list .card')]
      .find((c) => c.getBoundingClientRect().top > 200).dataset.rel);
    const y = await p.evaluate(() => window.scrollY);
    await p.locator(`#list .card[data-rel="${rel}"] [data-star]`).click();
    await p.waitForFunction((r) => [...document.querySelectorAll('#list [data-star]')]
      .some((b) => b.dataset.star === r && b.classList.contains('on') && b.textContent === '1'), rel);
    assert.equal(await p.evaluate(() => window.scrollY), y);
    const star = (await requests('/api/star')).pop();
    assert.equal(star.form.rel, rel);
  });
});
