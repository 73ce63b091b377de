// Creation times arrive as RFC 3339 text with up to nine fraction digits;
// Date only reads milliseconds, so the extra digits are cut first.
export function parseTime(text) {
  if (typeof text !== 'string') return null;
  const trimmed = text.replace(/(\.\d{3})\d+/, '$1');
  const date = new Date(trimmed);
  return Number.isNaN(date.getTime()) ? null : date;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium' });
const clockFormat = new Intl.DateTimeFormat(undefined, { timeStyle: 'short' });
const longFormat = new Intl.DateTimeFormat(undefined, { dateStyle: 'full', timeStyle: 'long' });

// In the user's own zone and locale; text that is no time is shown as it came.
export function formatTime(text) {
  const date = parseTime(text);
  return date ? longFormat.format(date) : text ?? '';
}

// The date and the clock time apart, so that a narrow column breaks the
// line between them and never inside either.
export function formatTimeParts(text) {
  const date = parseTime(text);
  return date ? [dateFormat.format(date), clockFormat.format(date)] : [text ?? ''];
}

export function plural(count, one, many) {
  return `${count.toLocaleString()} ${count === 1 ? one : many}`;
}
