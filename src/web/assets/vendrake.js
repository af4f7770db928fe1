// Keeps the census page current: the server pushes the page's live part when a stream opens, and
// then, whenever what the page shows changes, the rows that changed; this puts them in. On the history page it draws the table of peaks as a chart with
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

  // A whole state is parsed apart from the document, and only the nodes that differ are changed in
  // the page, so that the browser lays out and paints those, not a new table of thousands of cells.
  function sameKind(a, b) {
    return a.nodeType === b.nodeType && a.nodeName === b.nodeName;
  }
  function patchAttributes(into, from) {
    for (const name of into.getAttributeNames()) {
      if (!from.hasAttribute(name)) into.removeAttribute(name);
    }
    for (const name of from.getAttributeNames()) {
      const value = from.getAttribute(name);
      if (into.getAttribute(name) !== value) into.setAttribute(name, value);
    }
  }
  function patch(into, from) {
    const olds = Array.from(into.childNodes);
    const news = Array.from(from.childNodes);
    news.forEach((node, i) => {
      const old = olds[i];
      if (old === undefined) {
        into.appendChild(node);
      } else if (!sameKind(old, node)) {
        into.replaceChild(node, old);
      } else if (node.nodeType === Node.ELEMENT_NODE) {
        patchAttributes(old, node);
        patch(old, node);
      } else if (old.nodeValue !== node.nodeValue) {
        old.nodeValue = node.nodeValue;
      }
    });
    for (let i = news.length; i < olds.length; i++) into.removeChild(olds[i]);
  }

  // The rows that an update may change one by one, in the containers the server numbers in the same
  // order, each named by the text of its first cell.
  function containers() {
    return Array.from(live.querySelectorAll('#caps > tbody, #census > tbody, #census > tfoot'), (element) => {
      const rows = new Map();
      for (const row of element.rows) rows.set(row.cells.length ? row.cells[0].textContent : '', row);
      return { element: element, rows: rows };
    });
  }
  // A row goes with the line end written after it.
  function removeRow(row) {
    const next = row.nextSibling;
    if (next && next.nodeType === Node.TEXT_NODE && next.nodeValue.trim() === '') next.remove();
    row.remove();
  }
  function placeAfter(container, previous) {
    if (!previous) return container.firstElementChild;
    let next = previous.nextSibling;
    if (next && next.nodeType === Node.TEXT_NODE && next.nodeValue.trim() === '') next = next.nextSibling;
    return next;
  }
  // Applies an update's section of the network's state and its rows; false where they do not fit
  // the page as it is.
  function applyRows(update) {
    if (typeof update.state === 'string') {
      const title = document.getElementById('state-title');
      const section = title ? title.closest('section') : null;
      const parsed = document.createElement('template');
      parsed.innerHTML = update.state;
      const now = parsed.content.firstElementChild;
      if (!section || !now || !sameKind(section, now)) return false;
      patchAttributes(section, now);
      patch(section, now);
    }
    const all = containers();
    for (const change of update.rows) {
      const container = all[change[0]];
      if (!container) return false;
      const old = container.rows.get(change[1]);
      if (change.length === 2) {
        if (!old) return false;
        removeRow(old);
        container.rows.delete(change[1]);
        continue;
      }
      const parsed = document.createElement('template');
      parsed.innerHTML = change[2];
      const row = parsed.content.firstElementChild;
      if (!row) return false;
      if (old) {
        patchAttributes(old, row);
        patch(old, row);
        continue;
      }
      const previous = change[3] === null ? null : container.rows.get(change[3]);
      if (previous === undefined) return false;
      container.element.insertBefore(parsed.content, placeAfter(container.element, previous));
      container.rows.set(change[1], row);
    }
    return true;
  }

  // The number of the state the page shows, as the server counts them; none before the first.
  let shown = null;
  let source = null;
  function changed() {
    say('Live: last change at ' + new Date().toLocaleTimeString() + '.');
    document.dispatchEvent(new CustomEvent('vendrake-census'));
  }
  function connect() {
    source = new EventSource('/events');
    source.addEventListener('open', function () {
      say('Live: changes appear as they happen.');
    });
    source.addEventListener('census', function (event) {
      const at = where();
      const parsed = document.createElement('template');
      parsed.innerHTML = event.data;
      const scroller = live.querySelector('.scroll');
      patch(live, parsed.content);
      if (live.querySelector('.scroll') !== scroller) restore(at);
      shown = event.lastEventId;
      changed();
    });
    // Rows taken against another state than this page's (it missed an update, as a stream that
    // fell behind is sent only the latest) are of no use: the stream opens again and starts with
    // the whole state.
    source.addEventListener('census-rows', function (event) {
      let update = null;
      try {
        update = JSON.parse(event.data);
      } catch (e) {
        update = null;
      }
      if (!update || shown === null || update.base !== shown || !Array.isArray(update.rows) || !applyRows(update)) {
        shown = null;
        source.close();
        connect();
        return;
      }
      shown = event.lastEventId;
      changed();
    });
    source.addEventListener('error', function () {
      say('The connection to the service was lost; trying again.');
    });
  }
  connect();
})();
