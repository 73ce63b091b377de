// Importing a workbook. NEEDS THE WORKBOOK READER: a service built without
// it answers 400 "Unable to open Excel file" and this test fails. CTest runs
// it on its own (browser_xlsx_import) so that is plain to see.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, expectText, shownNames, dropFile, confirmImport,
} from './support/browser.mjs';
import { api, startService } from './support/service.mjs';
import { workbook } from './support/xlsx.mjs';

const HEADER = 'customerName,intendedProduct,version,description,solution,type,module,statusProgress,reporter';

describe('importing a workbook', () => {
  let browser;
  let service;
  let page;

  before(async () => {
    service = await startService();
    await api.create({ customerName: 'Acme', intendedProduct: 'Ledger', version: '1.0', description: 'd', solution: 's', type: 'Bug', module: 'Billing', statusProgress: 'Open', reporter: 'Dana' });
    browser = await launchBrowser();
    ({ page } = await openPage(browser));
    await page.goto(`${service.origin}/`);
    await expectText(page.locator('#records-summary'), '1 record');
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it('imports an XLSX workbook dropped on the drop zone (needs the workbook reader)', async () => {
    const book = workbook([
      HEADER.split(','),
      ['Initech', 'Stapler', '3', 'Jams', 'Oil it', 'Bug', 'Office', 'Open', 'Milton'],
      ['Umbrella', 'Vaccine', '', '', '', '', '', '', 'Alice'],
      ['Acme', 'Ledger', '1.0', 'd', 's', 'Bug', 'Billing', 'Open', 'Dana'],
    ]);
    await dropFile(page, {
      name: 'customers.xlsx',
      mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
      buffer: book,
    });
    await confirmImport(page);
    await expectText(page.locator('#import-result'), 'customers.xlsx: 2 records imported, 1 duplicate skipped.');
    const stored = (await api.list()).customers;
    const initech = stored.find((c) => c.customerName === 'Initech');
    assert.deepEqual(
      [initech.intendedProduct, initech.version, initech.description, initech.reporter],
      ['Stapler', '3', 'Jams', 'Milton'],
    );
    assert.ok(stored.some((c) => c.customerName === 'Umbrella' && c.reporter === 'Alice'));
    await expectText(page.locator('#records-summary'), '1–3 of 3 records');
    assert.deepEqual(await shownNames(page), ['Acme', 'Initech', 'Umbrella']);
  });
});
