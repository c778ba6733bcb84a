// Offline page: theme choice, screens and the narrow-window drawer, click
// routing, the "needs a connection" panel, and the reconnect loop that takes
// the window back to the service application as soon as the service answers.
// It also notices when a trip to the service came straight back here, and
// honours the notes the native side puts in this page's query about the
// network it found (a proxy, a sign-in page).
(function () {
  'use strict';

  var SITE = '__TW_SITE_ORIGIN__';
  var START_URL = SITE + '/app/';
  var PROBE_URL = SITE + '/app/assets/favicon.svg?t=';
  var DELAYS = [5000, 10000, 20000, 30000];
  // Behind a sign-in page the service is back the moment the person has signed
  // in, in their browser: keep checking often.
  var SIGNIN_DELAY = 5000;
  // A return to this page within this time of leaving means the trip failed.
  var BOUNCE_MS = 20000;
  var PROBE_LIMIT_MS = 8000;
  var TICK_MS = 1000;

  var LOGO_LIGHT = 'assets/logo-blue-light.svg';
  var LOGO_DARK = 'assets/logo-blue-dark.svg';

  function byId(id) {
    return document.getElementById(id);
  }

  var menuBtn = byId('mobile-menu-btn');
  var sidebar = byId('sidebar');
  var overlay = byId('sidebar-overlay');
  var content = byId('content');
  var panel = byId('tw-off-panel');
  var pdl = byId('tw-off-pdl');
  var pretry = byId('tw-off-pretry');
  var dl = byId('tw-off-dl');
  var retry = byId('tw-off-retry');
  var signinLink = byId('tw-off-signin');
  var titleLine = byId('tw-off-title');
  var bodyLine = byId('tw-off-body');
  var statusLine = byId('tw-off-status');

  // ---------- Storage ----------

  // Reads (value omitted) or writes one key of session or local storage. Any
  // storage error reads as "no value" and drops the write, so the page still
  // works where storage is switched off or full.
  function store(session, key, value) {
    try {
      var area = session ? window.sessionStorage : window.localStorage;
      if (value === undefined) return area.getItem(key);
      area.setItem(key, value);
    } catch (e) {
      // no value
    }
    return null;
  }

  // A time stamp kept as decimal milliseconds since the epoch; anything else
  // (empty, negative, not a number, absurdly long) reads as 0, "none".
  function storedTime(key) {
    var text = store(true, key);
    if (typeof text !== 'string' || !/^[0-9]{1,15}$/.test(text)) return 0;
    return Number(text);
  }

  // Set, and less than the bounce window in the past. A time ahead of the
  // clock is not a recent departure.
  function recent(time, now) {
    return time > 0 && time <= now && now - time < BOUNCE_MS;
  }

  // ---------- Notes in the address ----------

  // The raw value of the first `name=` pair of this page's query, percent-
  // decoded ("+" stays "+"), or null when absent or not decodable.
  function queryNote(name) {
    var pairs = location.search.replace(/^\?/, '').split('&');
    for (var i = 0; i < pairs.length; i++) {
      var at = pairs[i].indexOf('=');
      var key = at < 0 ? pairs[i] : pairs[i].slice(0, at);
      if (key !== name) continue;
      try {
        return decodeURIComponent(at < 0 ? '' : pairs[i].slice(at + 1));
      } catch (e) {
        return null;
      }
    }
    return null;
  }

  // The network's sign-in page as a normalised address, or null. Only an
  // absolute http or https address counts: the link must never run script
  // (javascript:), show content of its own making (data:) or point anywhere
  // inside the local pages (a relative address).
  function signinAddress(text) {
    if (!text) return null;
    var url;
    try {
      url = new URL(text);
    } catch (e) {
      return null;
    }
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
  }

  // net=proxy: the web view reaches the network through a proxy, where the
  // browser's online flag says nothing about the service (WebKitGTK on a
  // network with no default route reports no network, and never "online",
  // while the proxy gets through).
  var behindProxy = queryNote('net') === 'proxy';
  // signin=ADDRESS: the network holds the service back until the person signs
  // in on its own page.
  var signin = signinAddress(queryNote('signin'));
  // trip=answered: since the window last left this page, a page was answered
  // (the service or its saved copy opened), so this is an ordinary return
  // from a later page, not a trip that came straight back.
  var tripAnswered = queryNote('trip') === 'answered';

  // ---------- Theme ----------

  function resolveTheme(t) {
    if (t !== 'system') return t;
    var light = false;
    try {
      light = window.matchMedia('(prefers-color-scheme: light)').matches;
    } catch (e) {
      light = false;
    }
    return light ? 'light' : 'dark';
  }

  // Applies a theme choice and remembers the choice itself ("system" stays
  // "system", so a later change of the device preference is followed).
  function setTheme(t) {
    var resolved = resolveTheme(t);
    document.documentElement.setAttribute('data-theme', resolved);
    store(false, 'tw_theme', t);
    var buttons = document.querySelectorAll('.theme-btn');
    for (var i = 0; i < buttons.length; i++) {
      var current = buttons[i].getAttribute('data-t') === t;
      buttons[i].classList.toggle('t-active', current);
      buttons[i].setAttribute('aria-pressed', current ? 'true' : 'false');
    }
    var logo = byId('app-logo');
    if (logo) logo.setAttribute('src', resolved === 'light' ? LOGO_LIGHT : LOGO_DARK);
  }

  // ---------- Screens and drawer ----------

  function setDrawer(open) {
    sidebar.classList.toggle('open', open);
    overlay.classList.toggle('open', open);
    menuBtn.setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  function closeDrawer() {
    setDrawer(false);
  }

  function toggleDrawer() {
    setDrawer(!sidebar.classList.contains('open'));
  }

  function show(view) {
    var views = document.querySelectorAll('.view');
    for (var i = 0; i < views.length; i++) views[i].classList.toggle('active', views[i].id === 'view-' + view);
    var items = document.querySelectorAll('.sidebar-item');
    for (var j = 0; j < items.length; j++) {
      var current = items[j].id === 'si-' + view;
      items[j].classList.toggle('active', current);
      if (current) items[j].setAttribute('aria-current', 'page');
      else items[j].removeAttribute('aria-current');
    }
    closeDrawer();
    content.scrollTop = 0;
  }

  // ---------- Panel ----------

  var downloadsBounced = false;
  var returnFocus = null;

  function panelOpen() {
    return panel.classList.contains('open');
  }

  function openPanel() {
    if (!panelOpen()) returnFocus = document.activeElement;
    pdl.hidden = downloadsBounced;
    panel.classList.add('open');
    (downloadsBounced ? pretry : pdl).focus();
  }

  function closePanel() {
    if (!panelOpen()) return;
    panel.classList.remove('open');
    var back = returnFocus;
    returnFocus = null;
    if (back && back !== document.body && typeof back.focus === 'function' && document.contains(back)) back.focus();
  }

  // ---------- Reconnecting ----------

  var attempt = 0;
  var timer = null;
  var ticker = null;
  var checking = false;

  function status(text) {
    statusLine.textContent = text;
  }

  function stopTicker() {
    if (ticker !== null) clearInterval(ticker);
    ticker = null;
  }

  function stopWaiting() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    stopTicker();
  }

  // Counts the wait down once a second; at zero the line stays at one second
  // until the check itself takes over the line.
  function countdown(seconds) {
    stopTicker();
    var left = seconds;
    status('Trying again in ' + left + ' s');
    ticker = setInterval(function () {
      left -= 1;
      if (left <= 0) {
        stopTicker();
        return;
      }
      status('Trying again in ' + left + ' s');
    }, TICK_MS);
  }

  function schedule() {
    var delay = signin ? SIGNIN_DELAY : DELAYS[Math.min(attempt, DELAYS.length - 1)];
    attempt += 1;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(function () {
      timer = null;
      check(false);
    }, delay);
    countdown(delay / TICK_MS);
  }

  // Resolves true on any answer from the service, whatever its status (the
  // answer is opaque in no-CORS mode), false on a network failure or when no
  // answer came within the time limit.
  function probe() {
    return new Promise(function (resolve) {
      var settled = false;
      var controller = typeof AbortController === 'function' ? new AbortController() : null;
      var limit = setTimeout(function () {
        if (controller) controller.abort();
        finish(false);
      }, PROBE_LIMIT_MS);
      function finish(reachable) {
        if (settled) return;
        settled = true;
        clearTimeout(limit);
        resolve(reachable);
      }
      try {
        var options = { mode: 'no-cors', cache: 'no-store' };
        if (controller) options.signal = controller.signal;
        fetch(PROBE_URL + Date.now(), options).then(
          function () { finish(true); },
          function () { finish(false); });
      } catch (e) {
        finish(false);
      }
    });
  }

  function check(byHand) {
    if (checking) return;
    // While the browser says there is no network, automatic checks only wait,
    // unless a proxy makes that flag meaningless.
    if (!byHand && !behindProxy && navigator.onLine === false) {
      schedule();
      return;
    }
    checking = true;
    stopWaiting();
    var retryHadFocus = document.activeElement === retry;
    retry.disabled = true;
    status('Checking the connection...');
    probe().then(function (reachable) {
      checking = false;
      retry.disabled = false;
      if (retryHadFocus && (document.activeElement === document.body || !document.activeElement)) retry.focus();
      if (reachable) {
        store(true, 'tw_off_left', String(Date.now()));
        status('Connected. Opening Tide-Wise...');
        location.replace(START_URL);
      } else {
        schedule();
      }
    });
  }

  // The service site's own saved copy holds the downloaded topics; loading the
  // start address hands over to it. If it is missing, the window comes
  // straight back here and start-up says so.
  function openDownloads() {
    store(true, 'tw_off_dl_try', String(Date.now()));
    location.replace(START_URL);
  }

  // ---------- Events ----------

  document.addEventListener('click', function (e) {
    var target = e.target;
    if (target === overlay) {
      closeDrawer();
      return;
    }
    if (target === panel) {
      closePanel();
      return;
    }
    var el = target && target.closest ? target.closest('button, a, [data-go], [data-net]') : null;
    if (!el) return;
    if (el === menuBtn) {
      toggleDrawer();
      return;
    }
    if (el.classList.contains('theme-btn')) {
      setTheme(el.getAttribute('data-t'));
      return;
    }
    var id = el.id;
    if (id === 'tw-off-retry' || id === 'tw-off-pretry') {
      e.preventDefault();
      closePanel();
      check(true);
      return;
    }
    if (id === 'tw-off-pclose') {
      closePanel();
      return;
    }
    if (id === 'tw-off-pdl' || id === 'tw-off-dl') {
      e.preventDefault();
      openDownloads();
      return;
    }
    if (el.hasAttribute('data-go')) {
      e.preventDefault();
      show(el.getAttribute('data-go'));
      return;
    }
    if (el.hasAttribute('data-net') || id === 'profile-btn') {
      e.preventDefault();
      openPanel();
    }
  });

  // Card-like blocks are plain elements in the markup: make them reachable and
  // operable from the keyboard like buttons.
  function isBlock(el) {
    return !!el && el.nodeType === 1 && el.matches('[data-go], [data-net]') &&
      !el.matches('button, a, input, select, textarea');
  }

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' || e.key === 'Esc') {
      closePanel();
      return;
    }
    if ((e.key === 'Enter' || e.key === ' ' || e.key === 'Spacebar') && isBlock(e.target)) {
      e.preventDefault();
      e.target.click();
    }
  });

  window.addEventListener('online', function () {
    attempt = 0;
    check(false);
  });

  // ---------- Start-up ----------

  var marked = document.querySelectorAll('[data-go], [data-net]');
  for (var k = 0; k < marked.length; k++) {
    if (!isBlock(marked[k])) continue;
    marked[k].tabIndex = 0;
    marked[k].setAttribute('role', 'button');
  }

  var now = Date.now();
  downloadsBounced = !tripAnswered && recent(storedTime('tw_off_dl_try'), now);
  var leftRecently = !tripAnswered && recent(storedTime('tw_off_left'), now);

  if (tripAnswered) {
    // That trip is over: a later visit is judged on its own.
    store(true, 'tw_off_dl_try', '');
    store(true, 'tw_off_left', '');
  }

  if (downloadsBounced) {
    // Judge the next visit afresh.
    store(true, 'tw_off_dl_try', '');
    dl.hidden = true;
  }

  if (signin) {
    // Nothing gets through until the person signs in, so this says what to do
    // whatever the last trip found. The link is plain: the window hands it to
    // the person's browser, and this page never loads it itself.
    signinLink.href = signin;
    signinLink.hidden = false;
    titleLine.textContent = 'Sign in to this network';
    bodyLine.textContent = 'This network asks you to sign in before Tide-Wise can get through. Open the sign-in ' +
      'page, sign in there, and the app comes back by itself.';
    check(false);
  } else if (downloadsBounced) {
    titleLine.textContent = "Your downloads didn't open";
    bodyLine.textContent = 'This device has no saved copy of Tide-Wise to open them from. Connect to the ' +
      'internet, open the app and let it load fully, then try again with no signal.';
    schedule();
  } else if (leftRecently) {
    // The connection works but the service did not open: check only slowly.
    titleLine.textContent = "Tide-Wise isn't responding";
    bodyLine.textContent = 'Your connection looks fine, but Tide-Wise did not open. This is usually brief, ' +
      'and the app keeps trying in the background.';
    attempt = DELAYS.length - 1;
    schedule();
  } else {
    check(false);
  }

  setTheme(store(false, 'tw_theme') || 'system');
})();
