// The page's two announcement places: a polite status line for finished
// actions and an alert banner for failures. Text only, never markup.
const statusEl = () => document.getElementById('status');
const errorEl = () => document.getElementById('error');
const errorText = () => document.getElementById('error-text');

let pending = null;

export function announce(message) {
  // Emptied first so that the same words twice are announced twice.
  clearStatus();
  pending = setTimeout(() => { statusEl().textContent = message; }, 30);
}

// An older success line would sit beside a newer failure: it goes first.
export function clearStatus() {
  clearTimeout(pending);
  statusEl().textContent = '';
}

export function showError(message) {
  clearStatus();
  errorText().textContent = message;
  errorEl().hidden = false;
}

export function clearError() {
  errorText().textContent = '';
  errorEl().hidden = true;
}

export function setUpStatus() {
  document.getElementById('error-dismiss').addEventListener('click', () => {
    clearError();
    document.getElementById('records-heading').focus();
  });
}
