// Browsers of the console played by one page of its origin (any page there, none of the console's
// scripts needed): each is a named WebSocket to "/ws" that keeps the preview messages it gets.
//
// previewSockets(page) -> Sockets
// Sockets:
//   open(name) -> Promise           opens the named browser's socket, once
//   send(name, message) -> Promise  sends message (an object) on it
//   nextMessage(name, timeoutMs) -> Promise<message>
//                                   the oldest preview message it has not handed out yet,
//                                   waiting for one up to timeoutMs
//   close(name) -> Promise          closes it
import { waitFor } from './wait.mjs';

export function previewSockets(page) {
  return {
    open(name) {
      return page.evaluate(async (name) => {
        window.browsers ??= {};
        if (window.browsers[name]) return;
        const ws = new WebSocket(`ws://${location.host}/ws`);
        const entry = { ws, messages: [] };
        ws.onmessage = (e) => {
          const message = JSON.parse(e.data);
          if (message.action.startsWith('preview')) entry.messages.push(message);
        };
        await new Promise((resolve, reject) => {
          ws.onopen = resolve;
          ws.onerror = () => reject(new Error(`${name}: the WebSocket did not open`));
        });
        window.browsers[name] = entry;
      }, name);
    },
    send(name, message) {
      return page.evaluate(([name, text]) => window.browsers[name].ws.send(text),
        [name, JSON.stringify(message)]);
    },
    nextMessage(name, timeoutMs) {
      return waitFor(() => page.evaluate((name) => window.browsers[name].messages.shift(), name),
        { timeoutMs, intervalMs: 50, what: `a preview message to ${name}` });
    },
    close(name) {
      return page.evaluate((name) => window.browsers[name].ws.close(), name);
    },
  };
}
