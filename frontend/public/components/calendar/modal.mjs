// The task dialog's entry point, openTaskModal(calendar, { event, start, end, readOnly }): the
// editor opens it to create a program (start, end) or edit one (event), the monitor to show one
// (event, readOnly). The dialog is not part of this build yet, so opening it does nothing.
export function openTaskModal() {}
