// The live viewer's page: a row per message from the viewer's event stream,
// filters that apply at once, pause, clear and the details of a message.
// Rows are added once per animation frame, in one batch, and only the newest
// MaxRows messages are kept, so that a fast stream leaves the page usable.
'use strict';

const MaxRows = 10000;
// Batches come at most this often: each one costs a layout of the list.
const MinBatchMs = 100;
const $ = (id) => document.getElementById(id);

const ui = {
  rows: $('rows'), box: $('rows-box'), status: $('status'),
  type: $('f-type'), category: $('f-category'), app: $('f-app'), text: $('f-text'),
  pause: $('pause'), clear: $('clear'), follow: $('follow'),
  shown: $('n-shown'), total: $('n-total'), dropped: $('n-dropped'), held: $('n-held'), heldBox: $('held-box'),
  details: $('details'), detailsList: $('details-list'), detailsTitle: $('details-title'),
};

let store = [];        // kept messages, oldest first: { m, row, lower }
let held = [];         // messages that came while paused
let incoming = [];     // messages waiting for the next frame
let total = 0;         // messages received since the page opened or was cleared
let dropped = 0;       // of those, no longer kept
let paused = false;
let following = true;  // keep the newest row in view unless the user scrolled up
let scheduled = false;
let lastFlush = 0;
let lastRow = null;    // the row whose details are open
const filter = { type: '', category: '', app: '', text: '' };
const seen = { type: new Set(), category: new Set(), app: new Set() };

// ---- the stream -----------------------------------------------------------

let source = null;
function setStatus(state, text) {
  ui.status.dataset.state = state;
  ui.status.className = 'status ' + (state === 'live' ? 'live' : state === 'connecting' ? 'connecting' : 'down');
  ui.status.textContent = text;
}

function connect() {
  setStatus('connecting', 'connecting…');
  source = new EventSource('events');
  source.onopen = () => setStatus('live', 'live');
  source.onmessage = (e) => {
    let m;
    try {
      m = JSON.parse(e.data);
    } catch {
      return;
    }
    incoming.push(m);
    total++;
    schedule();
  };
  source.onerror = () => {
    // The browser tries again by itself (after the server's retry time)
    // unless the answer was no event stream at all; then so does the page.
    if (source.readyState === EventSource.CLOSED) {
      setStatus('down', 'disconnected, reconnecting…');
      source.close();
      setTimeout(connect, 2000);
    } else {
      setStatus('down', 'disconnected, reconnecting…');
    }
  };
}

function schedule() {
  if (scheduled) return;
  scheduled = true;
  const wait = Math.max(0, lastFlush + MinBatchMs - performance.now());
  setTimeout(() => requestAnimationFrame(flush), wait);
  // A hidden page gets no animation frames; it still takes the messages in.
  setTimeout(flush, wait + 250);
}

function flush() {
  if (!scheduled) return;
  scheduled = false;
  lastFlush = performance.now();
  const batch = incoming;
  incoming = [];
  for (const m of batch) noteChoices(m);
  if (paused) {
    for (const m of batch) held.push(m);
    if (held.length > MaxRows) {
      dropped += held.length - MaxRows;
      held.splice(0, held.length - MaxRows);
    }
  } else {
    append(batch);
  }
  showCounts();
}

// ---- rows -----------------------------------------------------------------

function append(batch) {
  if (batch.length > MaxRows) {
    dropped += batch.length - MaxRows;
    batch = batch.slice(batch.length - MaxRows);
  }
  const fragment = document.createDocumentFragment();
  for (const m of batch) {
    const entry = { m, row: null, lower: null };
    store.push(entry);
    if (matches(entry)) fragment.appendChild(rowOf(entry));
  }
  const excess = store.length - MaxRows;
  if (excess > 0) {
    let lostFocus = false;
    for (let i = 0; i < excess; i++) {
      const row = store[i].row;
      if (row && row.parentNode) {
        if (row === document.activeElement) lostFocus = true;
        row.remove();
      }
    }
    store.splice(0, excess);
    dropped += excess;
    if (lostFocus) ui.box.focus({ preventScroll: true });
  }
  ui.rows.appendChild(fragment);
  if (following) scrollToNewest();
}

