// The wish wall and the workflow advisor in a real Chromium, against the
// mock service.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mockSuite, ready } from './harness.mjs';

const suite = mockSuite();

const textOf = (p, sel) => p.$eval(sel, (e) => e.textContent);
const requests = async (path) => (await suite.mock.log()).filter((r) => r.path === path);
const cardOf = (p, title) => p.locator('.wish', { has: p.locator('h3', { hasText: title }) });

async function wall(opts = {}) {
  const p = await suite.open('/', opts);
  await ready(p);
  await p.click('#viewBtn');
  await p.waitForSelector('.wall-head');
  return p;
}

describe('wall', () => {
  it('switches views with the header button and hides the catalog parts', async () => {
    const p = await wall();
    assert.equal(await textOf(p, '#viewBtn'), '技能目录');
    for (const sel of ['#tree', '#overview', '#sortBar', '#toolbar', '#list']) assert.ok(!(await p.isVisible(sel)), sel);
    assert.ok(await p.$('body.wv-wishes #main.wv-wishes'));
    assert.equal(await textOf(p, '.wall-sum'), '3 条在等人认领　·　已完成 1 条');
    await p.click('#viewBtn');
    assert.equal(await textOf(p, '#viewBtn'), '心愿墙5');
    assert.ok(!(await p.isVisible('#wall')));
  });

  it('folds completed wishes and keeps their vote disabled', async () => {
    await suite.mock.set({ me: '李雷' });
    const p = await wall();
    assert.equal(await cardOf(p, '周报自动汇总').count(), 0);
    await p.click('[data-wall="toggledone"]');
    assert.equal(await textOf(p, '[data-wall="toggledone"]'), '收起已完成');
    const done = cardOf(p, '周报自动汇总');
    assert.ok(await done.locator('.vote').isDisabled());
    assert.equal(await done.locator('.pill').textContent(), '已完成');
    assert.equal(await done.locator('.badge.tint').textContent(), '已实现 test-weekly-report');
    const voted = cardOf(p, '把 CAN 报文按 DBC 解成信号名');
    assert.equal(await voted.locator('.vote').textContent(), '已赞同 5');
    assert.ok(await voted.locator('.vote').isDisabled());
    assert.equal(await voted.locator('.vote').getAttribute('data-tip'), '李雷、韩梅梅、周杰、陈立、赵敏');
    assert.equal(await voted.locator('.why').textContent(), '为什么要：现在全靠手工查表，一次排查要两小时');
    // Six notes of which five are votes: one note of discussion.
    assert.equal(await voted.locator('a.badge').textContent(), '讨论 1');
    assert.equal(await voted.locator('a.badge').getAttribute('target'), '_blank');
    assert.equal(await cardOf(p, '台架日志自动归档').locator('a.badge').count(), 0, 'its one note is its one vote');
    assert.equal(await cardOf(p, '需求条目转测试用例').locator('.wish-body').textContent(), '（还没写具体内容）');
  });

  it('shows the two empty states', async () => {
    const now = Math.floor(Date.now() / 1000);
    const done = (iid) => ({ iid, title: '做完的 ' + iid, want: 'x', why: '', requester: '', state: '已完成', votes: 0, voted: false, notes: 0, createdAt: now, url: 'http://gitlab.invalid/i/' + iid });
    await suite.mock.set({ wishes: [done(1), done(2), done(3)] });
    let p = await wall();
    assert.equal(await textOf(p, '.wall-sum'), '0 条在等人认领　·　已完成 3 条');
    assert.equal(await textOf(p, '#wall .empty'), '都做完了。想到新的就提一条？');
    await p.click('[data-wall="toggledone"]');
    assert.equal(await p.locator('.wish').count(), 3);
    await suite.mock.set({ wishes: [] });
    p = await wall();
    assert.equal(await textOf(p, '#wall .empty'), '还没有人提过心愿。第一条由你来写？');
  });

  it('tells plainly when the wall cannot be read', async () => {
    await suite.mock.set({ wishesFail: true });
    const p = await suite.open('/');
    await ready(p);
    await p.click('#viewBtn');
    await p.waitForFunction(() => document.querySelector('#wall').textContent === '心愿墙暂时打不开，稍后再试一次');
  });
});

describe('wall layout', () => {
  it('does not stretch short wish cards to their neighbours\' height', async () => {
    const p = await wall();
    const bands = await p.$$eval('.wish', (cards) => cards.map((c) => {
      const gap = parseFloat(getComputedStyle(c).rowGap) || 0;
      const kids = [...c.children];
      let worst = 0;
      for (let i = 1; i < kids.length; i++) {
        worst = Math.max(worst, kids[i].getBoundingClientRect().top - kids[i - 1].getBoundingClientRect().bottom - gap);
      }
      return worst;
    }));
    assert.ok(Math.max(...bands) < 8, `an empty band of ${Math.max(...bands)}px inside a wish card`);
  });
});

