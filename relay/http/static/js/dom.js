// Every value that reaches the page from the API or the user becomes text
// through textContent or a created element; nothing here parses markup.

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

// Appends children (nodes, or values shown as text) and returns the parent.
export function append(parent, ...children) {
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

export function clear(node) {
  while (node.firstChild) node.removeChild(node.firstChild);
  return node;
}

export function link(href, text, className) {
  const a = el('a', className, text);
  a.href = href;
  return a;
}

export function button(text, onClick, className = 'button') {
  const b = el('button', className, text);
  b.type = 'button';
  if (onClick) b.addEventListener('click', onClick);
  return b;
}

export function input(name, { type = 'text', placeholder = '', value = '', label, autocomplete } = {}) {
  const field = el('input', 'field');
  field.name = name;
  field.type = type;
  if (placeholder) field.placeholder = placeholder;
  if (value !== undefined && value !== null) field.value = String(value);
  if (autocomplete) field.autocomplete = autocomplete;
  if (!label) return field;
  const wrap = el('label', 'labelled', label);
  wrap.append(field);
  return wrap;
}

export function select(name, options, value) {
  const field = el('select', 'field');
  field.name = name;
  for (const [optionValue, optionText] of options) {
    const option = el('option', null, optionText);
    option.value = optionValue;
    if (optionValue === value) option.selected = true;
    field.append(option);
  }
  return field;
}

// A two-column list of label/value rows.
export function facts(rows) {
  const list = el('dl', 'facts');
  for (const [label, value] of rows) {
    append(list, el('dt', null, label), el('dd', null, value === null || value === undefined ? '—' : value));
  }
  return list;
}

// Each cell carries its column's heading, so the stylesheet can stack a row
// under its headings where the columns do not fit side by side.
export function table(headers, rows) {
  const t = el('table', 'table');
  const head = el('tr');
  for (const h of headers) head.append(el('th', null, h));
  append(t, el('thead'), el('tbody'));
  t.tHead.append(head);
  for (const row of rows) {
    const tr = el('tr');
    for (const [index, cell] of row.entries()) {
      const td = el('td');
      td.dataset.label = headers[index] || '';
      append(td, cell === null || cell === undefined ? '—' : cell);
      tr.append(td);
    }
    t.tBodies[0].append(tr);
  }
  return t;
}

export function show(node, visible) {
  node.hidden = !visible;
}

// The status line of a panel: plain text, marked as an error or not.
export function say(node, text, isError = false) {
  node.textContent = text || '';
  node.classList.toggle('error', Boolean(isError && text));
}

export function money(micros, currency = 'CNY') {
  if (micros === null || micros === undefined) return '—';
  const sign = micros < 0 ? '-' : '';
  const abs = Math.abs(Number(micros));
  const whole = Math.floor(abs / 1e6);
  const cents = Math.floor((abs % 1e6) / 1e4);
  return `${sign}${whole}.${String(cents).padStart(2, '0')} ${currency}`;
}

export function when(seconds) {
  if (!seconds) return '—';
  return new Date(Number(seconds) * 1000).toISOString().replace('T', ' ').slice(0, 19) + ' UTC';
}

// A value shown once: it lives only in this element of the page until a
// reload, never in storage.
export function showOnce(list, panel, label, value) {
  if (!value) return;
  const row = el('div', 'once-row');
  append(row, el('span', 'muted', label), el('code', 'secret', value));
  list.append(row);
  panel.hidden = false;
}
