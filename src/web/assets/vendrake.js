// Keeps the census page current: the server pushes the page's live part whenever what it shows
// changes, and this swaps it in. Without this script (or without event streams) the page is the
// table as it was served.
(function () {
  'use strict';
  const live = document.getElementById('live');
  const state = document.getElementById('live-state');
  if (!live || !state || !window.EventSource) return;

  function say(text) {
    state.textContent = text;
  }

  // The census table scrolls on its own: where it was scrolled to, and which cell had the
  // keyboard's focus, stay as they were across an update.
  function where() {
    const scroller = live.querySelector('.scroll');
    const focused = document.activeElement && live.contains(document.activeElement) ? document.activeElement : null;
    return {
      left: scroller ? scroller.scrollLeft : 0,
      top: scroller ? scroller.scrollTop : 0,
      focusedScroller: focused !== null && focused === scroller,
    };
  }
  function restore(at) {
    const scroller = live.querySelector('.scroll');
    if (!scroller) return;
    scroller.scrollLeft = at.left;
    scroller.scrollTop = at.top;
    if (at.focusedScroller) scroller.focus({ preventScroll: true });
  }

  const source = new EventSource('/events');
  source.addEventListener('open', function () {
    say('Live: changes appear as they happen.');
  });
  source.addEventListener('census', function (event) {
    const at = where();
    live.innerHTML = event.data;
    restore(at);
    say('Live: last change at ' + new Date().toLocaleTimeString() + '.');
    document.dispatchEvent(new CustomEvent('vendrake-census'));
  });
  source.addEventListener('error', function () {
    say('The connection to the service was lost; trying again.');
  });
})();