describe('filing and voting', () => {
  it('files a wish with the visitor name and counts the button down', async () => {
    await suite.mock.set({ suggest: '王五' });
    const p = await wall();
    await p.click('[data-wall="new"]');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'wfTitle');
    assert.equal(await p.inputValue('#wfWho'), '王五', 'prefilled with the suggested name');
    assert.equal(await textOf(p, '#wfMsg'), '留个名字，方便做的人回头找你确认需求。');
    await p.click('[data-wall="send"]');
    assert.equal(await textOf(p, '#wfMsg'), '标题和「具体想让它做什么」还没填。');
    assert.equal((await requests('/api/wish/new')).length, 0);
    await p.fill('#wfTitle', '仿真结果自动比对');
    await p.fill('#wfWant', '把两次仿真的输出曲线对齐后比较，标出偏差超限的时段');
    await p.fill('#wfWho', '赵敏');
    await p.click('[data-wall="send"]');
    await p.waitForSelector('#wishForm form', { state: 'detached' });
    assert.match(await textOf(p, '#newWishBtn'), /^稍等 (20|19|18) 秒$/);
    assert.ok(await p.isDisabled('#newWishBtn'));
    await p.waitForSelector('.wish h3:text-is("仿真结果自动比对")');
    assert.match(await textOf(p, '#newWishBtn'), /^稍等 \d+ 秒$/, 'the countdown survives the reload');
    assert.ok(await p.isDisabled('#newWishBtn'));
    const sent = await requests('/api/wish/new');
    assert.deepEqual(sent.map((r) => [r.form.title, r.form.who, r.form.force]), [['仿真结果自动比对', '赵敏', undefined]]);
    assert.ok((await requests('/api/wishes')).some((r) => r.query.refresh === '1'), 'the list is reloaded forced');
    assert.equal(await textOf(p, '#wishCount').catch(() => null), null, 'no count on the wall button');
  });

  it('shows near-duplicates and files anyway on request', async () => {
    const p = await wall();
    await p.click('[data-wall="new"]');
    await p.fill('#wfTitle', '把CAN报文按DBC解成信号名');
    await p.fill('#wfWant', '输入 blf 日志');
    await p.click('[data-wall="send"]');
    await p.waitForSelector('.dups');
    assert.equal(await textOf(p, '.dups-title'), '已经有人提过类似的，先看看是不是同一件事');
    assert.equal(await textOf(p, '#wfMsg'), '下面这几条看着像同一件事。');
    assert.equal(await textOf(p, '.dups .dup-title'), '把 CAN 报文按 DBC 解成信号名');
    assert.equal(await textOf(p, '.dups li .btn'), '赞同这条');
    assert.ok(!(await p.isDisabled('#wfSend')));
    await p.click('[data-wall="force"]');
    await p.waitForSelector('#wishForm form', { state: 'detached' });
    const sent = await requests('/api/wish/new');
    assert.deepEqual(sent.map((r) => r.form.force), [undefined, '1']);
  });

  it('asks for a name before a vote and then votes by that name', async () => {
    const p = await wall();
    const card = cardOf(p, '台架日志自动归档');
    await card.locator('.vote').click();
    await p.waitForSelector('#wishForm form');
    assert.equal(await textOf(p, '#wfMsg'), '先留个名字，赞同要记名。');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'wfWho');
    assert.equal((await requests('/api/wish/vote')).length, 0);
    await p.fill('#wfWho', '韩梅梅');
    await card.locator('.vote').click();
    await p.waitForFunction(() => [...document.querySelectorAll('.vote')].some((b) => b.textContent === '已赞同 2'));
    const sent = await requests('/api/wish/vote');
    assert.deepEqual(sent.map((r) => [r.form.iid, r.form.who]), [['44', '韩梅梅']]);
  });

  it('turns a refused vote into a retry button', async () => {
    await suite.mock.set({ me: '陈立', voteFail: true });
    const p = await wall();
    const btn = cardOf(p, '台架日志自动归档').locator('.vote');
    await btn.click();
    await p.waitForFunction(() => [...document.querySelectorAll('.vote')].some((b) => b.textContent === '重试' && !b.disabled));
  });
});

