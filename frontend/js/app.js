// Wires the page together once the document is parsed (modules run deferred).
import { createRecordsTable } from './records-table.js';
import { createRecordDialog } from './record-dialog.js';
import { createImportPanel } from './import-panel.js';
import { createExportMenu } from './export-menu.js';
import { setUpStatus } from './status.js';

setUpStatus();
let dialog;
const table = createRecordsTable({ onOpen: (id) => dialog.openRecord(id) });
dialog = createRecordDialog({ table });
createImportPanel({ table });
// The table tells the view it shows, once it has search, filters and sort.
createExportMenu({ currentQuery: () => (table.viewQuery ? table.viewQuery() : new URLSearchParams()) });
document.getElementById('new-record').addEventListener('click', () => dialog.openNew());
table.load(1);
