// The page's two announcement places: a polite status line for finished
// actions and an alert banner for failures. Text only, never markup.
const statusEl = () => document.getElementById('status');
const errorEl = () => document.getElementById('error');
const errorText = () => document.getElementById('error-text');

export function announce(message) {
  // Emptied first so that the same words twice are announced twice.
  statusEl().textContent = '';
  setTimeout(() => { statusEl().textContent = message; }, 30);
}

export function showError(message) {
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
