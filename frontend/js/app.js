// Wires the page together once the document is parsed (modules run deferred).
import { createRecordsTable } from './records-table.js';
import { createRecordDialog } from './record-dialog.js';
import { createImportPanel } from './import-panel.js';
import { createExportMenu } from './export-menu.js';
import { createFindBar } from './find-bar.js';
import { readView, viewQuery } from './view-state.js';
import { setUpStatus } from './status.js';

setUpStatus();
let dialog;
let bar;
const start = readView();
function clearFind() {
  bar.setSearch('');
  table.find({ q: '', filters: {} });
  document.getElementById('search').focus();
}
const table = createRecordsTable({
  onOpen: (id) => dialog.openRecord(id),
  view: start,
  onFacets: (facets, view) => bar.showFacets(facets, view),
  onClear: clearFind,
});
bar = createFindBar({
  onSearch: (q, options) => table.find({ q }, options),
  onFilter: (field, value, on) => {
    const chosen = (table.state.filters[field] || []).filter((v) => v !== value);
    if (on) chosen.push(value);
    const filters = { ...table.state.filters, [field]: chosen };
    if (chosen.length === 0) delete filters[field];
    table.find({ filters });
  },
  onClear: clearFind,
});
bar.setSearch(start.q);
dialog = createRecordDialog({ table });
createImportPanel({ table });
// Exports follow the view the table shows: its search, filters and sort
// (every record, not one page).
createExportMenu({
  currentQuery: () => new URLSearchParams(viewQuery({ ...table.state, page: 1, pageSize: 10 })),
});
document.getElementById('new-record').addEventListener('click', () => dialog.openNew());
window.addEventListener('popstate', () => {
  const view = readView();
  bar.setSearch(view.q);
  table.show(view);
});
table.load(start.page, start.pageSize, { history: 'replace' });
