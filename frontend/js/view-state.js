// The view of the records (search, filters, sort, page, page size) kept in
// the page's address, so that reload, back and forward and a copied link
// all give the same view.
export const FILTER_FIELDS = ['type', 'module', 'statusProgress', 'reporter'];

const positive = (text, fallback) => {
  const n = Number.parseInt(text ?? '', 10);
  return Number.isFinite(n) && n >= 1 && String(n) === text ? n : fallback;
};

export function emptyView() {
  return { q: '', sort: '', filters: {}, page: 1, pageSize: 10 };
}

export function readView(search = window.location.search) {
  const params = new URLSearchParams(search);
  const view = emptyView();
  view.q = params.get('q') ?? '';
  view.sort = params.get('sort') ?? '';
  for (const field of FILTER_FIELDS) {
    const values = params.getAll(field);
    if (values.length > 0) view.filters[field] = values;
  }
  view.page = positive(params.get('page'), 1);
  view.pageSize = positive(params.get('pageSize'), 10);
  return view;
}

// The address's query for a view; defaults are left out.
export function viewQuery(view) {
  const params = new URLSearchParams();
  if (view.q.trim() !== '') params.set('q', view.q);
  if (view.sort) params.set('sort', view.sort);
  for (const field of FILTER_FIELDS) {
    for (const value of view.filters[field] || []) params.append(field, value);
  }
  if (view.page !== 1) params.set('page', String(view.page));
  if (view.pageSize !== 10) params.set('pageSize', String(view.pageSize));
  const text = params.toString();
  return text === '' ? '' : `?${text}`;
}

// Whether the view narrows the records (as opposed to only ordering them).
export function narrows(view) {
  return view.q.trim() !== '' || Object.values(view.filters).some((values) => values.length > 0);
}

// Records the view in the address: a new history entry, or in place of the
// current one (while a search is being typed).
export function saveView(view, { replace = false } = {}) {
  const url = `${window.location.pathname}${viewQuery(view)}${window.location.hash}`;
  if (url === `${window.location.pathname}${window.location.search}${window.location.hash}`) return;
  if (replace) window.history.replaceState(null, '', url);
  else window.history.pushState(null, '', url);
}
