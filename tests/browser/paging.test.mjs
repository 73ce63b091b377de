// The records table: paging, page size, local times, cut-short descriptions,
// and a layout that needs no sideways scrolling.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, screenshot, expectText, shownNames, waitUntil,
} from './support/browser.mjs';
import { startService, dataFileOf, record } from './support/service.mjs';

const LONG = 'The customer reports that the nightly export stops halfway. '.repeat(12).trim();

// 25 records, "Customer 01" to "Customer 25"; the third has a long description
// and the first a known creation time.
const records = Array.from({ length: 25 }, (_, i) => record(i + 1, {
  customerName: `Customer ${String(i + 1).padStart(2, '0')}`,
  ...(i === 2 ? { description: LONG } : {}),
  ...(i === 0 ? { createdAt: '2026-03-01T10:00:00.123456789Z' } : {}),
}));
const names = (from, to) => records.slice(from - 1, to).map((r) => r.customerName);

describe('paging through the records', () => {
  let browser;
  let service;
  let page;
  let problems;

  before(async () => {
    service = await startService({ dataFile: dataFileOf(records) });
    browser = await launchBrowser();
    // A zone far from UTC shows that times are converted to local time.
    ({ page, problems } = await openPage(browser, { locale: 'en-GB', timezoneId: 'Asia/Tokyo' }));
    await page.goto(`${service.origin}/`);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it('shows the first page with totals from the list reply', async () => {
    await expectText(page.locator('#records-summary'), '1–10 of 25 records, page 1 of 3');
    assert.deepEqual(await shownNames(page), names(1, 10));
    assert.equal(await page.locator('#page-number').inputValue(), '1');
    assert.equal(await page.locator('#page-count').textContent(), 'of 3');
    assert.ok(await page.locator('#page-first').isDisabled());
    assert.ok(await page.locator('#page-prev').isDisabled());
    assert.ok(await page.locator('#page-next').isEnabled());
  });

  it('shows the creation time in the local zone', async () => {
    // 10:00 UTC is 19:00 in Tokyo.
    const cell = page.locator('#records-body tr').first().locator('td.col-created time');
    assert.equal(await cell.textContent(), '1 Mar 2026 19:00');
    assert.equal(await cell.getAttribute('datetime'), '2026-03-01T10:00:00.123456789Z');
  });

  it('cuts a long description short in the table without sideways scrolling', async () => {
    const cell = page.locator('#records-body tr').nth(2).locator('td.col-description .cell-text');
    assert.equal(await cell.textContent(), LONG);
    const cut = await cell.evaluate((el) => ({
      overflow: getComputedStyle(el).textOverflow,
      clipped: el.scrollWidth > el.clientWidth,
    }));
    assert.deepEqual(cut, { overflow: 'ellipsis', clipped: true });
    const widths = await page.evaluate(() => ({
      page: document.documentElement.scrollWidth,
      view: document.documentElement.clientWidth,
    }));
    assert.ok(widths.page <= widths.view, `page ${widths.page}px wide in a ${widths.view}px view`);
    await screenshot(page, 'main-view.png');
  });

  it('shows the whole description in the record view', async () => {
    await page.getByRole('button', { name: 'Open record Customer 03' }).click();
    const dialog = page.locator('#record-dialog');
    await waitUntil(() => dialog.evaluate((d) => d.open), 'the record view');
    const description = page.locator('#field-description');
    assert.equal(await description.inputValue(), LONG);
    const whole = await description.evaluate((el) => el.scrollHeight <= el.clientHeight + 2);
    assert.ok(whole, 'the description box shows all its lines');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'field-customerName');
    await screenshot(page, 'record-view.png', { fullPage: false });
    await page.keyboard.press('Escape');
    await waitUntil(async () => !(await dialog.evaluate((d) => d.open)), 'the record view to close');
    // Focus goes back to the row the record was opened from.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Customer 03');
  });

  it('moves with next, last, previous, first and a typed page number', async () => {
    const summary = page.locator('#records-summary');
    await page.click('#page-next');
    await expectText(summary, '11–20 of 25 records, page 2 of 3');
    assert.deepEqual(await shownNames(page), names(11, 20));

    await page.click('#page-last');
    await expectText(summary, '21–25 of 25 records, page 3 of 3');
    assert.deepEqual(await shownNames(page), names(21, 25));
    assert.ok(await page.locator('#page-next').isDisabled());
    assert.ok(await page.locator('#page-last').isDisabled());

    await page.click('#page-prev');
    await expectText(summary, 'page 2 of 3');
    await page.click('#page-first');
    await expectText(summary, 'page 1 of 3');
    assert.deepEqual(await shownNames(page), names(1, 10));

    await page.fill('#page-number', '3');
    await page.press('#page-number', 'Enter');
    await expectText(summary, 'page 3 of 3');
    assert.deepEqual(await shownNames(page), names(21, 25));
  });

  it('keeps keyboard focus on the pager when the last page is reached', async () => {
    await page.click('#page-first');
    await expectText(page.locator('#records-summary'), 'page 1 of 3');
    await page.focus('#page-next');
    await page.keyboard.press('Enter');
    await expectText(page.locator('#records-summary'), 'page 2 of 3');
    await page.keyboard.press('Enter');
    await expectText(page.locator('#records-summary'), 'page 3 of 3');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'page-number');
  });

  it('changes the page size', async () => {
    await page.selectOption('#page-size', '25');
    await expectText(page.locator('#records-summary'), '1–25 of 25 records, page 1 of 1');
    assert.deepEqual(await shownNames(page), names(1, 25));
    await page.selectOption('#page-size', '10');
    await expectText(page.locator('#records-summary'), '1–10 of 25 records, page 1 of 3');
  });

  it('shows a visible focus ring on keyboard focus', async () => {
    await page.focus('#page-size');
    await page.keyboard.press('Shift+Tab');
    const ring = await page.evaluate(() => {
      const style = getComputedStyle(document.activeElement);
      return { id: document.activeElement.id, style: style.outlineStyle, width: style.outlineWidth };
    });
    assert.deepEqual(ring, { id: 'page-last', style: 'solid', width: '3px' });
  });

  it('works from any path the service answers with the page', async () => {
    await page.goto(`${service.origin}/customers/some/where?x=1`);
    await expectText(page.locator('#records-summary'), '1–10 of 25 records, page 1 of 3');
    assert.deepEqual(await shownNames(page), names(1, 10));
  });

  it('reports no script or console errors', () => {
    assert.deepEqual(problems, []);
  });
});

