// Importing files: picker and drop zone, upload progress, the counts, and
// failures shown in words.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import {
  launchBrowser, openPage, screenshot, expectText, shownNames, dropFile, confirmImport,
} from './support/browser.mjs';
import { api, startService } from './support/service.mjs';

const HEADER = 'customerName,intendedProduct,version,description,solution,type,module,statusProgress,reporter';

describe('importing files', () => {
  let browser;
  let service;
  let page;

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    ({ page } = await openPage(browser));
    await page.goto(`${service.origin}/`);
    await expectText(page.locator('#records-message'), 'No records yet');
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it('imports a CSV file from the picker and shows the counts', async () => {
    const csv = [
      HEADER,
      'Acme,Ledger,1.0,d,s,Bug,Billing,Open,Dana',
      'Globex,Planner,2.0,d,s,Task,Core,Done,Lee',
      'Acme,Ledger,1.0,d,s,Bug,Billing,Open,Dana',
    ].join('\n');
    await page.setInputFiles('#import-file', { name: 'customers.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await confirmImport(page);
    await expectText(page.locator('#import-result'), 'customers.csv: 2 records imported, 1 duplicate skipped.');
    assert.equal(await page.locator('#import-progress').evaluate((p) => p.value), 100);
    assert.equal(await page.locator('#import-progress-row').isVisible(), true);
    await expectText(page.locator('#records-summary'), '1–2 of 2 records');
    assert.deepEqual(await shownNames(page), ['Acme', 'Globex']);
    await expectText(page.locator('#status'), '2 records imported');
  });

  it('imports a CSV file dropped on the drop zone', async () => {
    const csv = `${HEADER}\nInitech,Stapler,3,d,s,Bug,Office,Open,Milton\nGlobex,Planner,2.0,d,s,Task,Core,Done,Lee\n`;
    await dropFile(page, { name: 'dropped.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await confirmImport(page);
    await expectText(page.locator('#import-result'), 'dropped.csv: 1 record imported, 1 duplicate skipped.');
    await expectText(page.locator('#records-summary'), '1–3 of 3 records');
    assert.deepEqual(await shownNames(page), ['Acme', 'Globex', 'Initech']);
  });

  it('shows the upload progress while a larger file is sent', async () => {
    // 16 MiB in one header cell: an upload that stores nothing. Every value
    // given to the bar is recorded, not sampled. On loopback the browser may
    // send it all before reporting any progress, so the upload is given one
    // progress event a quarter of the way, as a slower network would; the
    // browser's own events follow it.
    const path = join(service.dir, 'large.csv');
    await writeFile(path, 'x'.repeat(16 * 1024 * 1024));
    await page.evaluate(() => {
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function sendWithEarlyProgress(body) {
        const result = send.call(this, body);
        this.upload.dispatchEvent(new ProgressEvent('progress', { lengthComputable: true, loaded: 1, total: 4 }));
        return result;
      };
      window.__progress = [];
      new MutationObserver(() => {
        window.__progress.push(document.getElementById('import-progress').value);
      }).observe(document.getElementById('import-progress'), { attributes: true, attributeFilter: ['value'] });
    });
    await page.setInputFiles('#import-file', path);
    await confirmImport(page, { timeout: 60000 });
    await expectText(page.locator('#import-result'), 'large.csv: 0 records imported, 0 duplicates skipped.', { timeout: 60000 });
    const values = await page.evaluate(() => window.__progress);
    assert.ok(values.some((v) => v > 0 && v < 100), `progress values seen: ${values.join(', ')}`);
    assert.equal(values.at(-1), 100);
  });

  it('shows the reply of a malformed CSV file in words', async () => {
    const before = (await api.list()).total;
    await page.setInputFiles('#import-file', {
      name: 'broken.csv', mimeType: 'text/csv', buffer: Buffer.from(`${HEADER}\nAc"me,Ledger\n`),
    });
    const result = page.locator('#import-result');
    await expectText(result, 'Could not import broken.csv: the service answered 400 Bad Request: Unable to parse CSV file');
    assert.equal(await result.getAttribute('role'), 'alert');
    assert.equal((await api.list()).total, before);
    await screenshot(page, 'import-error.png', { fullPage: false });
  });
});