function rebuild() {
  const fragment = document.createDocumentFragment();
  for (const entry of store) if (matches(entry)) fragment.appendChild(rowOf(entry));
  ui.rows.replaceChildren(fragment);
  if (following) scrollToNewest();
  showCounts();
}

function matches(entry) {
  const m = entry.m;
  if (filter.type && filter.type !== '=' + m.MsgType) return false;
  if (filter.category && filter.category !== '=' + m.Category) return false;
  if (filter.app && filter.app !== '=' + m.AppName) return false;
  if (filter.text) {
    if (entry.lower === null) entry.lower = String(m.MsgText ?? '').toLowerCase();
    if (!entry.lower.includes(filter.text)) return false;
  }
  return true;
}

// A colour as the message carries it: 0x00BBGGRR.
function rgb(value) {
  const v = value >>> 0;
  return `rgb(${v & 255}, ${(v >>> 8) & 255}, ${(v >>> 16) & 255})`;
}

// The category's colours, as the terminal viewer shows them: the background
// unless it is white (none), the text unless it is black (none), and black
// text on a coloured background.
function paintCategory(span, m) {
  const hasBack = ((m.CategoryColor >>> 0) & 0xffffff) !== 0xffffff;
  const hasFont = ((m.CategoryFontColor >>> 0) & 0xffffff) !== 0;
  if (!m.Category || (!hasBack && !hasFont)) return;
  if (hasBack) span.style.backgroundColor = rgb(m.CategoryColor);
  span.style.color = rgb(hasFont ? m.CategoryFontColor : 0);
}

function cell(row, className, text) {
  const span = document.createElement('span');
  span.className = className;
  span.setAttribute('role', 'cell');
  span.textContent = text;
  row.appendChild(span);
  return span;
}

function rowOf(entry) {
  if (entry.row) return entry.row;
  const m = entry.m;
  const row = document.createElement('div');
  row.className = 'row';
  row.setAttribute('role', 'row');
  row.tabIndex = -1;
  row.vtMessage = m;
  cell(row, 'c-time', m.LocalTime ?? '');
  const type = cell(row, 'c-type', String(m.MsgType));
  if (m.TypeName) type.title = m.TypeName;
  const cat = cell(row, 'c-cat', '');
  if (m.Category) {
    const span = document.createElement('span');
    span.className = 'cat';
    span.textContent = m.Category;
    paintCategory(span, m);
    cat.appendChild(span);
  }
  cell(row, 'c-app', m.AppName ?? '');
  cell(row, 'c-id', m.DispatchID ?? '');
  cell(row, 'c-text', m.MsgText ?? '');
  entry.row = row;
  return row;
}

function scrollToNewest() {
  ui.box.scrollTop = ui.box.scrollHeight;
}

function showCounts() {
  ui.shown.textContent = ui.rows.childElementCount;
  ui.total.textContent = total;
  ui.dropped.textContent = dropped;
  ui.held.textContent = held.length + incoming.length;
  ui.heldBox.hidden = !paused;
  ui.follow.hidden = following;
}

// ---- filters ----------------------------------------------------------------

function addChoice(select, set, value, label) {
  if (set.has(value)) return;
  set.add(value);
  const option = document.createElement('option');
  option.value = '=' + value;
  option.textContent = label;
  select.appendChild(option);
}

function noteChoices(m) {
  addChoice(ui.type, seen.type, String(m.MsgType), m.TypeName ? `${m.MsgType} ${m.TypeName}` : String(m.MsgType));
  addChoice(ui.category, seen.category, m.Category ?? '', m.Category || '(none)');
  addChoice(ui.app, seen.app, m.AppName ?? '', m.AppName || '(none)');
}

