// The search box and the filter lists above the records table. The search
// follows typing after a short pause; the filter lists are built from the
// value counts of each list reply.
import { FILTER_FIELDS } from './view-state.js';

const LABELS = { type: 'Type', module: 'Module', statusProgress: 'Status', reporter: 'Reporter' };
// Values listed per filter before the rest is cut off (chosen ones always show).
const SHOWN_VALUES = 8;
const PAUSE_MS = 300;

const $ = (id) => document.getElementById(id);

export function createFindBar({ onSearch, onFilter, onClear }) {
  const search = $('search');
  const lists = $('facet-lists');
  const clearButton = $('clear-find');
  let timer = 0;

  $('search-form').addEventListener('submit', (e) => {
    e.preventDefault();
    clearTimeout(timer);
    onSearch(search.value, { history: 'push' });
  });
  // Typing changes only the results: the box keeps its text, cursor and
  // focus, and the address is updated in place while the words come.
  let typing = false;
  search.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => {
      onSearch(search.value, { history: typing ? 'replace' : 'push' });
      typing = true;
    }, PAUSE_MS);
  });
  search.addEventListener('blur', () => { typing = false; });
  clearButton.addEventListener('click', () => onClear());

  function checkbox(field, value, count, checked) {
    const label = document.createElement('label');
    label.className = 'facet-value';
    const input = document.createElement('input');
    input.type = 'checkbox';
    input.checked = checked;
    input.dataset.field = field;
    input.value = value;
    input.addEventListener('change', () => onFilter(field, value, input.checked));
    const text = document.createElement('span');
    text.className = 'facet-text';
    text.textContent = value === '' ? '(empty)' : value;
    const number = document.createElement('span');
    number.className = 'facet-count';
    number.textContent = count.toLocaleString();
    label.append(input, text, ' ', number);
    return label;
  }

  // Shows the counts of one reply; view holds the search and filters it was for.
  function showFacets(facets, view) {
    if (document.activeElement !== search && search.value !== view.q) search.value = view.q;
    const focused = document.activeElement;
    const refocus = focused && focused.dataset && focused.dataset.field
      ? { field: focused.dataset.field, value: focused.value } : null;
    const groups = FILTER_FIELDS.map((field) => {
      const chosen = view.filters[field] || [];
      const counts = Array.isArray(facets[field]) ? facets[field] : [];
      const shown = counts.slice(0, SHOWN_VALUES);
      for (const value of chosen) {
        if (!shown.some((c) => c.value === value)) {
          shown.push(counts.find((c) => c.value === value) || { value, count: 0 });
        }
      }
      const group = document.createElement('fieldset');
      group.className = 'facet';
      group.dataset.field = field;
      const legend = document.createElement('legend');
      legend.textContent = LABELS[field];
      group.append(legend);
      if (shown.length === 0) {
        const none = document.createElement('p');
        none.className = 'facet-none';
        none.textContent = 'No values';
        group.append(none);
      }
      for (const c of shown) group.append(checkbox(field, c.value, c.count, chosen.includes(c.value)));
      return group;
    });
    lists.replaceChildren(...groups);
    if (refocus) {
      const again = [...lists.querySelectorAll('input')]
        .find((i) => i.dataset.field === refocus.field && i.value === refocus.value);
      again?.focus();
    }
    clearButton.hidden = !(view.q.trim() !== '' || Object.values(view.filters).some((v) => v.length > 0));
  }

  function setSearch(text) {
    clearTimeout(timer);
    search.value = text;
  }

  return { showFacets, setSearch };
}
