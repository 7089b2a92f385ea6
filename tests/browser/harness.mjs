// Shared set-up of the browser tests: one headless Chromium, pages with a
// chosen window size and colour scheme, and a console-error watch.

import { before, after, beforeEach } from 'node:test';
import { chromium } from 'playwright-core';
import { startMock } from './mock.mjs';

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
  // The first screen may come before the rest of the catalog.
  await page.waitForSelector('#list:not([aria-busy])', { state: 'attached', timeout: 15000 });
}

// The set-up of the test files that drive the mock service: one mock and one
// Chromium per file, and before each test the last test's pages closed and
// the mock reset. open() gives a page in a fresh context.
export function mockSuite() {
  const s = { browser: null, mock: null, pages: [] };
  before(async () => {
    s.mock = await startMock();
    s.browser = await launch();
  });
  after(async () => {
    await s.browser?.close();
    await s.mock?.close();
  });
  beforeEach(async () => {
    while (s.pages.length) await s.pages.pop().context().close();
    await s.mock.set({ reset: true });
  });
  s.open = async (path = '/', opts = {}) => {
    const p = await openPage(s.browser, s.mock.base, path, opts);
    s.pages.push(p);
    return p;
  };
  return s;
}
