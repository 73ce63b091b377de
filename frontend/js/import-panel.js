// File picker and drop zone for bulk import, with upload progress.
import { importFile, describeError } from './api.js';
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
  let running = false;

  function showResult(text, { error = false } = {}) {
    result.textContent = text;
    result.hidden = false;
    result.classList.toggle('is-error', error);
    if (error) result.setAttribute('role', 'alert');
    else result.removeAttribute('role');
  }

  async function upload(file) {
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
          ? `Uploaded ${file.name}; the service is importing it`
          : `Uploading ${file.name}: ${percent}%`;
      });
      progress.value = 100;
      progressLabel.textContent = `Uploaded ${file.name}`;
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
