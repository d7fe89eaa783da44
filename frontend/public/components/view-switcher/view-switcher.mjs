// The header's view drop-down: shows the chosen view, hides the others, shows the editor status
// in the Editor view only, and raises view:changed.
import { loadCSS, raisePageEvent } from '../../shared/utils.mjs';

export function initViewSwitcher(select, root = document) {
  loadCSS(new URL('./view-switcher.css', import.meta.url).href);
  const show = () => {
    const view = select.value;
    for (const element of root.querySelectorAll('.view')) element.hidden = element.id !== `${view}-view`;
    const status = root.getElementById('editor-status');
    if (status) status.hidden = view !== 'editor';
    raisePageEvent('view:changed', { view });
  };
  select.addEventListener('change', show);
}
