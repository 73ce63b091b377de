// Creating a record with all nine fields, changing it, deleting it, and
// customer text that holds markup.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  launchBrowser, openPage, screenshot, expectText, shownNames, waitUntil,
} from './support/browser.mjs';
import { api, startService, dataFileOf, record, FIELD_KEYS } from './support/service.mjs';

const isOpen = (page, selector) => page.locator(selector).evaluate((d) => d.open);
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? '');

describe('create, change and delete a record', () => {
  let browser;
  let service;
  let page;
  let problems;
  const sent = []; // the API calls that change data, with their bodies
  const entered = {
    customerName: 'Acme Ltd',
    intendedProduct: 'Ledger Pro',
    version: '4.2',
    description: 'Cannot print invoices\nafter the upgrade.',
    solution: 'Reinstall the printer driver.',
    type: 'Bug',
    module: 'Billing',
    statusProgress: 'Open',
    reporter: 'Dana',
  };
  let id;

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    ({ page, problems } = await openPage(browser));
    page.on('request', (request) => {
      if (request.url().includes('/api/') && request.method() !== 'GET') {
        sent.push({ method: request.method(), path: new URL(request.url()).pathname, body: request.postData() });
      }
    });
    await page.goto(`${service.origin}/`);
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  it('says so when there are no records', async () => {
    await expectText(page.locator('#records-message'), 'No records yet');
    assert.equal(await page.locator('#records-summary').textContent(), 'No records');
  });

  it('creates a record from all nine fields', async () => {
    await page.click('#new-record');
    await waitUntil(() => isOpen(page, '#record-dialog'), 'the new-record form');
    assert.equal(await focusedId(page), 'field-customerName');
    for (const key of FIELD_KEYS) await page.fill(`#field-${key}`, entered[key]);
    await page.click('#record-save');

    await expectText(page.locator('#status'), 'Created the record "Acme Ltd".');
    assert.equal(await isOpen(page, '#record-dialog'), false);
    assert.deepEqual(await shownNames(page), ['Acme Ltd']);

    // Name and product go with the creation, the other seven with one update
    // of the identifier that the creation answered.
    const stored = (await api.list()).customers;
    assert.equal(stored.length, 1);
    id = stored[0].id;
    for (const key of FIELD_KEYS) assert.equal(stored[0][key], entered[key], key);
    assert.deepEqual(sent.map((s) => `${s.method} ${s.path}`), ['POST /api/customers', `PUT /api/customers/${id}`]);
    assert.deepEqual(JSON.parse(sent[0].body), { customerName: 'Acme Ltd', intendedProduct: 'Ledger Pro' });
    const rest = { ...entered };
    delete rest.customerName;
    delete rest.intendedProduct;
    assert.deepEqual(JSON.parse(sent[1].body), rest);

    // The new row takes the focus.
    assert.equal(await page.evaluate(() => document.activeElement.closest('tr')?.dataset.id), id);
  });

  it('saves only the fields that changed', async () => {
    sent.length = 0;
    await page.getByRole('button', { name: 'Open record Acme Ltd' }).click();
    await waitUntil(() => isOpen(page, '#record-dialog'), 'the record view');
    for (const key of FIELD_KEYS) assert.equal(await page.inputValue(`#field-${key}`), entered[key], key);
    assert.equal(await page.locator('#record-id').textContent(), id);

    await page.fill('#field-statusProgress', 'Solved');
    await page.fill('#field-version', '');
    await page.click('#record-save');
    await expectText(page.locator('#status'), 'Saved 2 changed fields of the record "Acme Ltd".');
    assert.deepEqual(sent.map((s) => `${s.method} ${s.path}`), [`PUT /api/customers/${id}`]);
    assert.deepEqual(JSON.parse(sent[0].body), { version: '', statusProgress: 'Solved' });

    const { body } = await api.get(id);
    assert.equal(body.statusProgress, 'Solved');
    assert.equal(body.version, '');
    assert.equal(body.reporter, 'Dana');
    await expectText(page.locator('#records-body td.col-status'), 'Solved');
  });

  it('says when there is nothing to save', async () => {
    sent.length = 0;
    await page.getByRole('button', { name: 'Open record Acme Ltd' }).click();
    await waitUntil(() => isOpen(page, '#record-dialog'), 'the record view');
    await page.click('#record-save');
    await expectText(page.locator('#record-error'), 'Nothing to save');
    assert.deepEqual(sent, []);
    await page.click('#record-cancel');
  });

  it('deletes the record only after a confirmation', async () => {
    await page.getByRole('button', { name: 'Open record Acme Ltd' }).click();
    await waitUntil(() => isOpen(page, '#record-dialog'), 'the record view');

    // Keeping it changes nothing and returns to the delete button.
    await page.click('#record-delete');
    await waitUntil(() => isOpen(page, '#confirm-dialog'), 'the confirmation');
    assert.equal(await focusedId(page), 'confirm-cancel');
    await expectText(page.locator('#confirm-text'), 'The record "Acme Ltd" will be removed for good.');
    await screenshot(page, 'confirm-delete.png', { fullPage: false });
    await page.keyboard.press('Enter');
    await waitUntil(async () => !(await isOpen(page, '#confirm-dialog')), 'the confirmation to close');
    assert.equal(await focusedId(page), 'record-delete');
    assert.equal((await api.get(id)).status, 200);

    await page.click('#record-delete');
    await waitUntil(() => isOpen(page, '#confirm-dialog'), 'the confirmation');
    await page.click('#confirm-delete');
    await expectText(page.locator('#status'), 'Deleted the record "Acme Ltd".');
    assert.equal(await isOpen(page, '#record-dialog'), false);
    assert.equal((await api.get(id)).status, 404);
    await expectText(page.locator('#records-message'), 'No records yet');
    assert.equal(await focusedId(page), 'records-heading');
  });

  it('can be used from the keyboard alone', async () => {
    await page.focus('#new-record');
    await page.keyboard.press('Enter');
    await waitUntil(() => isOpen(page, '#record-dialog'), 'the new-record form');
    await page.keyboard.type('Keyboard Co');
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(page), 'field-intendedProduct');
    await page.keyboard.type('Widget');
    await page.keyboard.press('Enter'); // submits the form
    await expectText(page.locator('#status'), 'Created the record "Keyboard Co".');
    // Focus is on the new row: Enter opens it, Escape closes it again.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keyboard Co');
    await page.keyboard.press('Enter');
    await waitUntil(() => isOpen(page, '#record-dialog'), 'the record view');
    assert.equal(await page.inputValue('#field-intendedProduct'), 'Widget');
    await page.keyboard.press('Escape');
    await waitUntil(async () => !(await isOpen(page, '#record-dialog')), 'the record view to close');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Keyboard Co');
  });

  it('reports no script or console errors', () => {
    assert.deepEqual(problems, []);
  });
});

