// Overview charts and the particle background in a real Chromium.

import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mockSuite, ready } from './harness.mjs';

const suite = mockSuite();

async function page(opts = {}) {
  const p = await suite.open('/', opts);
  await ready(p);
  return p;
}

describe('background', () => {
  it('sizes the cloud by window area, capped at 52 points', async () => {
    const cases = [
      { viewport: { width: 1440, height: 900 }, points: '48' },
      { viewport: { width: 1920, height: 1080 }, points: '52' },
      { viewport: { width: 390, height: 844 }, points: '12' },
    ];
    for (const c of cases) {
      const p = await page({ viewport: c.viewport });
      assert.equal(await p.$eval('canvas.bg', (e) => e.dataset.points), c.points, JSON.stringify(c.viewport));
      assert.equal(await p.$eval('body', (b) => b.firstElementChild.tagName), 'CANVAS');
      assert.equal(await p.$eval('canvas.bg', (e) => e.getAttribute('aria-hidden')), 'true');
    }
  });

  it('is absent with reduced motion and hidden in dark mode', async () => {
    let p = await page({ reducedMotion: 'reduce' });
    assert.equal(await p.$('canvas'), null);
    p = await page({ scheme: 'dark' });
    assert.equal(await p.$eval('canvas.bg', (e) => getComputedStyle(e).display), 'none');
  });
});

describe('charts', () => {
  it('draws one ring segment per team and the eight largest categories', async () => {
    const p = await page();
    const ix = await (await fetch(suite.mock.base + '/api/index')).json();
    assert.equal(await p.locator('.ring path').count(), ix.index.teams.length);
    assert.equal(await p.$eval('.ring-n', (e) => e.textContent), String(ix.index.teams.reduce((a, t) => a + t.count, 0)));
    const subs = await p.$$eval('.ov-sub', (e) => e.map((x) => x.textContent));
    assert.deepEqual(subs, ['各团队贡献的技能数量', '技能数量最多的 8 个分类', '最近 12 个月内有更新的技能数']);
    assert.equal(await p.locator('.bars g').count(), 8);
    assert.equal(await p.locator('.line g').count(), 12);
    assert.deepEqual(await p.$$eval('.mon-l', (e) => e.map((x) => x.getAttribute('text-anchor'))), ['start', 'middle', 'middle', 'middle']);
  });

  it('gives every team a colour of its own, the same in ring and legend', async () => {
    for (const scheme of ['light', 'dark']) {
      const p = await page({ scheme });
      const ix = await (await fetch(suite.mock.base + '/api/index')).json();
      assert.ok(ix.index.teams.length > 4, 'more teams than the four base colours');
      const ring = await p.$$eval('.ring path', (e) => e.map((x) => getComputedStyle(x).fill));
      const legend = await p.$$eval('.legend i', (e) => e.map((x) => getComputedStyle(x).backgroundColor));
      assert.equal(new Set(ring).size, ix.index.teams.length, scheme + ': ' + ring.join(' | '));
      assert.deepEqual(legend, ring, scheme);
    }
  });

  it('shows a tooltip with the share of a team', async () => {
    const p = await page();
    const ix = await (await fetch(suite.mock.base + '/api/index')).json();
    const t = ix.index.teams[0];
    const total = ix.index.teams.reduce((a, x) => a + x.count, 0);
    // The middle of the first segment, half way between the two radii.
    const box = await p.locator('.ring').boundingBox();
    const mid = -Math.PI / 2 + (t.count / total) * Math.PI;
    const k = box.width / 144;
    await p.mouse.move(box.x + (72 + 51 * Math.cos(mid)) * k, box.y + (72 + 51 * Math.sin(mid)) * k);
    assert.equal(await p.$eval('#tip', (e) => e.textContent), `${t.name}${t.count} 个技能　${(t.count / total * 100).toFixed(1)}%`);
  });

  it('folds and unfolds the overview', async () => {
    const p = await page();
    await p.click('[data-act="overview"]');
    assert.equal(await p.$eval('[data-act="overview"]', (e) => e.textContent), '展开');
    assert.equal(await p.$('.ov-grid'), null);
    await p.click('[data-act="overview"]');
    assert.equal(await p.$eval('[data-act="overview"]', (e) => e.textContent), '收起');
  });
});
