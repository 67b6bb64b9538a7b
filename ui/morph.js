// Updates a part of the page in place from markup: the new markup is parsed aside and the
// live nodes are changed only where they differ. An element a person is pressing, focusing,
// hovering or selecting text in keeps its identity, so a redraw never takes a click, the
// keyboard focus or a selection away.
//
// Elements are matched among their siblings by key: their id, else data-grp, else data-act
// (or data-k) with data-key or data-id; elements without a key are matched in order by tag
// name.

function keyOf(n) {
  if (n.nodeType !== 1) return null;
  if (n.id) return '#' + n.id;
  const grp = n.getAttribute('data-grp');
  if (grp !== null) return 'g:' + grp;
  const act = n.getAttribute('data-act') || n.getAttribute('data-k');
  if (act === null) return null;
  const k = n.getAttribute('data-key');
  const id = n.getAttribute('data-id');
  return act + ':' + (k !== null ? k : id !== null ? id : '');
}

function sameKind(a, b) {
  return a.nodeType === b.nodeType && a.nodeName === b.nodeName;
}

function syncAttributes(el, from) {
  const want = from.attributes;
  for (let i = el.attributes.length - 1; i >= 0; i--) {
    const name = el.attributes[i].name;
    if (!from.hasAttribute(name)) el.removeAttribute(name);
  }
  for (let i = 0; i < want.length; i++) {
    const { name, value } = want[i];
    if (el.getAttribute(name) !== value) el.setAttribute(name, value);
  }
  // The live state of a form control follows its markup, as a fresh element's would.
  if (el.nodeName === 'INPUT') {
    if (el.checked !== from.checked) el.checked = from.checked;
    if (el.type !== 'checkbox' && el.type !== 'radio' && el.value !== from.value)
      el.value = from.value;
  }
}

function patchNode(live, from) {
  if (live.nodeType === 1) {
    syncAttributes(live, from);
    patchChildren(live, from);
  } else if (live.nodeValue !== from.nodeValue) {
    live.nodeValue = from.nodeValue;
  }
}

// Makes parent's children match those of `from`, reusing every matching live node and
// moving one only when the order really changed.
function patchChildren(parent, from) {
  const old = Array.from(parent.childNodes);
  const keyed = new Map();
  for (const n of old) {
    const k = keyOf(n);
    if (k !== null && !keyed.has(k)) keyed.set(k, n);
  }
  const used = new Set();
  let next = 0; // the first old unkeyed node not yet looked at
  const plan = [];
  for (const n of Array.from(from.childNodes)) {
    const k = keyOf(n);
    let match = null;
    if (k !== null) {
      const m = keyed.get(k);
      if (m && !used.has(m) && sameKind(m, n)) match = m;
    } else {
      for (let i = next; i < old.length; i++) {
        const m = old[i];
        if (!used.has(m) && keyOf(m) === null && sameKind(m, n)) {
          match = m;
          next = i + 1;
          break;
        }
      }
    }
    if (match) used.add(match);
    plan.push([n, match]);
  }
  for (const n of old) if (!used.has(n)) parent.removeChild(n);
  let cursor = parent.firstChild;
  for (const [n, match] of plan) {
    // A new node is taken over from the parsed markup, which is thrown away anyway.
    const node = match || n;
    if (node === cursor) cursor = cursor.nextSibling;
    else parent.insertBefore(node, cursor);
    if (match) patchNode(match, n);
  }
}

const scratch = document.createElement('template');

// Makes el's content the given markup.
export function morph(el, html) {
  scratch.innerHTML = html;
  patchChildren(el, scratch.content);
  scratch.innerHTML = '';
}