describe('customer text that holds markup', () => {
  it('is shown as text and never runs', async () => {
    const name = '<img src=x onerror="window.__ran=1">';
    const description = '<script>window.__ran=2</script><b>bold</b>';
    const service = await startService({
      dataFile: dataFileOf([record(1, { customerName: name, description })]),
    });
    const browser = await launchBrowser();
    try {
      const { page } = await openPage(browser);
      await page.goto(`${service.origin}/`);
      await expectText(page.locator('#records-summary'), '1 record');
      assert.deepEqual(await shownNames(page), [name]);
      assert.equal(await page.locator('#records-body td.col-description').textContent(), description);
      assert.equal(await page.locator('#records-body img, #records-body script, #records-body b').count(), 0);

      await page.locator('#records-body .open-record').click();
      await waitUntil(() => isOpen(page, '#record-dialog'), 'the record view');
      assert.equal(await page.locator('#record-dialog-title').textContent(), `Record: ${name}`);
      assert.equal(await page.inputValue('#field-customerName'), name);
      assert.equal(await page.locator('#record-dialog img').count(), 0);
      await page.click('#record-delete');
      await expectText(page.locator('#confirm-text'), `The record "${name}" will be removed`);
      assert.equal(await page.locator('#confirm-dialog img').count(), 0);

      assert.equal(await page.evaluate(() => window.__ran), undefined);
    } finally {
      await browser.close();
      await service.stop();
    }
  });
});
