// Boot page: ask the service for one small file through the web view's own
// network stack, then open the service application, or the offline page when
// the request fails outright. A slow answer is not offline: after 10 s the
// application opens anyway.
(function () {
  'use strict';

  var SITE = '__TW_SITE_ORIGIN__';
  var START_URL = SITE + '/app/';
  var PROBE_URL = SITE + '/app/assets/favicon.svg?t=';
  var GIVE_UP_MS = 10000;
  var OFFLINE_URL = 'offline/index.html';

  var done = false;
  function go(url) {
    if (done) return;
    done = true;
    // Replace, so that Back never returns to the boot page.
    location.replace(url);
  }

  setTimeout(function () { go(START_URL); }, GIVE_UP_MS);

  try {
    fetch(PROBE_URL + Date.now(), { mode: 'no-cors', cache: 'no-store' }).then(
      function () { go(START_URL); },
      function () { go(OFFLINE_URL); });
  } catch (e) {
    go(OFFLINE_URL);
  }
})();
