// Reading the console page's header from a playwright page.
//
// LIGHT_COLOURS      { green, orange, red } as the browser reports computed colours
// light(page, name) -> Promise<{ colour, tooltip }>
//   name "server", "obs" or "preview"; colour is "green", "orange", "red" or the raw computed
//   colour when it is none of them; tooltip is the light's title text.
// waitForLight(page, name, colour, tooltip, { timeoutMs = 10000 })
//   Waits until the light shows that colour and tooltip.
// logLines(page) -> Promise<[text]>   the activity log's entries, oldest first
import { waitFor } from './wait.mjs';

export const LIGHT_COLOURS = {
  green: 'rgb(16, 185, 129)',
  orange: 'rgb(245, 158, 11)',
  red: 'rgb(239, 68, 68)',
};

export async function light(page, name) {
  const { raw, tooltip } = await page.evaluate((id) => {
    const element = document.getElementById(id);
    return { raw: getComputedStyle(element).backgroundColor, tooltip: element.title };
  }, `${name}-light`);
  const colour = Object.keys(LIGHT_COLOURS).find((k) => LIGHT_COLOURS[k] === raw) || raw;
  return { colour, tooltip };
}

export async function waitForLight(page, name, colour, tooltip, { timeoutMs = 10000 } = {}) {
  let last;
  try {
    await waitFor(async () => {
      last = await light(page, name);
      return last.colour === colour && last.tooltip === tooltip;
    }, { timeoutMs, intervalMs: 100, what: `the ${name} light to be ${colour} "${tooltip}"` });
  } catch (e) {
    throw new Error(`${e.message}; it is ${last && last.colour} "${last && last.tooltip}"`);
  }
}

export function logLines(page) {
  return page.$$eval('#activity-log > *', (entries) => entries.map((e) => e.textContent));
}
