// Screenshots of every view in light and dark, wide and narrow, for looking
// at the design: node shoot.mjs [outdir] [base]
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, ready } from './harness.mjs';
import { startMock } from './mock.mjs';

const out = process.argv[2] || path.resolve('../../build-web/shots');
fs.mkdirSync(out, { recursive: true });
const mock = process.argv[3] ? null : await startMock();
const base = process.argv[3] || mock.base;
const browser = await launch();
const sizes = { wide: { width: 1440, height: 900 }, phone: { width: 390, height: 844 } };
try {
  for (const scheme of ['light', 'dark']) {
    for (const [sz, viewport] of Object.entries(sizes)) {
      const tag = `${scheme}-${sz}`;
      const page = await openPage(browser, base, '/', { viewport, scheme, dpr: sz === 'phone' ? 2 : 1 });
      await ready(page);
      await page.waitForTimeout(400);
      await page.screenshot({ path: `${out}/catalog-${tag}.png` });
      if (sz === 'wide') await page.screenshot({ path: `${out}/catalog-${tag}-full.png`, fullPage: true });
      // The sticky header over scrolled cards.
      await page.mouse.wheel(0, 900);
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/catalog-${tag}-scrolled.png` });
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.click('#list .card');
      await page.waitForSelector('#sheetBody .sec');
      await page.click('[data-act="explain"]');
      await page.waitForSelector('.explain-dl');
      await page.waitForTimeout(300);
      await page.screenshot({ path: `${out}/sheet-${tag}.png` });
      // A failed download is told inside the sheet.
      if (mock) {
        await mock.set({ downloadFail: true });
        await page.click('#sheetHead [data-act="download"]');
        await page.waitForSelector('#sheetNotes .notice');
        await page.screenshot({ path: `${out}/sheet-${tag}-notice.png` });
        await mock.set({ downloadFail: false });
      }
      await page.keyboard.press('Escape');
      await page.fill('#q', 'pdf');
      await page.waitForTimeout(500);
      await page.screenshot({ path: `${out}/search-${tag}.png` });
      await page.click('[data-act="clear"]');
      await page.click('[data-act="view"]');
      await page.waitForSelector('.wall-head');
      await page.screenshot({ path: `${out}/wall-${tag}.png` });
      await page.screenshot({ path: `${out}/wall-${tag}-full.png`, fullPage: true });
      await page.click('[data-adv="sample"]');
      await page.click('[data-adv="go"]');
      await page.waitForSelector('.adv-steps');
      await page.click('[data-wall="new"]');
      await page.screenshot({ path: `${out}/advice-${tag}-full.png`, fullPage: true });
      await page.context().close();
      if (mock) {
        await mock.set({ phase: 'error', message: '拉取技能仓库失败' });
        const failed = await openPage(browser, base, '/', { viewport, scheme });
        await failed.waitForSelector('#bootErr:not([hidden])');
        await failed.screenshot({ path: `${out}/boot-error-${tag}.png` });
        await failed.context().close();
        await mock.set({ phase: 'ready', message: '' });
      }
      const admin = await openPage(browser, base, '/admin?k=k1', { viewport, scheme });
      await admin.waitForSelector('.boxes');
      await admin.waitForTimeout(300);
      await admin.screenshot({ path: `${out}/admin-${tag}.png`, fullPage: true });
      await admin.context().close();
    }
  }
} finally {
  await browser.close();
  if (mock) await mock.close();
}
console.log('shots in ' + out);
