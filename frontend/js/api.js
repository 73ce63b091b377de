// The service's customer API. Addresses are taken relative to this module
// (served from <root>/static/js/), so the page keeps working behind a prefix.
const BASE = new URL('../../api/customers', import.meta.url).href;

// A failed call: `status` is 0 when no reply came at all.
export class ApiError extends Error {
  constructor(status, reason, detail) {
    super(detail || reason || 'no reply');
    this.name = 'ApiError';
    this.status = status;
    this.reason = reason;
    this.detail = detail;
  }
}

// Reason phrases for the replies this page meets, when the reply carries none.
const REASONS = {
  400: 'Bad Request', 403: 'Forbidden', 404: 'Not Found', 405: 'Method Not Allowed',
  413: 'Payload Too Large', 500: 'Internal Server Error', 502: 'Bad Gateway',
  503: 'Service Unavailable', 504: 'Gateway Timeout',
};

function errorFor(status, statusText, body) {
  // Error replies are plain text ending in one line feed.
  const detail = (body || '').replace(/\r?\n$/, '');
  return new ApiError(status, statusText || REASONS[status] || '', detail);
}

const unreachable = () => new ApiError(0, '', '');

// Words for the user: what failed and why, the reply's own message included.
export function describeError(action, err) {
  if (err instanceof ApiError) {
    if (err.status === 0) {
      return `${action}: the service cannot be reached. Check that it is running, then try again.`;
    }
    const reply = `${err.status}${err.reason ? ' ' + err.reason : ''}`;
    return err.detail
      ? `${action}: the service answered ${reply}: ${err.detail}`
      : `${action}: the service answered ${reply}.`;
  }
  return `${action}: ${err && err.message ? err.message : String(err)}`;
}

async function call(method, url, body) {
  const init = { method, headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(url, init);
  } catch {
    throw unreachable();
  }
  let text;
  try {
    text = await response.text();
  } catch {
    throw unreachable();
  }
  if (!response.ok) throw errorFor(response.status, response.statusText, text);
  return text;
}

function parseJSON(text) {
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(200, 'OK', 'the reply is not valid JSON');
  }
}

const recordURL = (id) => `${BASE}/${encodeURIComponent(id)}`;

// find: { q, sort, filters: { field: [values] }, facets: [fields] }, all optional.
export async function listCustomers(page, pageSize, find = {}) {
  const query = new URLSearchParams({ page: String(page), pageSize: String(pageSize) });
  if (find.q && find.q.trim() !== '') query.set('q', find.q);
  if (find.sort) query.set('sort', find.sort);
  for (const [field, values] of Object.entries(find.filters || {})) {
    for (const value of values) query.append(field, value);
  }
  if (find.facets && find.facets.length > 0) query.set('facets', find.facets.join(','));
  return parseJSON(await call('GET', `${BASE}?${query}`));
}

export async function getCustomer(id) {
  return parseJSON(await call('GET', recordURL(id)));
}

// Answers the stored record, identifier included.
export async function createCustomer(fields) {
  return parseJSON(await call('POST', BASE, fields));
}

// Only the fields given change.
export async function updateCustomer(id, changes) {
  await call('PUT', recordURL(id), changes);
}

export async function deleteCustomer(id) {
  await call('DELETE', recordURL(id));
}

// Where the records of the current view download from; format is "csv" or
// "xlsx", query the view's search, filters and sort (URLSearchParams).
export function exportURL(format, query) {
  const text = query ? String(query) : '';
  return `${BASE}.${format}${text ? `?${text}` : ''}`;
}

// Sends one file as the form field "file"; onProgress gets the fraction sent
// (or null when the size is unknown). XMLHttpRequest, because fetch reports
// no upload progress. With preview set the service only tells what it would
// store: the counts, the header row and the first rows.
export function importFile(file, onProgress, { preview = false } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', `${BASE}/import${preview ? '?preview=1' : ''}`);
    xhr.upload.addEventListener('progress', (e) => {
      onProgress(e.lengthComputable && e.total > 0 ? e.loaded / e.total : null);
    });
    xhr.upload.addEventListener('load', () => onProgress(1));
    xhr.addEventListener('load', () => {
      if (xhr.status >= 200 && xhr.status < 300) {
        try {
          resolve(JSON.parse(xhr.responseText));
        } catch {
          reject(new ApiError(xhr.status, xhr.statusText, 'the reply is not valid JSON'));
        }
      } else {
        reject(errorFor(xhr.status, xhr.statusText, xhr.responseText));
      }
    });
    xhr.addEventListener('error', () => reject(unreachable()));
    const form = new FormData();
    form.append('file', file, file.name);
    xhr.send(form);
  });
}
