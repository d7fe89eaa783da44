// Accepts a page's cookie-consent banner so that it does not cover the captured picture.
// Runs in the page after every load of its main frame: one try at once, then a try every
// 500 ms for ten seconds, then one try per batch of page changes for twenty more seconds.
// It clicks only inside a consent container (an element whose id, class or aria-label names
// cookies, consent, privacy and the like) or a modal layer above the page, and only a control
// whose text holds an accepting word as a whole word and no rejecting word.
(function () {
  'use strict';

  const PREFIX = '[parvolet]';
  const log = (...parts) => console.log(PREFIX, ...parts);

  const ACCEPT_WORDS = [
    // Spanish
    'aceptar todo', 'aceptar', 'acepto', 'consentir', 'de acuerdo', 'continuar',
    // English
    'accept all', 'accept', 'i agree', 'agree', 'consent', 'got it', 'ok', 'allow all',
    'continue', 'allow',
    // German
    'akzeptieren', 'zustimmen', 'einverstanden', 'alle akzeptieren',
    // French
    'accepter', 'tout accepter', "j'accepte", "d'accord",
    // Italian
    'accetto', 'accetta tutto', 'accettare', 'continua',
    // Portuguese
    'aceitar', 'aceitar tudo', 'concordo',
  ];

  const REJECT_WORDS = [
    'reject', 'decline', 'deny', 'refuse', 'customize', 'settings', 'manage', 'preferences',
    'only necessary', 'only essential', 'rechazar', 'denegar', 'personalizar', 'configurar',
    'ablehnen', 'anpassen', 'rifiuta', 'recusar',
  ];

  const CONTROL_SELECTORS = ['button', 'a', '[role="button"]', 'div[onclick]'];
  const CONTAINER_CONTROLS = 'button, a, [role="button"]';
  const CONTAINER_WORDS = ['cookie', 'consent', 'banner', 'privacy', 'gdpr', 'onetrust'];

  const VIDEO_SITE = 'youtube.com';
  const VIDEO_SITE_SELECTORS = [
    'button.ytp-consent-button-modern',
    'ytd-consent-bump-v2-lightbox tp-yt-paper-button',
    'tp-yt-paper-button[aria-label*="Accept"]',
    'tp-yt-paper-button[aria-label*="Aceptar"]',
    'tp-yt-paper-button[aria-label*="Akzeptieren"]',
    'button[data-testid="accept-button"]',
  ];

  const POLL_INTERVAL_MS = 500;
  const MAX_POLLS = 20;
  const WATCH_MS = 20000;
  const MODAL_MIN_Z_INDEX = 1000;

  // A word counts only when no letter or digit touches it: "ok" is not found in "cookie" or
  // "Book now", "agree" not in "disagree".
  const wholeWord = (word) =>
    new RegExp('(?<![\\p{L}\\p{N}])' + word.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') +
               '(?![\\p{L}\\p{N}])', 'u');
  const ACCEPT = ACCEPT_WORDS.map(wholeWord);
  const REJECT = REJECT_WORDS.map(wholeWord);
  const holdsAny = (text, patterns) => patterns.some((pattern) => pattern.test(text));

  function elementText(element, withTitle) {
    const visible = (element.innerText || '').trim().toLowerCase();
    const label = (element.getAttribute('aria-label') || '').toLowerCase();
    let text = visible + ' ' + label;
    if (withTitle) text += ' ' + (element.getAttribute('title') || '').toLowerCase();
    return text;
  }

  function isVisible(element) {
    if (element.offsetParent !== null) return true;
    return typeof element.checkVisibility !== 'function' || element.checkVisibility() !== false;
  }

  function tryClick(element, reason) {
    if (!element || typeof element.click !== 'function') return false;
    if (!isVisible(element)) return false;
    const label = (element.innerText || '').trim() || element.getAttribute('aria-label') || '';
    log('✓ Clicking consent button:', label, '(Reason:', reason, ')');
    element.click();
    return true;
  }

  // The topmost layer above the page (fixed or absolute, z-index above the threshold), or
  // null when the page has none.
  function findModalContainer() {
    let best = MODAL_MIN_Z_INDEX;
    let candidate = null;
    for (const element of document.querySelectorAll('*')) {
      const style = window.getComputedStyle(element);
      const zIndex = parseInt(style.zIndex, 10) || 0;
      if (zIndex > best && (style.position === 'fixed' || style.position === 'absolute')) {
        best = zIndex;
        candidate = element;
      }
    }
    if (candidate) log('Found modal container with z-index:', best, candidate);
    return candidate;
  }

  function tryVideoSite() {
    log('YouTube detectado. Intentando selectores específicos...');
    for (const selector of VIDEO_SITE_SELECTORS) {
      for (const element of document.querySelectorAll(selector)) {
        if (holdsAny(elementText(element, false), REJECT)) continue;
        if (tryClick(element, 'YouTube-specific selector: ' + selector)) return true;
      }
    }
    log('Selectores específicos de YouTube fallaron. Recurriendo a estrategias genéricas...');
    return false;
  }

  function searchByText(container) {
    for (const selector of CONTROL_SELECTORS) {
      for (const element of container.querySelectorAll(selector)) {
        const text = elementText(element, true);
        if (holdsAny(text, REJECT) || !holdsAny(text, ACCEPT)) continue;
        if (tryClick(element, 'keyword match')) return true;
      }
    }
    return false;
  }

  function searchConsentContainers() {
    for (const word of CONTAINER_WORDS) {
      for (const selector of [`[id*="${word}"]`, `[class*="${word}"]`, `[aria-label*="${word}"]`]) {
        let containers;
        try {
          containers = document.querySelectorAll(selector);
        } catch (ignored) {
          continue;
        }
        for (const container of containers) {
          for (const element of container.querySelectorAll(CONTAINER_CONTROLS)) {
            const text = elementText(element, false);
            if (holdsAny(text, REJECT) || !holdsAny(text, ACCEPT)) continue;
            if (tryClick(element, 'container search')) return true;
          }
        }
      }
    }
    return false;
  }

  function findAndClickCookieConsent() {
    if (window.location.hostname.includes(VIDEO_SITE) && tryVideoSite()) return true;
    const modal = findModalContainer();
    if (modal && searchByText(modal)) return true;
    return searchConsentContainers();
  }

  log('Cookie consent killer v2 initializing...');
  if (findAndClickCookieConsent()) {
    log('Cookie consent handled immediately');
    return;
  }

  let attempts = 0;
  let pollTimer = null;
  let watcher = null;

  function startWatcher() {
    watcher = new MutationObserver(() => {
      if (!findAndClickCookieConsent()) return;
      log('Cookie consent handled via MutationObserver');
      watcher.disconnect();
      if (pollTimer !== null) clearInterval(pollTimer);
    });
    watcher.observe(document.body, { childList: true, subtree: true });
    log('MutationObserver active...');
    setTimeout(() => {
      watcher.disconnect();
      log('Cookie consent detection timeout (30s)');
    }, WATCH_MS);
  }

  log('Starting active polling (500ms intervals for 10 seconds)...');
  pollTimer = setInterval(() => {
    attempts += 1;
    if (findAndClickCookieConsent()) {
      log('Cookie consent handled via polling (attempt ' + attempts + ')');
      clearInterval(pollTimer);
      pollTimer = null;
      if (watcher) watcher.disconnect();
      return;
    }
    if (attempts >= MAX_POLLS) {
      log('Polling complete. Switching to passive MutationObserver...');
      clearInterval(pollTimer);
      pollTimer = null;
      startWatcher();
    }
  }, POLL_INTERVAL_MS);
})();
