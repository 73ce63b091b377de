// Searching, sorting and filtering the records table, with the view kept in
// the page's address.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, screenshot, expectText, shownNames, waitUntil,
} from './support/browser.mjs';
import { startService, dataFileOf, record } from './support/service.mjs';

const people = [
  { customerName: 'École Nord', type: 'Bug', module: 'Auth', reporter: 'ann', description: 'login fails' },
  { customerName: 'banana Co', type: 'Feature', module: 'Cart', reporter: 'bob', description: 'σοφία export' },
  { customerName: 'Apple Ltd', type: 'Bug', module: 'Cart', reporter: 'ann', description: 'cart total wrong' },
  { customerName: 'cherry', type: 'Bug', module: 'Auth', reporter: 'cid', description: 'ÉCOLE pricing' },
  { customerName: '<b>bold</b>', type: 'Task', module: 'Cart', reporter: 'bob', description: '<i>markup</i>' },
];
const records = people.map((p, i) => record(i + 1, { ...p, statusProgress: i % 2 ? 'Open' : 'Done' }));

describe('finding records', () => {
  let browser;
  let service;
  let page;
  let problems;

  before(async () => {
    service = await startService({ dataFile: dataFileOf(records) });
    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser, { locale: 'en-GB' }));
    await page.goto(`${service.origin}/`);
    await expectText(page.locator('#records-summary'), 'of 5 records');
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it('searches as the user types, keeping the cursor and the focus', async () => {
    const box = page.locator('#search');
    await box.click();
    await page.keyboard.type('ÉCOL');
    await expectText(page.locator('#records-summary'), 'of 2 records');
    assert.deepEqual(await shownNames(page), ['École Nord', 'cherry']);
    const caret = await box.evaluate((el) => [document.activeElement === el, el.selectionStart, el.value]);
    assert.deepEqual(caret, [true, 4, 'ÉCOL']);
    await page.keyboard.type('E');
    await waitUntil(async () => new URL(page.url()).searchParams.get('q') === 'ÉCOLE', 'the address to follow');
    await screenshot(page, 'find-search.png');
  });

  it('says when nothing matches and clears the search and filters', async () => {
    await page.locator('#search').fill('nothing here');
    await expectText(page.locator('#records-message'), 'No records match');
    await screenshot(page, 'find-no-match.png');
    await page.locator('#records-clear').click();
    await expectText(page.locator('#records-summary'), 'of 5 records');
    assert.equal(await page.locator('#search').inputValue(), '');
    assert.equal(new URL(page.url()).search, '');
  });

  it('sorts by a column header, again for descending', async () => {
    const header = page.locator('th.col-name');
    await header.getByRole('button').click();
    await waitUntil(async () => (await header.getAttribute('aria-sort')) === 'ascending', 'ascending');
    await waitUntil(async () => (await shownNames(page))[0] === '<b>bold</b>', 'the sorted list');
    assert.deepEqual(await shownNames(page), ['<b>bold</b>', 'Apple Ltd', 'banana Co', 'cherry', 'École Nord']);
    await header.getByRole('button').click();
    await waitUntil(async () => (await header.getAttribute('aria-sort')) === 'descending', 'descending');
    await waitUntil(async () => (await shownNames(page))[0] === 'École Nord', 'the reversed list');
    assert.equal(await page.locator('th.col-type').getAttribute('aria-sort'), null);
    assert.equal(new URL(page.url()).searchParams.get('sort'), '-customerName');
  });

  it('filters by the counted values of type, module, status and reporter', async () => {
    const legends = await page.locator('#facet-lists legend').allTextContents();
    assert.deepEqual(legends, ['Type', 'Module', 'Status', 'Reporter']);
    const type = page.locator('fieldset.facet[data-field="type"]');
    assert.deepEqual(await type.locator('.facet-value').allTextContents(), ['Bug 3', 'Feature 1', 'Task 1']);
    await type.getByLabel('Bug').check();
    await expectText(page.locator('#records-summary'), 'of 3 records');
    const reporter = page.locator('fieldset.facet[data-field="reporter"]');
    await reporter.getByLabel('ann').check();
    await expectText(page.locator('#records-summary'), 'of 2 records');
    assert.deepEqual(await shownNames(page), ['École Nord', 'Apple Ltd']);
    const url = new URL(page.url());
    assert.equal(url.searchParams.get('type'), 'Bug');
    assert.equal(url.searchParams.get('reporter'), 'ann');
    await screenshot(page, 'find-filters.png');
  });

  it('gives the same view on reload, back and forward', async () => {
    await page.reload();
    await expectText(page.locator('#records-summary'), 'of 2 records');
    assert.deepEqual(await shownNames(page), ['École Nord', 'Apple Ltd']);
    assert.ok(await page.locator('fieldset.facet[data-field="reporter"]').getByLabel('ann').isChecked());
    assert.equal(await page.locator('th.col-name').getAttribute('aria-sort'), 'descending');

    await page.goBack();
    await expectText(page.locator('#records-summary'), 'of 3 records');
    await page.goBack();
    await expectText(page.locator('#records-summary'), 'of 5 records');
    assert.equal(await page.locator('th.col-name').getAttribute('aria-sort'), 'descending');
    await page.goForward();
    await expectText(page.locator('#records-summary'), 'of 3 records');
  });

  it('opens a copied link with search, sort and page size', async () => {
    const other = await browser.newPage();
    await other.goto(`${service.origin}/?q=cart&sort=reporter&pageSize=25`);
    await expectText(other.locator('#records-summary'), 'of 3 records');
    assert.equal(await other.locator('#search').inputValue(), 'cart');
    assert.equal(await other.locator('#page-size').inputValue(), '25');
    assert.deepEqual(await shownNames(other), ['Apple Ltd', 'banana Co', '<b>bold</b>']);
    // Markup in records is shown as text, in the table and in the filters.
    assert.equal(await other.locator('#records-body b').count(), 0);
    await other.close();
  });

  it('raised no script errors', () => {
    assert.deepEqual(problems, []);
  });
});
