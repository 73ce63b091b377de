// Export downloads and the import's preview step, in the page. NEEDS THE
// WORKBOOK READER for the workbook preview, like the other workbook test.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import {
  launchBrowser, openPage, screenshot, expectText, confirmImport,
} from './support/browser.mjs';
import { api, startService, dataFileOf, record } from './support/service.mjs';
import { workbook } from './support/xlsx.mjs';

const HEADER = 'customerName,intendedProduct,version,description,solution,type,module,statusProgress,reporter';
const XLSX_TYPE = 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet';

describe('export and import preview', () => {
  let browser;
  let service;
  let page;
  let problems;

  before(async () => {
    const records = [
      record(1, { customerName: 'Acme, Inc.', description: 'says "hi"' }),
      record(2, { customerName: 'Globex', intendedProduct: '=1+2', version: '0123' }),
    ];
    service = await startService({ dataFile: dataFileOf(records) });
    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser, { acceptDownloads: true }));
    await page.goto(`${service.origin}/`);
    await expectText(page.locator('#records-summary'), '1–2 of 2 records');
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  async function download(linkId) {
    await page.click('#export-menu summary');
    await page.locator(`#${linkId}`).waitFor({ state: 'visible' });
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(`#${linkId}`)]);
    return { name: file.suggestedFilename(), bytes: await readFile(await file.path()) };
  }

  it('downloads the records as CSV with the exact bytes', async () => {
    await page.click('#export-menu summary');
    await expectText(page.locator('#export-menu'), 'Workbook for spreadsheet programs');
    await expectText(page.locator('#export-menu'), 'CSV raw data');
    await screenshot(page, 'export-menu.png', { fullPage: false });
    await page.click('#export-menu summary');

    const { name, bytes } = await download('export-csv');
    assert.match(name, /^customers-\d{4}-\d{2}-\d{2}\.csv$/);
    const lines = [
      `${HEADER},id,createdAt`,
      '"Acme, Inc.",intendedProduct 1,version 1,"says ""hi""",solution 1,type 1,module 1,statusProgress 1,reporter 1,' +
        '00000000000000000000000000000001,2026-03-02T10:00:00Z',
      'Globex,=1+2,0123,description 2,solution 2,type 2,module 2,statusProgress 2,reporter 2,' +
        '00000000000000000000000000000002,2026-03-03T10:00:00Z',
    ];
    assert.equal(bytes.toString('utf8'), `\ufeff${lines.join('\r\n')}\r\n`);
  });

  it('downloads a workbook that imports again as duplicates only', async () => {
    const { name, bytes } = await download('export-xlsx');
    assert.match(name, /^customers-\d{4}-\d{2}-\d{2}\.xlsx$/);
    assert.equal(bytes.subarray(0, 2).toString('latin1'), 'PK');

    await page.setInputFiles('#import-file', { name, mimeType: XLSX_TYPE, buffer: bytes });
    await expectText(page.locator('#import-preview-counts'), `${name}: 0 new, 2 duplicates.`);
    assert.equal(await page.locator('#import-preview-warning').isVisible(), false);
    await confirmImport(page);
    await expectText(page.locator('#import-result'), '0 records imported, 2 duplicates skipped.');
    assert.equal((await api.list()).total, 2);
  });

  it('warns about a workbook whose columns are in another order, and Cancel stores nothing', async () => {
    const book = workbook([
      ['Reporter', 'Created', 'Customer name', 'Product'],
      ['Dana', '2024-01-05', 'Initech', 'Stapler'],
      ['Lee', '2024-02-11', 'Umbrella', 'Vaccine'],
    ]);
    await page.setInputFiles('#import-file', { name: 'reordered.xlsx', mimeType: XLSX_TYPE, buffer: book });
    await expectText(page.locator('#import-preview-counts'), 'reordered.xlsx: 2 new, 0 duplicates.');
    const warning = page.locator('#import-preview-warning');
    await expectText(warning, 'does not look like the expected columns');
    await expectText(warning, '“Created” fills Intended product');
    const mapping = await page.locator('#import-mapping-body tr').evaluateAll(
      (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)),
    );
    assert.deepEqual(mapping.slice(0, 4), [
      ['Reporter', 'Customer name'], ['Created', 'Intended product'], ['Customer name', 'Version'], ['Product', 'Description'],
    ]);
    const firstRow = await page.locator('#import-preview-rows-body tr').first().locator('td').allTextContents();
    assert.deepEqual(firstRow.slice(0, 4), ['Dana', '2024-01-05', 'Initech', 'Stapler']);
    await screenshot(page, 'import-preview-warning.png');

    await page.click('#import-cancel');
    await expectText(page.locator('#import-result'), 'reordered.xlsx: nothing was imported.');
    assert.equal(await page.locator('#import-preview').isVisible(), false);
    assert.equal((await api.list()).total, 2);
  });

  it('previews a CSV file with the expected columns, then stores it with Import', async () => {
    const csv = `${HEADER}\nInitech,Stapler,3,d,s,Bug,Office,Open,Milton\nGlobex,=1+2,0123,description 2,solution 2,type 2,module 2,statusProgress 2,reporter 2\n`;
    await page.setInputFiles('#import-file', { name: 'good.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await expectText(page.locator('#import-preview-counts'), 'good.csv: 1 new, 1 duplicate.');
    assert.equal(await page.locator('#import-preview-warning').isVisible(), false);
    assert.equal(await page.locator('#import-preview-rows-body tr').count(), 2);
    assert.equal((await api.list()).total, 2);
    await screenshot(page, 'import-preview.png');
    await confirmImport(page);
    await expectText(page.locator('#import-result'), 'good.csv: 1 record imported, 1 duplicate skipped.');
    await expectText(page.locator('#records-summary'), '1–3 of 3 records');
    assert.deepEqual(problems, []);
  });
});
