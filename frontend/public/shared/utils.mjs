// Small page-wide helpers.

// The page's element with this id, or null.
export const $ = (id) => document.getElementById(id);

// Adds a style sheet to the page once; href is resolved against the page.
export function loadCSS(href) {
  const url = new URL(href, document.baseURI).href;
  for (const link of document.querySelectorAll('link[rel="stylesheet"]')) {
    if (link.href === url) return link;
  }
  const link = document.createElement('link');
  link.rel = 'stylesheet';
  link.href = url;
  document.head.appendChild(link);
  return link;
}

// Raises a page event (a custom event on the document); nothing happens outside a page.
export function raisePageEvent(name, detail) {
  globalThis.document?.dispatchEvent(new CustomEvent(name, { detail }));
}
