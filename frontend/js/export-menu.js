// The "Export" control: the records of the current view as a workbook or as
// CSV. The links are brought up to date when the menu opens and when one is
// followed, so the download always matches what the table shows.
import { exportURL } from './api.js';

export function createExportMenu({ currentQuery = () => new URLSearchParams() } = {}) {
  const menu = document.getElementById('export-menu');
  const links = { xlsx: document.getElementById('export-xlsx'), csv: document.getElementById('export-csv') };

  function refresh() {
    const query = currentQuery();
    for (const [format, link] of Object.entries(links)) link.href = exportURL(format, query);
  }

  menu.addEventListener('toggle', () => {
    if (menu.open) refresh();
  });
  for (const link of Object.values(links)) {
    link.addEventListener('click', () => {
      refresh();
      // The download starts; the menu has done its job.
      setTimeout(() => { menu.open = false; }, 0);
    });
  }
  document.addEventListener('click', (e) => {
    if (menu.open && !menu.contains(e.target)) menu.open = false;
  });
  menu.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && menu.open) {
      menu.open = false;
      menu.querySelector('summary').focus();
    }
  });
  refresh();
  return { refresh };
}
