// The editor's schedule menu: a floating box under the calendar's "..." button.
import { handleMenuAction } from './menu-actions.mjs';

const GROUPS = [
  [['new', 'New Schedule'], ['load-local', 'Load from File'], ['save-local', 'Save to File']],
  [['get-server', 'Get from Server'], ['commit-server', 'Commit to Server']],
];
const GAP_PX = 6;

const menus = new WeakMap();  // calendar -> its menu box

function menuButton(calendar) {
  return calendar.el.querySelector('.fc-menu-button');
}

function hide(menu) {
  menu.hidden = true;
}

export function createMenu(calendar) {
  const menu = document.createElement('div');
  menu.className = 'schedule-menu';
  menu.setAttribute('role', 'menu');
  menu.hidden = true;
  GROUPS.forEach((group, index) => {
    if (index > 0) menu.appendChild(document.createElement('hr'));
    for (const [action, label] of group) {
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'schedule-menu-item';
      item.dataset.action = action;
      item.setAttribute('role', 'menuitem');
      item.textContent = label;
      item.addEventListener('click', () => {
        hide(menu);
        handleMenuAction(calendar, action);
      });
      menu.appendChild(item);
    }
  });
  document.body.appendChild(menu);
  document.addEventListener('click', (event) => {
    const button = menuButton(calendar);
    if (menu.hidden || menu.contains(event.target) || (button && button.contains(event.target))) return;
    hide(menu);
  });
  menus.set(calendar, menu);
  return menu;
}

export function toggleMenu(calendar) {
  const menu = menus.get(calendar);
  const button = menuButton(calendar);
  if (!menu || !button) return;
  if (!menu.hidden) {
    hide(menu);
    return;
  }
  const box = button.getBoundingClientRect();
  menu.hidden = false;
  menu.style.top = `${box.bottom + GAP_PX}px`;
  menu.style.left = `${box.right - menu.offsetWidth}px`;
}
