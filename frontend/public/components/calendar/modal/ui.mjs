// The task dialog's own behaviour: tabs, dragging, colour clearing, field reactions, read-only
// mode and showing or hiding the dialog.
import { $ } from '../../../shared/utils.mjs';
import { uriHint } from './input-kinds.mjs';

export function setColourCleared(which, cleared) {
  $(`task-${which}-color`).closest('.colour-field').classList.toggle('cleared', cleared);
}

export function isColourCleared(which) {
  return $(`task-${which}-color`).closest('.colour-field').classList.contains('cleared');
}

export function updateUriHint() {
  const hint = uriHint($('task-input-kind').value);
  $('task-uri-hint').textContent = hint;
  $('task-uri').placeholder = hint;
}

export function showRecurringFields(shown) {
  $('task-recurring-fields').hidden = !shown;
}

export function activeTab() {
  const tab = document.querySelector('#task-modal .tab.active');
  return tab ? tab.dataset.tab : null;
}

export function showTab(name) {
  for (const tab of document.querySelectorAll('#task-modal .tab')) {
    tab.classList.toggle('active', tab.dataset.tab === name);
    tab.setAttribute('aria-selected', String(tab.dataset.tab === name));
  }
  for (const pane of document.querySelectorAll('#task-modal .tab-pane')) {
    pane.hidden = pane.dataset.pane !== name;
  }
}

export function setReadOnly(readOnly) {
  const modal = $('task-modal');
  modal.classList.toggle('read-only', readOnly);
  for (const field of modal.querySelectorAll('#task-form input, #task-form select, #task-form textarea')) {
    field.disabled = readOnly;
  }
  $('task-save').hidden = readOnly;
  $('task-delete').hidden = readOnly;
  $('task-cancel').textContent = readOnly ? 'Close' : 'Cancel';
}

export function showModal(shown) {
  $('task-modal').hidden = !shown;
}

// Dragging by the header; the panel stays inside the window and keeps its place for the next
// opening.
let drag = null;

export function endDrag() {
  drag = null;
  document.body.classList.remove('task-modal-dragging');
}

function startDrag(e) {
  if (e.button !== 0) return;
  if (e.target.closest('button, input, select, textarea, label.switch')) return;
  const panel = $('task-modal-panel');
  const rect = panel.getBoundingClientRect();
  drag = { dx: e.clientX - rect.left, dy: e.clientY - rect.top };
  document.body.classList.add('task-modal-dragging');
  e.preventDefault();
}

function moveDrag(e) {
  if (!drag) return;
  const panel = $('task-modal-panel');
  const maxLeft = Math.max(0, window.innerWidth - panel.offsetWidth);
  const maxTop = Math.max(0, window.innerHeight - panel.offsetHeight);
  const left = Math.min(Math.max(0, e.clientX - drag.dx), maxLeft);
  const top = Math.min(Math.max(0, e.clientY - drag.dy), maxTop);
  panel.style.left = `${left}px`;
  panel.style.top = `${top}px`;
  panel.style.transform = 'none';
}

// Wires the controls that never change with the program shown; once, when the module loads.
// handlers: { onClose, onSubmit, onDelete, onTabClick (name, wasActive), onTitleInput,
// onTimesChanged }.
export function wireModal(handlers) {
  $('task-modal-close').addEventListener('click', handlers.onClose);
  $('task-cancel').addEventListener('click', handlers.onClose);
  $('task-modal').addEventListener('click', (e) => {
    if (e.target === $('task-modal')) handlers.onClose();
  });
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !$('task-modal').hidden) handlers.onClose();
  });
  $('task-form').addEventListener('submit', (e) => {
    e.preventDefault();
    handlers.onSubmit();
  });
  $('task-delete').addEventListener('click', handlers.onDelete);
  for (const tab of document.querySelectorAll('#task-modal .tab')) {
    tab.addEventListener('click', () => {
      const wasActive = tab.classList.contains('active');
      handlers.onTabClick(tab.dataset.tab, wasActive);
      showTab(tab.dataset.tab);
    });
  }
  $('task-title').addEventListener('input', handlers.onTitleInput);
  $('task-start').addEventListener('change', handlers.onTimesChanged);
  $('task-end').addEventListener('change', handlers.onTimesChanged);
  $('task-start').addEventListener('input', handlers.onTimesChanged);
  $('task-end').addEventListener('input', handlers.onTimesChanged);
  $('task-recurring').addEventListener('change', () => showRecurringFields($('task-recurring').checked));
  $('task-input-kind').addEventListener('change', updateUriHint);
  for (const which of ['text', 'bg', 'border']) {
    $(`task-${which}-clear`).addEventListener('click', () => setColourCleared(which, true));
    $(`task-${which}-color`).addEventListener('input', () => setColourCleared(which, false));
  }
  $('task-modal-header').addEventListener('pointerdown', startDrag);
  document.addEventListener('pointermove', moveDrag);
  document.addEventListener('pointerup', endDrag);
}
