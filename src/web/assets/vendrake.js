// Keeps the census page current: the server pushes the page's live part whenever what it shows
// changes, and this swaps it in. On the history page it draws the table of peaks as a chart with
// Chart.js. Without this script (or without event streams) the pages are the tables as they were
// served.

// The history table as a chart: one line per application, its cap as a dashed line of its colour.
(function () {
  'use strict';
  const table = document.getElementById('history');
  const canvas = document.getElementById('history-chart');
  if (!table || !canvas || !window.Chart) return;
  const colours = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];
  const heads = Array.from(table.tHead.rows[0].cells).slice(1);
  const rows = Array.from(table.tBodies[0].rows);
  const labels = rows.map((row) => row.cells[0].textContent);
  const datasets = [];
  heads.forEach((head, i) => {
    const colour = colours[i % colours.length];
    const name = head.textContent.replace(/ \(cap \d+\)$/, '');
    datasets.push({
      label: name,
      data: rows.map((row) => parseInt(row.cells[i + 1].textContent, 10) || 0),
      borderColor: colour,
      backgroundColor: colour,
      stepped: true,
      pointRadius: 0,
    });
    if (head.dataset.cap !== undefined) {
      const cap = parseInt(head.dataset.cap, 10);
      datasets.push({
        label: name + ' cap',
        data: rows.map(() => cap),
        borderColor: colour,
        borderDash: [6, 4],
        borderWidth: 1,
        pointRadius: 0,
      });
    }
  });
  new window.Chart(canvas, {
    type: 'line',
    data: { labels: labels, datasets: datasets },
    options: {
      animation: false,
      scales: { y: { beginAtZero: true, ticks: { precision: 0 } } },
      interaction: { mode: 'index', intersect: false },
    },
  });
})();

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
