// Shared set-up of the browser tests: one headless Chromium, pages with a
// chosen window size and colour scheme, and a console-error watch.

import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const ARGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--disable-quic'];

export async function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
}

// A fresh context per page so cookies and downloads never leak between tests.
export async function openPage(browser, base, path = '/', opts = {}) {
  const ctx = await browser.newContext({
    viewport: opts.viewport || { width: 1440, height: 900 },
    colorScheme: opts.scheme || 'light',
    reducedMotion: opts.reducedMotion || 'no-preference',
    acceptDownloads: true,
    deviceScaleFactor: opts.dpr || 1,
  });
  if (opts.init) await ctx.addInitScript(opts.init);
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.errors = errors;
  if (path !== null) await page.goto(base + path);
  return page;
}

export async function ready(page) {
  await page.waitForSelector('#boot', { state: 'detached', timeout: 15000 });
  await page.waitForSelector('#list .card, #list .empty', { timeout: 15000 });
}
