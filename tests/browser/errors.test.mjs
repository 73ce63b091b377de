// The page keeps working, and says what is wrong, when the data file is
// missing, empty or malformed and when the service is down.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, expectText, screenshot, waitUntil,
} from './support/browser.mjs';
import { api, startService } from './support/service.mjs';

const service_origin = (page) => new URL(page.url()).origin;

async function withPage(options, body) {
  const service = await startService(options);
  const browser = await launchBrowser();
  try {
    const { page } = await openPage(browser);
    await page.goto(`${service.origin}/`);
    await body(page, service);
  } finally {
    await browser.close();
    await service.stop();
  }
}

describe('the data file', () => {
  for (const { name, dataFile } of [
    { name: 'no data file yet', dataFile: undefined },
    { name: 'an empty list', dataFile: '[]' },
  ]) {
    it(`${name}: shows that there are no records`, async () => {
      await withPage({ dataFile }, async (page) => {
        await expectText(page.locator('#records-message'), 'No records yet');
        assert.equal(await page.locator('#records-body tr').count(), 0);
        assert.equal(await page.locator('#page-count').textContent(), 'of 1');
        assert.ok(await page.locator('#page-next').isDisabled());
      });
    });
  }

  for (const { name, dataFile } of [
    { name: 'malformed', dataFile: '[{"id": "1", "customerName": ' },
    { name: 'empty', dataFile: '' },
  ]) {
    it(`${name}: shows the service's 500 reply in words`, async () => {
      await withPage({ dataFile }, async (page) => {
        const reply = await api.rawList();
        assert.equal(reply.status, 500);
        const message = reply.text.trimEnd();
        assert.notEqual(message, '');
        const box = page.locator('#records-message');
        await expectText(box, `Could not load the records: the service answered 500 Internal Server Error: ${message}`);
        assert.equal(await box.getAttribute('role'), 'alert');
        assert.ok(await page.locator('#records-retry').isVisible());
        if (name === 'malformed') await screenshot(page, 'malformed-data-file.png', { fullPage: false });

        // A creation fails the same way, and says so inside the form.
        await page.click('#new-record');
        await page.fill('#field-customerName', 'Acme');
        await page.click('#record-save');
        await expectText(page.locator('#record-error'), `Could not create the record: the service answered 500 Internal Server Error: ${message}`);
      });
    });
  }
});

describe('a record deleted behind the page\'s back', () => {
  it('shows the 404 reply and drops the row', async () => {
    await withPage({ dataFile: '[]' }, async (page) => {
      const gone = await api.create({ customerName: 'Gone', intendedProduct: 'P' });
      await api.create({ customerName: 'Kept', intendedProduct: 'P' });
      await page.click('#refresh');
      await expectText(page.locator('#records-summary'), '1–2 of 2 records');
      const reply = await fetch(`${service_origin(page)}/api/customers/${gone}`, { method: 'DELETE' });
      assert.equal(reply.status, 200);

      await page.getByRole('button', { name: 'Open record Gone' }).click();
      await expectText(page.locator('#error'), 'Could not open the record: the service answered 404 Not Found: Customer not found');
      await expectText(page.locator('#records-summary'), '1–1 of 1 record');
      assert.equal(await page.locator('#record-dialog').evaluate((d) => d.open), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'records-heading');
    });
  });
});

describe('the service is down', () => {
  it('says that the service cannot be reached', async () => {
    await withPage({ dataFile: '[]' }, async (page, service) => {
      await expectText(page.locator('#records-message'), 'No records yet');
      await service.kill();

      await page.click('#refresh');
      await expectText(page.locator('#records-message'), 'Could not load the records: the service cannot be reached.');
      assert.equal(await page.locator('#records-body tr').count(), 0);
      assert.ok(await page.locator('#page-next').isDisabled());

      await page.setInputFiles('#import-file', { name: 'a.csv', mimeType: 'text/csv', buffer: Buffer.from('h1,h2\na,b\n') });
      await expectText(page.locator('#import-result'), 'Could not import a.csv: the service cannot be reached.');

      await page.click('#new-record');
      await waitUntil(() => page.locator('#record-dialog').evaluate((d) => d.open), 'the new-record form');
      await page.fill('#field-customerName', 'Acme');
      await page.click('#record-save');
      await expectText(page.locator('#record-error'), 'Could not create the record: the service cannot be reached.');
      await screenshot(page, 'service-down.png', { fullPage: false });
    });
  });
});
