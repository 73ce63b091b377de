// File picker and drop zone for bulk import, with upload progress. An import
// has two steps: the file is first sent for a preview (what it would store,
// nothing stored), and only "Import" sends it to be stored.
import { importFile, describeError } from './api.js';
import { FIELDS } from './fields.js';
import { plural } from './format.js';
import { announce, clearError, clearStatus } from './status.js';

const $ = (id) => document.getElementById(id);

export function createImportPanel({ table }) {
  const input = $('import-file');
  const zone = $('drop-zone');
  const progressRow = $('import-progress-row');
  const progress = $('import-progress');
  const progressLabel = $('import-progress-label');
  const result = $('import-result');
  const preview = {
    box: $('import-preview'),
    counts: $('import-preview-counts'),
    warning: $('import-preview-warning'),
    mapping: $('import-mapping-body'),
    rowsHead: $('import-preview-rows-head'),
    rowsBody: $('import-preview-rows-body'),
    rowsCaption: $('import-preview-rows-caption'),
    confirm: $('import-confirm'),
    cancel: $('import-cancel'),
  };
  let running = false;
  let pending = null; // the file shown in the preview, waiting for "Import"

  function showResult(text, { error = false } = {}) {
    result.textContent = text;
    result.hidden = false;
    result.classList.toggle('is-error', error);
    if (error) result.setAttribute('role', 'alert');
    else result.removeAttribute('role');
  }

  // Header cells are compared without letter case, blanks or punctuation.
  const simplified = (text) => String(text).toLowerCase().replace(/[^\p{L}\p{N}]+/gu, '');
  // Other names a column may carry: the table's short headings.
  const ALIASES = { customerName: ['customer', 'name'], intendedProduct: ['product'], statusProgress: ['status', 'progress'] };

  // Whether a header cell names the field of its column.
  function namesField(cell, field) {
    const name = simplified(cell);
    const known = [field.key, field.label, ...(ALIASES[field.key] || [])].map(simplified);
    return known.includes(name);
  }

  function hidePreview() {
    pending = null;
    preview.box.hidden = true;
    preview.mapping.replaceChildren();
    preview.rowsHead.replaceChildren();
    preview.rowsBody.replaceChildren();
  }

  function cell(tag, text, scope) {
    const el = document.createElement(tag);
    el.textContent = text;
    if (scope) el.scope = scope;
    return el;
  }

  function showPreview(file, reply) {
    const header = Array.isArray(reply.header) ? reply.header.map(String) : [];
    const rows = Array.isArray(reply.rows) ? reply.rows : [];
    const imported = Number(reply.importedCount) || 0;
    const duplicates = Number(reply.duplicateCount) || 0;
    preview.counts.textContent = `${file.name}: ${imported} new, ${plural(duplicates, 'duplicate', 'duplicates')}. ` +
      'Nothing is stored until you choose Import.';

    const mismatched = [];
    preview.mapping.replaceChildren(...FIELDS.map((field, i) => {
      const name = i < header.length ? header[i] : '';
      const tr = document.createElement('tr');
      const fileCell = cell('td', name === '' ? '(empty)' : name.slice(0, 200));
      if (name === '') fileCell.classList.add('is-empty');
      const ok = name !== '' && namesField(name, field);
      const shown = name.length > 40 ? `${name.slice(0, 40)}…` : name;
      if (!ok && name !== '') mismatched.push(`“${shown}” fills ${field.label}`);
      tr.classList.toggle('is-mismatch', !ok && name !== '');
      tr.append(fileCell, cell('td', field.label));
      return tr;
    }));
    const looksRight = header.some((name) => name !== '') && mismatched.length === 0;
    preview.warning.hidden = looksRight;
    preview.warning.textContent = looksRight ? '' : header.every((name) => name === '')
      ? 'The first row of the file has no column names; it is skipped as a header. Check the rows below before importing.'
      : `The first row does not look like the expected columns (${mismatched.join('; ')}). ` +
        'The columns are taken by position: check the rows below before importing.';

    preview.rowsHead.replaceChildren(...FIELDS.map((field) => cell('th', field.label, 'col')));
    preview.rowsBody.replaceChildren(...rows.map((row) => {
      const tr = document.createElement('tr');
      tr.append(...FIELDS.map((field) => {
        const td = cell('td', row && row[field.key] != null ? String(row[field.key]) : '');
        td.title = td.textContent;
        return td;
      }));
      return tr;
    }));
    const total = imported + duplicates;
    preview.rowsCaption.textContent = rows.length === 0
      ? 'The file has no rows to import.'
      : `First ${plural(rows.length, 'row', 'rows')} of ${total} as they would be stored`;
    preview.box.hidden = false;
    pending = file;
    announce(preview.counts.textContent);
  }

  async function upload(file, { store = false } = {}) {
    if (running) {
      showResult('An upload is still running; wait for it to finish.', { error: true });
      return;
    }
    running = true;
    clearError();
    clearStatus();
    // The picker stays enabled (disabling it would drop the keyboard focus);
    // `running` turns a second upload away instead.
    zone.classList.add('is-busy');
    zone.setAttribute('aria-busy', 'true');
    result.hidden = true;
    hidePreview();
    progressRow.hidden = false;
    progress.value = 0;
    progressLabel.textContent = `Uploading ${file.name}`;
    progress.setAttribute('aria-valuetext', '0 percent');
    try {
      const reply = await importFile(file, (fraction) => {
        if (fraction === null) {
          progress.removeAttribute('value'); // indeterminate
          return;
        }
        const percent = Math.round(fraction * 100);
        progress.value = percent;
        progress.setAttribute('aria-valuetext', `${percent} percent`);
        progressLabel.textContent = percent >= 100
          ? `Uploaded ${file.name}; the service is ${store ? 'importing' : 'reading'} it`
          : `Uploading ${file.name}: ${percent}%`;
      }, { preview: !store });
      progress.value = 100;
      progressLabel.textContent = `Uploaded ${file.name}`;
      if (!store) {
        showPreview(file, reply);
        return;
      }
      const imported = Number(reply.importedCount) || 0;
      const duplicates = Number(reply.duplicateCount) || 0;
      const text = `${file.name}: ${plural(imported, 'record', 'records')} imported, ` +
        `${plural(duplicates, 'duplicate', 'duplicates')} skipped.` +
        (reply.message ? ` ${reply.message}.`.replace(/\.\.$/, '.') : '');
      showResult(text);
      announce(text);
      await table.load();
    } catch (err) {
      progressRow.hidden = true;
      showResult(describeError(`Could not import ${file.name}`, err), { error: true });
    } finally {
      running = false;
      input.value = '';
      zone.classList.remove('is-busy');
      zone.removeAttribute('aria-busy');
    }
  }

  preview.confirm.addEventListener('click', () => {
    if (pending) upload(pending, { store: true });
  });
  preview.cancel.addEventListener('click', () => {
    const name = pending ? pending.name : 'the file';
    hidePreview();
    progressRow.hidden = true;
    showResult(`${name}: nothing was imported.`);
    announce(`${name}: nothing was imported.`);
    input.focus();
  });

  input.addEventListener('change', () => {
    const file = input.files && input.files[0];
    if (file) upload(file);
  });

  // Dropping anywhere on the zone; the browser's own handling (opening the
  // file) is turned off for the whole page so a near miss does no harm.
  for (const type of ['dragover', 'drop']) {
    window.addEventListener(type, (e) => {
      if (e.dataTransfer && Array.from(e.dataTransfer.types || []).includes('Files')) e.preventDefault();
    });
  }
  zone.addEventListener('dragenter', (e) => {
    e.preventDefault();
    zone.classList.add('is-over');
  });
  zone.addEventListener('dragover', (e) => {
    e.preventDefault();
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
    zone.classList.add('is-over');
  });
  zone.addEventListener('dragleave', (e) => {
    if (!zone.contains(e.relatedTarget)) zone.classList.remove('is-over');
  });
  zone.addEventListener('drop', (e) => {
    e.preventDefault();
    zone.classList.remove('is-over');
    const files = e.dataTransfer ? e.dataTransfer.files : null;
    if (!files || files.length === 0) return;
    if (files.length > 1) {
      showResult('Drop one file at a time.', { error: true });
      return;
    }
    upload(files[0]);
  });
}
