// The admin page in a real Chromium, against the mock service.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mockSuite } from './harness.mjs';

const suite = mockSuite();
const textOf = (p, sel) => p.$eval(sel, (e) => e.textContent);
const rows = (p, sel) => p.$$eval(sel + ' tbody tr', (trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent)));

const admin = (path = '/admin?k=k1') => suite.open(path);

describe('admin page', () => {
  it('shows the figures, the tallies, the visitors and the roster', async () => {
    const p = await admin();
    await p.waitForSelector('#boxes .box');
    const boxes = await p.$$eval('#boxes .box', (e) => e.map((b) => [b.querySelector('b').textContent, b.querySelector('span').textContent]));
    assert.deepEqual(boxes, [['23', '个访客'], ['9', '填了名字'], ['17', '近 7 天来过'], ['37', '次打开技能'], ['4', '次下载'], ['10', '个星标'], ['12', '条解释缓存']]);
    assert.deepEqual(await rows(p, '#opens'), [['superpowers/quality/test-driven-development', '9', '14'], ['底盘/标定/can-dbc-decode', '4', '20']]);
    assert.deepEqual(await rows(p, '#loads'), [['anthropic/design/canvas-design', '2', '3']]);
    assert.deepEqual(await rows(p, '#visitors'), [['王五', '10.1.2.3', 'ab12cd34', '42', '今天'], ['未填', '10.1.2.9', 'ffee0011', '3', '5 天前']]);
    await p.waitForSelector('#roster tbody tr');
    assert.deepEqual(await rows(p, '#roster'), [
      ['bot', 'CI 机器人', 'import'], ['chenli', '陈立', 'GitLab'], ['lilei', '李雷', '反查'], ['wangwu', '王五', '内置'], ['zhaomin', '赵敏', '人工'],
    ]);
    assert.equal(await p.title(), 'Tolvane 管理');
  });

  it('overrides a name, refuses half a pair and refreshes from GitLab', async () => {
    const p = await admin();
    await p.waitForSelector('#roster tbody tr');
    await p.fill('#pLogin', 'zhang.san');
    await p.click('[data-act="put"]');
    assert.equal(await textOf(p, '#rosterMsg'), '两个都要填。');
    assert.equal((await suite.mock.log()).filter((r) => r.method === 'POST').length, 0);
    await p.fill('#pName', '张三');
    await p.click('[data-act="put"]');
    await p.waitForFunction(() => document.querySelector('#rosterMsg').textContent === '记下了，署名已经刷新。');
    await p.waitForFunction(() => [...document.querySelectorAll('#roster td')].some((td) => td.textContent === 'zhang.san'));
    const row = (await rows(p, '#roster')).find((r) => r[0] === 'zhang.san');
    assert.deepEqual(row, ['zhang.san', '张三', '人工']);
    assert.equal(await p.inputValue('#pLogin'), '');
    await p.click('[data-act="sync"]');
    await p.waitForFunction(() => document.querySelector('#rosterMsg').textContent === '同步完成，更新 2 人。');
  });

  it('fills every row of statistic boxes to the edge, wide and narrow', async () => {
    for (const width of [1440, 390]) {
      const p = await suite.open('/admin?k=k1', { viewport: { width, height: 900 } });
      await p.waitForSelector('#boxes .box');
      const gaps = await p.$eval('#boxes', (grid) => {
        const g = grid.getBoundingClientRect();
        const rows = new Map();
        for (const b of grid.querySelectorAll('.box')) {
          const r = b.getBoundingClientRect();
          const row = rows.get(Math.round(r.top)) || { left: Infinity, right: -Infinity };
          row.left = Math.min(row.left, r.left);
          row.right = Math.max(row.right, r.right);
          rows.set(Math.round(r.top), row);
        }
        return [...rows.values()].map((r) => [Math.round(r.left - g.left), Math.round(g.right - r.right)]);
      });
      assert.ok(gaps.length > 1, width + 'px: the boxes wrap');
      for (const [l, r] of gaps) assert.ok(l <= 1 && r <= 1, `${width}px: a row leaves ${l}px / ${r}px empty`);
    }
  });

  it('says how to get in when the statistics are refused', async () => {
    await suite.mock.set({ statsFail: true });
    const p = await admin();
    await p.waitForFunction(() => document.body.textContent.trim() === '口令不对，用 /admin?k=… 进来。');
  });

  it('keeps working through the cookie without the key in the address', async () => {
    const p = await admin();
    await p.waitForSelector('#boxes .box');
    await p.goto(suite.mock.base + '/admin');
    await p.waitForSelector('#boxes .box');
  });
});
