// Debian's Chromium driven by playwright-core, which brings no browser of its own.
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { repoRoot } from './service.mjs';

export const artefactsDir = process.env.CS_ARTEFACTS_DIR || join(repoRoot, 'tests', 'browser', 'artefacts');

// A fresh profile every launch: playwright gives each launch its own
// temporary user-data directory.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CS_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-quic',
    ],
  });
}

// A page in its own context, with the page's script errors and console
// errors collected for the test to look at.
export async function openPage(browser, { viewport = { width: 1366, height: 768 }, ...options } = {}) {
  const context = await browser.newContext({ viewport, ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  return { context, page, problems };
}

export async function screenshot(page, name, { fullPage = true } = {}) {
  await mkdir(artefactsDir, { recursive: true });
  const path = join(artefactsDir, name);
  await page.screenshot({ path, fullPage });
  return path;
}

// Waits until the locator's text matches (a string is matched as a part).
export async function expectText(locator, expected, { timeout = 10000 } = {}) {
  const matches = (text) => (typeof expected === 'string' ? text.includes(expected) : expected.test(text));
  const deadline = Date.now() + timeout;
  let text = '';
  for (;;) {
    text = (await locator.count()) > 0 ? (await locator.first().textContent()) ?? '' : '';
    if (matches(text) || Date.now() > deadline) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.ok(matches(text), `expected ${expected} in ${JSON.stringify(text)}`);
  return text;
}

// Waits until fn() (run in the test) answers true.
export async function waitUntil(fn, what, { timeout = 10000 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The records shown in the table, as the text of their name buttons.
export async function shownNames(page) {
  return page.locator('#records-body .open-record').allTextContents();
}

// Drops a file on the drop zone the way a drag from the desktop does.
export async function dropFile(page, { name, mimeType, buffer }) {
  const transfer = await page.evaluateHandle(({ name, mimeType, bytes }) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], name, { type: mimeType }));
    return data;
  }, { name, mimeType, bytes: [...buffer] });
  await page.dispatchEvent('#drop-zone', 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent('#drop-zone', 'dragover', { dataTransfer: transfer });
  await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer: transfer });
}

// Step two of an import: waits for the preview of the chosen file, then
// stores it with "Import".
export async function confirmImport(page, { timeout = 10000 } = {}) {
  await page.locator('#import-preview').waitFor({ state: 'visible', timeout });
  await page.click('#import-confirm');
}
