// The pages against the real service, with GitLab and the model gateway
// played by the doubles of tests/tools. Skipped when no build directory
// holds the three executables (set TOLVANE_BUILD_DIR to choose one).

import { describe, it, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, ready } from './harness.mjs';
import { buildDir, startStack } from './live.mjs';
import { corpusDir } from './fixture.mjs';

const skip = buildDir() ? false : 'no build directory with tolvane, gitlab_double and chat_double';
const textOf = (p, sel) => p.$eval(sel, (e) => e.textContent);
const names = (p) => p.$$eval('#list .card .card-name', (els) => els.map((e) => e.textContent));

describe('against the real service', { skip }, () => {
  let browser;
  let stack;
  const pages = [];
  const page = async (path = '/', opts = {}) => {
    const p = await openPage(browser, stack.base, path, opts);
    pages.push(p);
    return p;
  };
  const openSkill = async (p, name) => {
    await p.$$eval('#list .card', (els, n) => els.find((e) => e.dataset.open === n).click(), name);
    await p.waitForSelector('#sheetBody .sec');
  };

  before(async () => {
    browser = await launch();
    stack = await startStack();
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
  });
  beforeEach(async () => {
    while (pages.length) await pages.pop().context().close();
  });

  it('boots to the catalog with every skill of the repository', async () => {
    const p = await page();
    await ready(p);
    const ix = await (await fetch(stack.base + '/api/index')).json();
    const skills = ix.index.skills.filter((s) => !s.isCopy);
    assert.equal((await names(p)).length, skills.length);
    assert.equal(await textOf(p, '.list-count'), skills.length + ' 个');
    assert.match(await textOf(p, '#headLine'), /^最新 skill 上线时间：\d{4}年\d{1,2}月\d{1,2}日$/);
    assert.equal(await p.locator('.ring path').count(), ix.index.teams.length);
    assert.ok(await p.$('#overview svg.line'), 'history is loaded, so the activity line is drawn');
    assert.deepEqual(p.errors, []);
  });

  it('searches by keyword and by AI', async () => {
    const p = await page();
    await ready(p);
    await p.fill('#q', 'brainstorm');
    await p.waitForFunction(() => document.querySelector('.list-title')?.textContent === '匹配结果');
    assert.equal((await names(p))[0], 'brainstorming');
    await p.click('[data-mode="ai"]');
    await p.fill('#q', '我想把一个模糊的想法变成设计');
    await p.press('#q', 'Enter');
    await p.waitForFunction(() => document.querySelector('.list-title')?.textContent === 'AI 推荐', null, { timeout: 30000 });
    const count = await textOf(p, '.list-count');
    // The title says "AI 推荐"; the count does not say it again.
    assert.match(count, /^\d+ 个$/);
    assert.ok((await p.locator('.card .reason').count()) > 0);
  });

  it('stars a skill and keeps the star after a reload', async () => {
    const p = await page();
    await ready(p);
    const star = p.locator('.card', { has: p.locator('.card-name', { hasText: /^brainstorming$/ }) }).locator('.star');
    await star.click();
    await p.waitForFunction(() => document.querySelector('.star.on'));
    assert.equal(await star.textContent(), '1');
    await p.reload();
    await ready(p);
    assert.equal(await star.getAttribute('aria-pressed'), 'true');
    assert.equal(await star.textContent(), '1');
  });

  it('opens the sheet, explains once and serves the cached explanation next time', async () => {
    const p = await page();
    await ready(p);
    await openSkill(p, 'writing-plans');
    const inv = await p.$$eval('.invoke dt, .invoke dd', (e) => e.map((x) => x.textContent));
    assert.deepEqual(inv, ['OpenCode', '直接描述问题，模型自行选用', 'Codex', '$writing-plans　或　/skills',
      'Pi', '/skill:writing-plans', 'Claude Code', '/plugin名:writing-plans']);
    const first = p.waitForResponse((r) => r.url().includes('/api/explain'));
    await p.click('[data-act="explain"]');
    assert.equal((await (await first).json()).cached, undefined);
    await p.waitForSelector('.explain-dl');
    await p.keyboard.press('Escape');
    await openSkill(p, 'writing-plans');
    const second = p.waitForResponse((r) => r.url().includes('/api/explain'));
    await p.click('[data-act="explain"]');
    assert.equal((await (await second).json()).cached, true);
    await p.waitForSelector('.explain-dl');
  });

  it('tells apart two teams\' skills of one name in search, sheet and download', async () => {
    const p = await page();
    await ready(p);
    await p.fill('#q', 'progressive');
    await p.waitForFunction(() => document.querySelector('.list-title')?.textContent === '匹配结果');
    const hits = await (await fetch(stack.base + '/api/search?q=progressive')).json();
    assert.deepEqual(hits.map((h) => h.rel).sort(), ['anthropic/meta/skill-creator', 'openai/meta/skill-creator']);
    for (const h of hits) {
      const excerpt = await p.$$eval('#list .card', (els, rel) => els.find((e) => e.dataset.rel === rel).querySelector('.excerpt').textContent, h.rel);
      assert.equal(excerpt, '正文' + h.excerpt, h.rel);
    }
    await p.$$eval('#list .card', (els) => els.find((e) => e.dataset.rel === 'openai/meta/skill-creator').click());
    await p.waitForSelector('#sheetBody .sec');
    assert.match(await textOf(p, '#sheetBody .sec:last-child .kv'), /^路径openai\/meta\/skill-creator/);
    assert.equal(await p.locator('#list .card.sel').count(), 1);
    const dl = p.waitForEvent('download');
    await p.click('#sheetHead [data-act="download"]');
    const zip = await (await dl).path();
    const md = execFileSync('unzip', ['-p', zip, 'skill-creator/SKILL.md']).toString();
    const want = fs.readFileSync(path.join(corpusDir, 'openai/meta/skill-creator/SKILL.md'), 'utf8');
    assert.equal(md, want, 'the zip holds the skill of the sheet');
  });

  it('offers no size sort and names a committer once', async () => {
    const p = await page();
    await ready(p);
    // The mirror learns no directory sizes from GitLab.
    assert.deepEqual(await p.$$eval('[data-sort]', (e) => e.map((x) => x.textContent)), ['名称', '星标', '修改时间', '依赖数']);
    await openSkill(p, 'writing-plans');
    const line = await textOf(p, '.byline');
    assert.match(line, /^(作者|提交人)/);
    assert.doesNotMatch(line, /提交人.*（提交人）/);
  });

  it('downloads the skill as a zip under its directory name', async () => {
    const p = await page();
    await ready(p);
    await openSkill(p, 'brainstorming');
    const dl = p.waitForEvent('download');
    await p.click('#sheetHead [data-act="download"]');
    const d = await dl;
    assert.equal(d.suggestedFilename(), 'brainstorming.zip');
    const bytes = fs.readFileSync(await d.path());
    assert.equal(bytes.subarray(0, 2).toString(), 'PK');
    assert.ok(bytes.includes(Buffer.from('brainstorming/SKILL.md')), 'entries sit under the directory name');
    await p.waitForFunction(() => document.querySelector('#sheetHead [data-act="download"]').textContent === '已下载');
  });

  it('reads the wish wall and turns an advisor proposal into a wish form', async () => {
    const p = await page();
    await ready(p);
    await p.click('#viewBtn');
    await p.waitForSelector('.wall-head');
    assert.match(await textOf(p, '.wall-sum'), /^\d+ 条在等人认领/);
    await p.fill('#advText', '每天早上把测试日志汇总成一页摘要，发给项目组。');
    await p.click('[data-adv="go"]');
    await p.waitForSelector('.adv-steps, .adv-err', { timeout: 30000 });
    await p.click('.adv-step [data-adv="wish"]');
    assert.ok((await p.inputValue('#wfTitle')).length > 0);
    assert.equal(await p.evaluate(() => document.activeElement.id), 'wfWhy');
  });

  it('files a wish and then votes for it by name', async () => {
    const p = await page();
    await ready(p);
    await p.click('#viewBtn');
    await p.waitForSelector('.wall-head');
    await p.click('[data-wall="new"]');
    await p.fill('#wfTitle', '标定参数差异对比');
    await p.fill('#wfWant', '比较两版标定数据，列出变化的参数');
    await p.fill('#wfWho', '王五');
    await p.click('[data-wall="send"]');
    await p.waitForSelector('.wish h3:text-is("标定参数差异对比")', { timeout: 30000 });
    assert.match(await textOf(p, '#newWishBtn'), /^稍等 \d+ 秒$/);
    const card = p.locator('.wish', { has: p.locator('h3', { hasText: '标定参数差异对比' }) });
    assert.equal(await card.locator('.badge').first().textContent(), '王五');
    await card.locator('.vote').click();
    await p.waitForFunction(() => [...document.querySelectorAll('.vote')].some((b) => b.textContent === '已赞同 1'), null, { timeout: 30000 });
  });

  it('shows the admin figures and applies a roster override', async () => {
    const p = await page('/admin?k=k1');
    await p.waitForSelector('#boxes .box');
    assert.equal(await p.locator('#boxes .box').count(), 7);
    await p.fill('#pLogin', 'Zhang.San');
    await p.fill('#pName', '张三');
    await p.click('[data-act="put"]');
    await p.waitForFunction(() => document.querySelector('#rosterMsg').textContent === '记下了，署名已经刷新。');
    await p.waitForFunction(() => [...document.querySelectorAll('#roster tr')].some((tr) => tr.textContent === 'zhang.san张三人工'));
    const refused = await page('/admin');
    assert.equal(await refused.evaluate(() => document.body.textContent.trim()), '需要口令：/admin?k=…');
  });
});

describe('against a service that cannot reach GitLab', { skip }, () => {
  it('shows the boot error panel', async () => {
    const browser = await launch();
    const stack = await startStack({ gitlab: false });
    try {
      const p = await openPage(browser, stack.base, '/');
      await p.waitForSelector('#bootErr:not([hidden])');
      assert.equal(await textOf(p, '#bootMsg'), '暂时打不开');
      assert.ok(!(await p.content()).includes('Failed to connect'), 'no technical detail on the page');
    } finally {
      await browser.close();
      await stack.stop();
    }
  });
});