describe('a narrow screen', () => {
  it('shows the records as cards without sideways scrolling', async () => {
    const service = await startService({ dataFile: dataFileOf(records) });
    const browser = await launchBrowser();
    try {
      const { page } = await openPage(browser, { viewport: { width: 390, height: 844 }, isMobile: true });
      await page.goto(`${service.origin}/`);
      await expectText(page.locator('#records-summary'), 'page 1 of 3');
      const widths = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        view: document.documentElement.clientWidth,
      }));
      assert.ok(widths.page <= widths.view, `page ${widths.page}px wide in a ${widths.view}px view`);
      // Each cell carries its column's name when the header row is hidden.
      const label = await page.locator('#records-body td.col-product').first()
        .evaluate((td) => getComputedStyle(td, '::before').content);
      assert.equal(label, '"Product"');
      await screenshot(page, 'narrow-view.png');

      await page.locator('#records-body .open-record').first().click();
      await waitUntil(() => page.locator('#record-dialog').evaluate((d) => d.open), 'the record view');
      const dialogFits = await page.locator('#record-dialog').evaluate((d) => d.scrollWidth <= d.clientWidth);
      assert.ok(dialogFits, 'the record view needs no sideways scrolling');
      await screenshot(page, 'narrow-record-view.png', { fullPage: false });
    } finally {
      await browser.close();
      await service.stop();
    }
  });
});