describe('advisor', () => {
  it('refuses a too short text in the browser and fills the example', async () => {
    const p = await wall();
    assert.equal(await textOf(p, '.advisor h2'), '不知道该提什么？说说你的流程');
    await p.fill('#advText', '每天导出日志做分析');
    assert.equal((await p.inputValue('#advText')).length, 9);
    await p.click('[data-adv="go"]');
    assert.equal(await textOf(p, '#advMsg'), '多写几句吧，越具体看得越准。');
    assert.equal((await requests('/api/advise')).length, 0);
    // The example stays on offer after the refusal.
    assert.ok(await p.isVisible('[data-adv="sample"]'), 'the example link is still there');
    await p.click('[data-adv="sample"]');
    assert.ok((await p.inputValue('#advText')).includes('半天'));
    await p.reload();
    await ready(p);
    await p.click('#viewBtn');
    await p.click('[data-adv="sample"]');
    assert.ok((await p.inputValue('#advText')).includes('半天'));
    assert.equal(await textOf(p, '#advMsg'), '照着改成你自己的流程就行。');
    const end = await p.$eval('#advText', (t) => [t.selectionStart, t.value.length, document.activeElement === t]);
    assert.deepEqual(end, [end[1], end[1], true]);
  });

  it('shows steps, opens an existing skill, and turns a proposal into a wish', async () => {
    const p = await wall();
    await p.fill('#advText', '每周五整理台架日志，筛出失败，按原因归类，算通过率，发周报。');
    await p.press('#advText', 'Control+Enter');
    await p.waitForSelector('.adv-steps');
    assert.equal(await textOf(p, '.adv-answer h2'), '这几步可以试着沉淀');
    assert.equal(await textOf(p, '.adv-summary'), '最值得做的是失败原因归类。');
    assert.deepEqual(await p.$$eval('.adv-step .tag', (e) => e.map((x) => x.textContent)), ['已经有了', '中等']);
    assert.equal(await textOf(p, '.adv-note'), '以上是 AI 根据你的描述和现有技能目录给的判断，仅供参考。');
    const sent = await requests('/api/advise');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].method, 'POST');

    await p.click('[data-adv="wish"]');
    await p.waitForSelector('#wishForm form');
    assert.equal(await p.inputValue('#wfTitle'), '失败原因自动归类');
    assert.equal(await p.inputValue('#wfWant'), '按报错特征把失败记录归到线束、软件、设备三类');
    assert.equal(await p.evaluate(() => document.activeElement.id), 'wfWhy');

    assert.equal(await textOf(p, '[data-adv="open"]'), '看看 test-weekly-report');
    await p.click('[data-adv="open"]');
    await p.waitForSelector('#sheetBody .sec');
    assert.ok(await p.$('body.wv-skills'));
    assert.equal(await textOf(p, '#sheetName'), 'test-weekly-report');
  });

  it('gives a step its full width on a phone, with its tag on one line', async () => {
    const p = await wall({ viewport: { width: 390, height: 844 } });
    await p.fill('#advText', '每周五整理台架日志，筛出失败，按原因归类，算通过率，发周报。');
    await p.click('[data-adv="go"]');
    await p.waitForSelector('.adv-steps');
    const steps = await p.$$eval('.adv-step', (els) => els.map((el) => {
      const tag = el.querySelector('.tag');
      const r = document.createRange();
      r.selectNodeContents(tag);
      return { main: el.querySelector('.adv-step-main').offsetWidth / el.clientWidth, tagLines: r.getClientRects().length };
    }));
    for (const st of steps) {
      assert.equal(st.tagLines, 1, 'the tag does not wrap');
      assert.ok(st.main > 0.8, `the step text takes ${Math.round(st.main * 100)}% of the step`);
    }
  });

  it('keeps a typed name when a proposal fills an open form', async () => {
    const p = await wall();
    await p.click('[data-wall="new"]');
    await p.fill('#wfWho', '周杰');
    await p.fill('#advText', '每周五整理台架日志，筛出失败，按原因归类。');
    await p.click('[data-adv="go"]');
    await p.waitForSelector('.adv-steps');
    await p.click('[data-adv="wish"]');
    assert.equal(await p.inputValue('#wfWho'), '周杰');
    assert.equal(await p.inputValue('#wfTitle'), '失败原因自动归类');
  });

  it('shows the server message when nothing was found and goes back to idle', async () => {
    await suite.mock.set({ adviseReply: { summary: '', error: '这条流程里没找到明显适合做成技能的环节。' } });
    const p = await wall();
    await p.fill('#advText', '偶尔帮同事看一下代码，每次情况都不一样。');
    await p.click('[data-adv="go"]');
    await p.waitForSelector('.adv-err');
    assert.equal(await textOf(p, '.adv-answer h2'), '没看出明显的沉淀点');
    assert.equal(await textOf(p, '.adv-err'), '这条流程里没找到明显适合做成技能的环节。');
    await p.click('[data-adv="reset"]');
    assert.equal(await p.inputValue('#advText'), '偶尔帮同事看一下代码，每次情况都不一样。');
  });
});
