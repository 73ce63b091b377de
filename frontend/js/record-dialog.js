// One dialog for a stored record (view, change, delete) and for a new one.
import { FIELDS, CREATE_KEYS } from './fields.js';
import {
  getCustomer, createCustomer, updateCustomer, deleteCustomer, describeError,
} from './api.js';
import { formatTime, plural } from './format.js';
import { announce, showError, clearError, clearStatus } from './status.js';

const $ = (id) => document.getElementById(id);

function growToFit(textarea) {
  textarea.style.height = 'auto';
  textarea.style.height = `${textarea.scrollHeight + 2}px`;
}

function buildFields(container) {
  const inputs = {};
  for (const field of FIELDS) {
    const wrap = document.createElement('div');
    wrap.className = field.multiline ? 'field field-wide' : 'field';
    const label = document.createElement('label');
    label.htmlFor = `field-${field.key}`;
    label.textContent = field.label;
    const input = document.createElement(field.multiline ? 'textarea' : 'input');
    input.id = `field-${field.key}`;
    input.name = field.key;
    if (field.multiline) {
      input.rows = 3;
      input.addEventListener('input', () => growToFit(input));
    } else {
      input.type = 'text';
    }
    input.autocomplete = 'off';
    wrap.append(label, input);
    container.append(wrap);
    inputs[field.key] = input;
  }
  return inputs;
}

const displayName = (record) => (record.customerName ? `"${record.customerName}"` : 'without a name');

export function createRecordDialog({ table }) {
  const dialog = $('record-dialog');
  const form = $('record-form');
  const title = $('record-dialog-title');
  const meta = $('record-meta');
  const created = $('record-created');
  const idText = $('record-id');
  const errorBox = $('record-error');
  const saveButton = $('record-save');
  const deleteButton = $('record-delete');
  const confirmDialog = $('confirm-dialog');
  const inputs = buildFields($('record-fields'));

  // mode: 'edit' for a stored record (original holds what is stored), 'create' for a new one.
  let mode = 'edit';
  let original = null;
  let busy = false;

  function setError(message) {
    if (message) clearStatus();
    errorBox.textContent = message;
    errorBox.hidden = !message;
  }

  function setBusy(value) {
    busy = value;
    saveButton.disabled = value;
    deleteButton.disabled = value;
    form.setAttribute('aria-busy', String(value));
  }

  function fill(record) {
    for (const field of FIELDS) inputs[field.key].value = record[field.key] ?? '';
  }

  function showStored(record) {
    mode = 'edit';
    original = record;
    title.textContent = record.customerName ? `Record: ${record.customerName}` : 'Record without a name';
    meta.hidden = false;
    created.replaceChildren();
    const time = document.createElement('time');
    time.dateTime = record.createdAt ?? '';
    time.textContent = formatTime(record.createdAt);
    created.append(time);
    idText.textContent = record.id;
    deleteButton.hidden = false;
    saveButton.textContent = 'Save changes';
  }

  function show() {
    if (!dialog.open) dialog.showModal();
    for (const field of FIELDS) if (field.multiline) growToFit(inputs[field.key]);
    inputs.customerName.focus();
  }

  function close() {
    if (dialog.open) dialog.close();
  }

  async function openRecord(id) {
    clearError();
    let record;
    try {
      record = await getCustomer(id);
    } catch (err) {
      showError(describeError('Could not open the record', err));
      // Deleted by someone else meanwhile: the table should stop showing it.
      if (err.status === 404) {
        await table.load();
        if (document.activeElement === document.body) $('records-heading').focus();
      }
      return;
    }
    setError('');
    fill(record);
    showStored(record);
    show();
  }

  function openNew() {
    clearError();
    mode = 'create';
    original = null;
    setError('');
    fill({});
    title.textContent = 'New record';
    meta.hidden = true;
    deleteButton.hidden = true;
    saveButton.textContent = 'Create record';
    show();
  }

  function values() {
    const out = {};
    for (const field of FIELDS) out[field.key] = inputs[field.key].value;
    return out;
  }

  async function afterChange(id, words) {
    close();
    announce(words);
    await table.load();
    if (!id || !table.focusRow(id)) $('records-heading').focus();
  }

  async function saveChanges() {
    const now = values();
    const changes = {};
    for (const field of FIELDS) {
      if (now[field.key] !== (original[field.key] ?? '')) changes[field.key] = now[field.key];
    }
    const count = Object.keys(changes).length;
    if (count === 0) {
      setError('Nothing to save: no field has changed.');
      return;
    }
    try {
      await updateCustomer(original.id, changes);
    } catch (err) {
      setError(describeError('Could not save the changes', err));
      return;
    }
    await afterChange(original.id, `Saved ${plural(count, 'changed field', 'changed fields')} of the record ${displayName(now)}.`);
  }

  async function create() {
    const now = values();
    const first = {};
    for (const key of CREATE_KEYS) first[key] = now[key];
    let record;
    try {
      record = await createCustomer(first);
    } catch (err) {
      setError(describeError('Could not create the record', err));
      return;
    }
    const rest = {};
    for (const field of FIELDS) {
      if (!CREATE_KEYS.includes(field.key) && now[field.key] !== '') rest[field.key] = now[field.key];
    }
    if (Object.keys(rest).length > 0) {
      if (!record || typeof record.id !== 'string' || record.id === '') {
        setError('The record was created with its name and product, but the service did not say which record it is, so its other fields were not saved.');
        mode = 'done';
        table.load();
        return;
      }
      try {
        await updateCustomer(record.id, rest);
      } catch (err) {
        // The record exists now: what is left is an ordinary change of it.
        const stored = { ...record };
        for (const field of FIELDS) if (!CREATE_KEYS.includes(field.key)) stored[field.key] = '';
        showStored(stored);
        setError(`The record was created, but its other fields were not saved. ${describeError('Saving them failed', err)} Press "Save changes" to try again.`);
        table.load();
        return;
      }
    }
    // New records go last: show the last page, where it now stands.
    close();
    announce(`Created the record ${displayName(now)}.`);
    const { pageSize, total } = table.state;
    await table.load(Math.max(1, Math.ceil((total + 1) / pageSize)));
    if (!table.focusRow(record.id)) $('records-heading').focus();
  }

  function confirmDelete() {
    $('confirm-text').textContent = `The record ${displayName(original)} will be removed for good.`;
    confirmDialog.returnValue = '';
    confirmDialog.showModal();
    $('confirm-cancel').focus();
  }

  async function remove() {
    setBusy(true);
    try {
      await deleteCustomer(original.id);
    } catch (err) {
      setError(describeError('Could not delete the record', err));
      deleteButton.focus();
      return;
    } finally {
      setBusy(false);
    }
    await afterChange(null, `Deleted the record ${displayName(original)}.`);
  }

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    if (busy) return;
    setError('');
    setBusy(true);
    try {
      if (mode === 'create') await create();
      else if (mode === 'edit') await saveChanges();
      else close();
    } finally {
      setBusy(false);
    }
  });
  deleteButton.addEventListener('click', () => {
    setError('');
    confirmDelete();
  });
  confirmDialog.addEventListener('close', () => {
    if (confirmDialog.returnValue === 'delete') remove();
    else deleteButton.focus();
  });
  $('record-close').addEventListener('click', close);
  $('record-cancel').addEventListener('click', close);
  dialog.addEventListener('close', () => {
    setError('');
    if (mode === 'done') table.load();
  });

  return { openRecord, openNew };
}
