// The catalog page and the detail sheet in a real Chromium, against the
// mock service (which answers with the service's JSON shapes).

import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, ready } from './harness.mjs';
import { startMock } from './mock.mjs';

let browser;
let mock;
const pages = [];

async function page(path = '/', opts = {}) {
  const p = await openPage(browser, mock.base, path, opts);
  pages.push(p);
  return p;
}

const names = (p) => p.$$eval('#list .card .card-name', (els) => els.map((e) => e.textContent));
const textOf = (p, sel) => p.$eval(sel, (e) => e.textContent);
const requests = async (path) => (await mock.log()).filter((r) => r.path === path);

before(async () => {
  mock = await startMock();
  browser = await launch();
});
after(async () => {
  await browser?.close();
  await mock?.close();
});
beforeEach(async () => {
  while (pages.length) await pages.pop().context().close();
  await mock.set({ reset: true });
});

describe('boot', () => {
  it('shows the server message and the phase as a bar until ready', async () => {
    await mock.set({ phase: 'syncing', message: '正在拉取 12/40 个文件' });
    const p = await page();
    await p.waitForFunction(() => document.querySelector('#bootMsg').textContent === '正在拉取 12/40 个文件');
    assert.equal(await p.$eval('#bootBar', (e) => e.style.width), '30%');
    await mock.set({ phase: 'scanning', message: '' });
    await p.waitForFunction(() => document.querySelector('#bootBar').style.width === '88%');
    assert.equal(await textOf(p, '#bootMsg'), '准备中…');
    await mock.set({ phase: 'ready' });
    await ready(p);
    assert.equal(await p.$('#boot'), null);
    assert.deepEqual(p.errors, []);
  });

  it('shows the error panel, stops polling and loads nothing when the phase is error', async () => {
    await mock.set({ phase: 'error', message: '拉取技能仓库失败', detail: 'GitLab 401: token 无效' });
    const p = await page();
    await p.waitForSelector('#bootErr:not([hidden])');
    assert.equal(await textOf(p, '#bootMsg'), '暂时打不开');
    assert.equal(await textOf(p, '#bootErr h2'), '技能目录暂时读取不到');
    assert.equal(await textOf(p, '#bootErr p'), '正在连接技能仓库，稍后再打开一次就好。持续打不开的话，找管理员看一下服务日志。');
    assert.ok(!(await p.content()).includes('token'), 'technical detail must not reach the page');
    const polls = (await requests('/api/status')).length;
    await p.waitForTimeout(1200);
    assert.equal((await requests('/api/status')).length, polls, 'polling must stop');
    assert.equal((await requests('/api/index')).length, 0);
  });

  it('fills the header line, metrics and the wish count', async () => {
    const p = await page();
    await ready(p);
    const ix = await (await fetch(mock.base + '/api/index')).json();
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
    await mock.set({ wishOn: false });
    const p = await page();
    await ready(p);
    await p.waitForSelector('#viewBtn[hidden]', { state: 'attached' });
    assert.equal((await requests('/api/wishes')).length, 0);
  });

  it('waits for the history and then redraws the activity chart', async () => {
    await mock.set({ hasHistory: false });
    const p = await page();
    await ready(p);
    assert.match(await textOf(p, '#overview'), /正在补全提交历史…/);
    assert.equal(await p.$('#overview svg.line'), null);
    await mock.set({ hasHistory: true });
    await p.waitForSelector('#overview svg.line', { timeout: 8000 });
    assert.ok((await textOf(p, '#headLine')).startsWith('最新 skill 上线时间：'));
  });
});

describe('list', () => {
  it('starts sorted by modification time, newest first', async () => {
    const p = await page();
    await ready(p);
    const ix = await (await fetch(mock.base + '/api/index')).json();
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
    const ix = await (await fetch(mock.base + '/api/index')).json();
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
    assert.equal(meta, '底盘 · 标定·陈立·依赖 1·2 文件·3 天前');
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
    await mock.set({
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
      { reply: { hits: [{ name: 'canvas-design', score: '高', reason: 'r' }], model: 'm1', fallback: false, tried: null, elapsed: '1s' }, count: '1 个　·　AI 推荐', empty: false },
    ];
    for (const c of cases) {
      await mock.set({ askReply: c.reply });
      await p.fill('#q', '问题 ' + c.count);
      const answered = p.waitForResponse((r) => r.url().includes('/api/ask'));
      await p.press('#q', 'Enter');
      await answered;
      await p.waitForFunction((want) => document.querySelector('.list-count')?.textContent === want, c.count);
      assert.equal(!!(await p.$('#list .empty')), c.empty);
      if (c.empty) assert.equal(await textOf(p, '#list .empty'), '没有找到相关技能');
    }
    await mock.set({ askReply: { hits: null, model: '', fallback: false, tried: null, elapsed: '', error: '请 2 秒后再试' } });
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
    await mock.set({ starFail: true });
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
    assert.equal(await textOf(p, '.byline'), '作者陈立');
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
  });

  it('shows the later skill when two are opened quickly and the first answers last', async () => {
    await mock.set({ delays: { 'skill:canvas-design': 1200 } });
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
      const url = mock.base + '/dl/' + encodeURIComponent(name) + '.zip';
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
    await mock.set({ downloadFail: true });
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
    await mock.set({ explainFail: true });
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
