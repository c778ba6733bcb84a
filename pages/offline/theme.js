// Offline page, run in the head: puts the stored theme on the root before the
// body is drawn, so the page never flashes the wrong palette. The full choice
// (marked button, logo) is applied by offline-shell.js at the end of start-up.
(function () {
  'use strict';

  var choice = null;
  try {
    choice = window.localStorage.getItem('tw_theme');
  } catch (e) {
    choice = null;
  }
  if (!choice) choice = 'system';
  if (choice === 'system') {
    var light = false;
    try {
      light = window.matchMedia('(prefers-color-scheme: light)').matches;
    } catch (e) {
      light = false;
    }
    choice = light ? 'light' : 'dark';
  }
  document.documentElement.setAttribute('data-theme', choice);
})();
