// Start-up of the console once the document has loaded: lights and log, the view switch, the
// Monitor and Editor views, then the WebSocket.
import { initEditorView } from './components/editor-view/editor-view.mjs';
import { initMonitorView } from './components/monitor-view/monitor-view.mjs';
import { initViewSwitcher } from './components/view-switcher/view-switcher.mjs';
import { connect } from './services/websocket.mjs';
import { initUIUpdater } from './shared/ui-updater.mjs';

const REQUIRED = ['#monitor-view', '#editor-view', '#view-select'];

function start() {
  for (const selector of REQUIRED) {
    if (!document.querySelector(selector)) {
      console.error(`Required element not found: ${selector}`);
      return;
    }
  }
  initUIUpdater();
  initViewSwitcher(document.querySelector('#view-select'));
  initMonitorView(document.querySelector('#monitor-view'));
  initEditorView(document.querySelector('#editor-view'));
  connect();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
