// The task dialog: creates, edits, shows and deletes one program of the schedule, and previews
// its source. Opened by the calendars; writes its result back into the calendar that opened it.
import { loadCSS } from '../../shared/utils.mjs';
import { deleteEvent, updateEvent } from './calendar-events.mjs';
import {
  autoGenerateSourceName, extractFormData, populateForm, resetForm, setNewTaskDefaults, updateDuration,
} from './modal/form.mjs';
import { INPUT_KINDS, DEFAULT_INPUT_KIND } from './modal/input-kinds.mjs';
import {
  initPreview, setPreviewSource, stopIfActive, teardownPreview,
} from './modal/preview.mjs';
import { endDrag, setReadOnly, showModal, showTab, wireModal } from './modal/ui.mjs';
import { validateForm } from './modal/validation.mjs';

const WEEKDAYS = [['Mon', 1], ['Tue', 2], ['Wed', 3], ['Thu', 4], ['Fri', 5], ['Sat', 6], ['Sun', 0]];

function colourField(which, label, hint = '') {
  return `<div class="field colour-field">
      <label for="task-${which}-color">${label}</label>
      <span class="colour-input"><input type="color" id="task-${which}-color">
        <button type="button" class="colour-clear" id="task-${which}-clear" title="Clear colour">×</button></span>
      ${hint ? `<small class="hint">${hint}</small>` : ''}
    </div>`;
}

// Fixed texts only: every value from a program goes in through value or textContent.
const MARKUP = `
<div id="task-modal-panel" class="task-modal-panel" role="dialog" aria-modal="true" aria-labelledby="task-modal-title">
  <form id="task-form">
    <header id="task-modal-header" class="task-modal-header">
      <h2 id="task-modal-title">New Task</h2>
      <label class="switch" title="Enabled"><input type="checkbox" id="task-enabled" checked><span class="slider"></span><span class="switch-label">Enabled</span></label>
      <button type="button" id="task-modal-close" class="close-button" aria-label="Close">×</button>
    </header>
    <div class="field title-field">
      <label for="task-title">Title *</label>
      <input type="text" id="task-title" placeholder="Task name" autocomplete="off">
    </div>
    <nav class="tabs" role="tablist">
      <button type="button" class="tab active" data-tab="general">General</button>
      <button type="button" class="tab" data-tab="source">Source</button>
      <button type="button" class="tab" data-tab="timing">Timing</button>
      <button type="button" class="tab" data-tab="behavior">Behavior</button>
      <button type="button" class="tab" data-tab="preview">Preview</button>
    </nav>
    <div class="task-modal-body">
      <section class="tab-pane" data-pane="general">
        <div class="field"><label for="task-description">Description</label>
          <textarea id="task-description" rows="3" placeholder="Optional description"></textarea></div>
        <div class="field"><label for="task-tags">Tags (space-separated)</label>
          <input type="text" id="task-tags" placeholder="intro banner sponsor"></div>
        <div class="field"><label for="task-classnames">ClassNames (for styling)</label>
          <input type="text" id="task-classnames" placeholder="special-event highlight"></div>
        <div class="colour-row">
          ${colourField('text', 'Text')}
          ${colourField('bg', 'Background')}
          ${colourField('border', 'Border', 'For recurring events only')}
        </div>
      </section>
      <section class="tab-pane" data-pane="source" hidden>
        <div class="field"><label for="task-input-name">Input Name *</label>
          <input type="text" id="task-input-name" placeholder="e.g. morning_news" autocomplete="off"></div>
        <div class="field"><label for="task-input-kind">Input Kind *</label>
          <select id="task-input-kind">${INPUT_KINDS.map((k) => `<option value="${k}"${k === DEFAULT_INPUT_KIND ? ' selected' : ''}>${k}</option>`).join('')}</select></div>
        <div class="field"><label for="task-uri">URI * <small class="hint" id="task-uri-hint"></small></label>
          <input type="text" id="task-uri" autocomplete="off"></div>
        <div class="field"><label for="task-settings">Settings (JSON)</label>
          <textarea id="task-settings" rows="4" class="mono" placeholder="{}"></textarea></div>
        <div class="field"><label for="task-transform">Transform (JSON)</label>
          <textarea id="task-transform" rows="3" class="mono" placeholder="{}"></textarea></div>
      </section>
      <section class="tab-pane" data-pane="timing" hidden>
        <div class="field-row">
          <div class="field wide"><label for="task-start">Start *</label>
            <input type="datetime-local" id="task-start" step="1"></div>
          <div class="field wide"><label for="task-end">End *</label>
            <input type="datetime-local" id="task-end" step="1"></div>
          <div class="field narrow"><label for="task-duration">Duration</label>
            <input type="text" id="task-duration" readonly placeholder="00:00:00"></div>
        </div>
        <label class="switch"><input type="checkbox" id="task-recurring"><span class="slider"></span><span class="switch-label">Recurring</span></label>
        <div id="task-recurring-fields" hidden>
          <div class="field-row">
            <div class="field"><label for="task-from">From</label><input type="date" id="task-from"></div>
            <div class="field"><label for="task-until">Until</label><input type="date" id="task-until"></div>
          </div>
          <div class="field"><span class="label">Week Days</span>
            <div id="task-weekdays" class="weekdays">${WEEKDAYS.map(([name, value]) => `<label class="weekday"><input type="checkbox" value="${value}"><span>${name}</span></label>`).join('')}</div>
          </div>
        </div>
        <p class="note">For recurring events only the <strong>time</strong> part of Start/End is used.</p>
      </section>
      <section class="tab-pane" data-pane="behavior" hidden>
        <div class="field-row">
          <div class="field"><label for="task-preload">Preload seconds</label>
            <input type="number" id="task-preload" min="0" step="1" value="0"></div>
          <div class="field"><label for="task-on-end">On end action</label>
            <select id="task-on-end"><option value="hide">hide</option><option value="none">none</option><option value="stop">stop</option></select></div>
        </div>
      </section>
      <section class="tab-pane" data-pane="preview" hidden>
        <div class="preview-box">
          <video id="preview-video" muted playsinline controls hidden></video>
          <div id="preview-loading" class="preview-loading" hidden><span class="spinner"></span><span id="preview-loading-text">Generating preview...</span></div>
        </div>
        <div class="preview-controls">
          <button type="button" id="preview-play" class="preview-button">▶ Preview Source</button>
          <button type="button" id="preview-stop" class="preview-button stop" hidden>⏹ Stop Preview</button>
        </div>
        <dl class="preview-info">
          <dt>Source:</dt><dd id="preview-source">-</dd>
          <dt>Input Kind:</dt><dd id="preview-kind">-</dd>
        </dl>
      </section>
    </div>
    <footer class="task-modal-footer">
      <button type="button" id="task-delete" class="danger">Delete</button>
      <span class="spacer"></span>
      <button type="button" id="task-cancel">Cancel</button>
      <button type="submit" id="task-save" class="primary">Save Changes</button>
    </footer>
  </form>
</div>`;