ui.type.addEventListener('change', () => { filter.type = ui.type.value; rebuild(); });
ui.category.addEventListener('change', () => { filter.category = ui.category.value; rebuild(); });
ui.app.addEventListener('change', () => { filter.app = ui.app.value; rebuild(); });
ui.text.addEventListener('input', () => { filter.text = ui.text.value.toLowerCase(); rebuild(); });

// ---- pause, clear, follow ---------------------------------------------------

function togglePause() {
  paused = !paused;
  ui.pause.textContent = paused ? 'Resume' : 'Pause';
  ui.pause.setAttribute('aria-pressed', String(paused));
  if (!paused) {
    const waiting = held;
    held = [];
    append(waiting);
  }
  showCounts();
}

function clearAll() {
  store = [];
  held = [];
  incoming = [];
  total = 0;
  dropped = 0;
  ui.rows.replaceChildren();
  following = true;
  showCounts();
}

ui.pause.addEventListener('click', togglePause);
ui.clear.addEventListener('click', clearAll);
ui.follow.addEventListener('click', () => {
  following = true;
  scrollToNewest();
  showCounts();
});
ui.box.addEventListener('scroll', () => {
  const atBottom = ui.box.scrollTop + ui.box.clientHeight >= ui.box.scrollHeight - 8;
  if (atBottom !== following) {
    following = atBottom;
    showCounts();
  }
});

// ---- details ------------------------------------------------------------------

function showDetails(row) {
  const m = row.vtMessage;
  lastRow = row;
  const list = document.createDocumentFragment();
  for (const [key, value] of Object.entries(m)) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = document.createElement('dd');
    dd.textContent = value !== null && typeof value === 'object' ? JSON.stringify(value) : String(value);
    if (key === 'Category') paintCategory(dd, m);
    list.append(dt, dd);
  }
  ui.detailsList.replaceChildren(list);
  ui.detailsTitle.textContent = `Message ${m.MsgType}${m.TypeName ? ' ' + m.TypeName : ''}`;
  ui.details.showModal();
}

ui.details.addEventListener('close', () => {
  if (lastRow && lastRow.isConnected) lastRow.focus();
  else ui.box.focus();
});
ui.rows.addEventListener('click', (e) => {
  const row = e.target.closest('.row');
  if (row) {
    row.focus({ preventScroll: true });
    showDetails(row);
  }
});

// ---- keyboard -------------------------------------------------------------------

function focusRow(row) {
  if (!row) return;
  row.focus({ preventScroll: true });
  row.scrollIntoView({ block: 'nearest' });
}

ui.box.addEventListener('keydown', (e) => {
  const row = e.target.closest && e.target.closest('.row');
  switch (e.key) {
    case 'Enter':
      if (row) showDetails(row);
      else return;
      break;
    case 'ArrowDown':
      focusRow(row ? row.nextElementSibling : ui.rows.firstElementChild);
      break;
    case 'ArrowUp':
      focusRow(row ? row.previousElementSibling : ui.rows.lastElementChild);
      break;
    case 'Home':
      focusRow(ui.rows.firstElementChild);
      break;
    case 'End':
      focusRow(ui.rows.lastElementChild);
      following = true;
      scrollToNewest();
      showCounts();
      break;
    default:
      return;
  }
  e.preventDefault();
});

document.addEventListener('keydown', (e) => {
  if (e.ctrlKey || e.altKey || e.metaKey || ui.details.open) return;
  const tag = e.target.tagName;
  if (tag === 'INPUT' || tag === 'SELECT' || tag === 'TEXTAREA') return;
  switch (e.key) {
    case 'p': case 'P': togglePause(); break;
    case 'c': case 'C': clearAll(); break;
    case '/': ui.text.focus(); break;
    default: return;
  }
  e.preventDefault();
});

showCounts();
connect();
