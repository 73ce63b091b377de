// Creation times arrive as RFC 3339 text with up to nine fraction digits;
// Date only reads milliseconds, so the extra digits are cut first.
export function parseTime(text) {
  if (typeof text !== 'string') return null;
  const trimmed = text.replace(/(\.\d{3})\d+/, '$1');
  const date = new Date(trimmed);
  return Number.isNaN(date.getTime()) ? null : date;
}

const shortFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const longFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'long' });

// In the user's own zone and locale; text that is no time is shown as it came.
export function formatTime(text, { long = false } = {}) {
  const date = parseTime(text);
  if (!date) return text ?? '';
  return (long ? longFormat : shortFormat).format(date);
}

export function plural(count, one, many) {
  return `${count.toLocaleString()} ${count === 1 ? one : many}`;
}
