// The records table and its pager. One page is fetched at a time; the
// totals come from the list reply.
import { listCustomers, describeError } from './api.js';
import { formatTimeParts, plural } from './format.js';
import { clearStatus } from './status.js';
import { FILTER_FIELDS, narrows, saveView } from './view-state.js';

const COLUMNS = [
  { key: 'customerName', label: 'Customer', className: 'col-name' },
  { key: 'intendedProduct', label: 'Product', className: 'col-product' },
  { key: 'version', label: 'Version', className: 'col-version' },
  { key: 'description', label: 'Description', className: 'col-description' },
  { key: 'type', label: 'Type', className: 'col-type' },
  { key: 'module', label: 'Module', className: 'col-module' },
  { key: 'statusProgress', label: 'Status', className: 'col-status' },
  { key: 'reporter', label: 'Reporter', className: 'col-reporter' },
  { key: 'createdAt', label: 'Created', className: 'col-created' },
];

const $ = (id) => document.getElementById(id);

// view: the search, filters and sort to start with (see view-state.js);
// onFacets gets each reply's value counts; onClear asks to drop the search
// and filters.
export function createRecordsTable({ onOpen, view = {}, onFacets = () => {}, onClear = () => {} }) {
  const state = {
    page: 1, pageSize: 10, total: 0, totalPages: 0, loaded: false, q: '', sort: '', filters: {}, ...view,
  };
  let request = 0;

  const body = $('records-body');
  const table = $('records');
  const summary = $('records-summary');
  const message = $('records-message');
  const messageText = $('records-message-text');
  const retry = $('records-retry');
  const clear = $('records-clear');
  const pageNumber = $('page-number');
  const pageCount = $('page-count');
  const buttons = {
    first: $('page-first'), prev: $('page-prev'), next: $('page-next'), last: $('page-last'),
  };

  function showMessage(text, { error = false } = {}) {
    messageText.textContent = text;
    message.hidden = false;
    message.classList.toggle('is-error', error);
    if (error) message.setAttribute('role', 'alert');
    else message.removeAttribute('role');
    retry.hidden = !error;
    clear.hidden = error || !narrows(state);
  }

  function hideMessage() {
    message.hidden = true;
    message.removeAttribute('role');
    messageText.textContent = '';
  }

  function updatePager() {
    const { page, totalPages, loaded } = state;
    pageNumber.value = String(page);
    const sizes = $('page-size');
    if ([...sizes.options].some((o) => o.value === String(state.pageSize))) sizes.value = String(state.pageSize);
    pageNumber.max = String(Math.max(totalPages, 1));
    // An empty list still shows the one (empty) page it is on.
    pageCount.textContent = `of ${Math.max(totalPages, 1).toLocaleString()}`;
    buttons.first.disabled = !loaded || page <= 1;
    buttons.prev.disabled = !loaded || page <= 1;
    buttons.next.disabled = !loaded || page >= totalPages;
    buttons.last.disabled = !loaded || page >= totalPages;
  }

  function row(customer) {
    const tr = document.createElement('tr');
    tr.dataset.id = customer.id;
    for (const column of COLUMNS) {
      const td = document.createElement('td');
      td.className = column.className;
      td.dataset.label = column.label;
      const raw = customer[column.key] ?? '';
      if (column.key === 'customerName') {
        // The name opens the record; an empty name still needs a target.
        const button = document.createElement('button');
        button.type = 'button';
        button.className = 'open-record';
        button.textContent = raw === '' ? '(no name)' : raw;
        button.title = raw;
        button.setAttribute('aria-label', `Open record ${raw === '' ? 'without a name' : raw}`);
        button.addEventListener('click', () => onOpen(customer.id));
        td.append(button);
      } else if (column.key === 'createdAt') {
        const time = document.createElement('time');
        time.dateTime = raw;
        formatTimeParts(raw).forEach((part, i) => {
          if (i > 0) time.append(' ');
          const span = document.createElement('span');
          span.className = 'nowrap';
          span.textContent = part;
          time.append(span);
        });
        td.append(time);
      } else {
        const span = document.createElement('span');
        span.className = 'cell-text';
        span.textContent = raw;
        if (raw !== '') span.title = raw;
        td.append(span);
      }
      tr.append(td);
    }
    return tr;
  }

  function render(reply) {
    const customers = Array.isArray(reply.customers) ? reply.customers : [];
    body.replaceChildren(...customers.map(row));
    state.page = reply.page;
    state.pageSize = reply.pageSize;
    state.total = reply.total;
    state.totalPages = reply.totalPages;
    state.loaded = true;
    if (state.total === 0 && narrows(state)) {
      summary.textContent = 'No matching records';
      showMessage('No records match the search and filters.');
    } else if (state.total === 0) {
      summary.textContent = 'No records';
      showMessage('No records yet. Create one with "New record" or import a file.');
    } else {
      const first = (state.page - 1) * state.pageSize + 1;
      const last = first + customers.length - 1;
      summary.textContent = customers.length > 0
        ? `${first.toLocaleString()}–${last.toLocaleString()} of ${plural(state.total, 'record', 'records')}, page ${state.page.toLocaleString()} of ${state.totalPages.toLocaleString()}`
        : `${plural(state.total, 'record', 'records')}, page ${state.page.toLocaleString()} of ${state.totalPages.toLocaleString()}`;
      hideMessage();
    }
    table.setAttribute('aria-busy', 'false');
    updatePager();
    updateSortHeaders();
    onFacets(reply.facets || {}, state);
  }

  // Loads the given page; a page past the end (after a deletion, say) moves
  // to the last one. Resolves to true when the table shows fresh data.
  // history: 'push' records the view as a new entry of the address,
  // 'replace' in place of the current one, 'none' leaves the address.
  async function load(page = state.page, pageSize = state.pageSize, { history = 'push' } = {}) {
    const mine = ++request;
    table.setAttribute('aria-busy', 'true');
    let reply;
    try {
      reply = await listCustomers(page, pageSize, {
        q: state.q, sort: state.sort, filters: state.filters, facets: FILTER_FIELDS,
      });
    } catch (err) {
      if (mine !== request) return false;
      clearStatus();
      state.loaded = false;
      body.replaceChildren();
      summary.textContent = '';
      table.setAttribute('aria-busy', 'false');
      showMessage(describeError('Could not load the records', err), { error: true });
      updatePager();
      return false;
    }
    if (mine !== request) return false;
    if (reply.totalPages > 0 && reply.page > reply.totalPages) {
      return load(reply.totalPages, pageSize, { history });
    }
    render(reply);
    if (history !== 'none') saveView(state, { replace: history === 'replace' });
    return true;
  }

  // Changes the search, filters or sort and shows the first page of the result.
  function find(changes, options) {
    Object.assign(state, changes);
    return load(1, state.pageSize, options);
  }

  // Shows the view read from the address (back, forward), recording nothing.
  function show(view) {
    Object.assign(state, view);
    return load(view.page, view.pageSize, { history: 'none' });
  }

  // Column headers sort on click: ascending first, then descending.
  const headers = [...table.tHead.rows[0].cells].map((th, i) => {
    const key = COLUMNS[i].key;
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'sort-button';
    button.textContent = th.textContent;
    th.replaceChildren(button);
    button.addEventListener('click', () => {
      const next = state.sort === key ? `-${key}` : key;
      find({ sort: next });
    });
    return { th, key, button };
  });

  function updateSortHeaders() {
    const descending = state.sort.startsWith('-');
    const key = descending ? state.sort.slice(1) : state.sort;
    for (const h of headers) {
      if (h.key === key) h.th.setAttribute('aria-sort', descending ? 'descending' : 'ascending');
      else h.th.removeAttribute('aria-sort');
      const label = COLUMNS.find((c) => c.key === h.key).label;
      h.button.title = h.key === key && !descending ? `Sort by ${label}, descending` : `Sort by ${label}`;
    }
  }

  function focusRow(id) {
    for (const tr of body.rows) {
      if (tr.dataset.id === id) {
        tr.querySelector('.open-record').focus();
        return true;
      }
    }
    return false;
  }

  // A pager button that turns disabled (first or last page reached) would
  // drop the keyboard focus to the page; it goes to the page number instead.
  function pagerButton(button, target) {
    button.addEventListener('click', async () => {
      await load(target());
      const active = document.activeElement;
      if (button.disabled && (active === button || active === document.body || active === null)) {
        pageNumber.focus();
      }
    });
  }
  pagerButton(buttons.first, () => 1);
  pagerButton(buttons.prev, () => Math.max(1, state.page - 1));
  pagerButton(buttons.next, () => state.page + 1);
  pagerButton(buttons.last, () => Math.max(1, state.totalPages));
  $('page-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const wanted = Number.parseInt(pageNumber.value, 10);
    if (!Number.isFinite(wanted) || wanted < 1) {
      pageNumber.value = String(state.page);
      return;
    }
    load(Math.min(wanted, Math.max(state.totalPages, 1)));
  });
  $('page-size').addEventListener('change', (e) => {
    const size = Number.parseInt(e.target.value, 10);
    // Keep the first record shown on screen.
    const firstIndex = (state.page - 1) * state.pageSize;
    load(Math.floor(firstIndex / size) + 1, size);
  });
  retry.addEventListener('click', async () => {
    if (await load()) $('records-heading').focus();
  });
  $('refresh').addEventListener('click', () => load(state.page, state.pageSize, { history: 'none' }));
  clear.addEventListener('click', () => onClear());

  updatePager();
  updateSortHeaders();
  return { state, load, focusRow, find, show };
}
