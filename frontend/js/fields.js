// The nine text fields of a record, in the order the service keeps them
// (also the column order of an imported file).
export const FIELDS = [
  { key: 'customerName', label: 'Customer name' },
  { key: 'intendedProduct', label: 'Intended product' },
  { key: 'version', label: 'Version' },
  { key: 'description', label: 'Description', multiline: true },
  { key: 'solution', label: 'Solution', multiline: true },
  { key: 'type', label: 'Type' },
  { key: 'module', label: 'Module' },
  { key: 'statusProgress', label: 'Status or progress' },
  { key: 'reporter', label: 'Reporter' },
];

// Creation takes only these two; the others follow with an update.
export const CREATE_KEYS = ['customerName', 'intendedProduct'];