const dialog = { calendar: null, event: null };

function closeTaskModal() {
  teardownPreview();
  showModal(false);
  endDrag();
  setReadOnly(false);
  dialog.calendar = null;
  dialog.event = null;
}

function saveTask() {
  const read = extractFormData();
  if (read.error) {
    alert(read.error);
    return;
  }
  const message = validateForm(read.form);
  if (message) {
    alert(message);
    return;
  }
  updateEvent(dialog.calendar, read.data, dialog.event || undefined);
  closeTaskModal();
}

function deleteTask() {
  if (!dialog.event) return;
  if (deleteEvent(dialog.event, dialog.calendar)) closeTaskModal();
}

// options: { event, start, end, readOnly }.
export function openTaskModal(calendar, options = {}) {
  const { event = null, start, end, readOnly = false } = options;
  dialog.calendar = calendar;
  dialog.event = event;
  resetForm();
  showTab('general');
  const heading = document.getElementById('task-modal-title');
  if (event) {
    heading.textContent = readOnly ? 'Event Information' : 'Edit Task';
    populateForm(event);
  } else {
    heading.textContent = 'New Task';
    setNewTaskDefaults(start, end);
  }
  initPreview();
  if (event) {
    const props = event.extendedProps || {};
    setPreviewSource({
      inputKind: props.inputKind || 'browser_source',
      uri: props.inputUri || '',
      inputSettings: props.inputSettings || {},
    });
  }
  setReadOnly(readOnly);
  showModal(true);
}

function createModal() {
  loadCSS(new URL('./modal.css', import.meta.url).href);
  let root = document.getElementById('task-modal');
  if (!root) {
    root = document.createElement('div');
    root.id = 'task-modal';
    document.body.appendChild(root);
  }
  root.className = 'task-modal';
  root.hidden = true;
  root.innerHTML = MARKUP;
  wireModal({
    onClose: closeTaskModal,
    onSubmit: saveTask,
    onDelete: deleteTask,
    // Leaving the Preview tab, or clicking it again, stops its preview.
    onTabClick: (name, wasActive) => {
      const current = document.querySelector('#task-modal .tab.active');
      if (current && current.dataset.tab === 'preview' && (name !== 'preview' || wasActive)) stopIfActive();
    },
    onTitleInput: autoGenerateSourceName,
    onTimesChanged: updateDuration,
  });
}

createModal();
