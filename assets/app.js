// The page's patcher. The program builds the page as an element tree and sends it here on every
// change; this script applies it to the live document in place (so focus, caret and scroll positions
// survive), and sends the user's actions back. The wire form:
//   element {t: tag, k: key, a: {attribute: text}, on: {event: [action, arg]}, c: [children]}
//   text    "the text"
//   kept    {t: tag, k: key, "=": 1}: unchanged since the last tree, keep what is there.
//   An element sent with "a=": 1 (or "on=": 1) keeps the attributes (handlers) of its counterpart.
// A child is matched with the previous child of the same identity: its key, else tag and position.
(function () {
  'use strict';

  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.riruza;
  let current = null;  // the tree the document shows, each node holding its DOM node in `el`
  let sent = 0;        // actions sent
  let resyncs = 0;     // times the page lost track and asked for a whole tree
  // Fields the user typed into while an older tree was applied; set from the tree once it catches up.
  const stale = new Set();
  // Scroll boxes made by this update that open at their end (attribute "data-opens-at-end").
  let opening = [];

  function post(message) {
    if (channel) channel.postMessage(JSON.stringify(message));
  }

  function identity(spec, position) {
    if (typeof spec === 'string' || spec.text !== undefined) return '#' + position;
    if (spec.k !== undefined) return 'k:' + spec.k;
    return spec.t + ':' + position;
  }

  function isField(el) {
    return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA';
  }

  function isToggle(el) {
    return el.tagName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio');
  }

  // What the user sees in a form field is the field's property, not its attribute. While actions are
  // in flight the tree may be older than what was typed: then the field is left alone.
  function syncField(el, attrs, caughtUp) {
    if (isToggle(el)) {
      const want = attrs.checked !== undefined;
      if (el.checked === want) return;
      if (caughtUp) el.checked = want; else stale.add(el);
    } else {
      const want = attrs.value !== undefined ? attrs.value : '';
      if (el.value === want) return;
      if (caughtUp) el.value = want; else stale.add(el);
    }
  }

  function setAttributes(el, before, after, caughtUp) {
    for (const name in before) {
      if (!(name in after)) el.removeAttribute(name);
    }
    for (const name in after) {
      if (name === 'value' && isField(el)) continue;
      if (before[name] !== after[name] || !el.hasAttribute(name)) el.setAttribute(name, after[name]);
    }
    if (isField(el)) syncField(el, after, caughtUp);
  }

  function create(spec) {
    if (typeof spec === 'string') return {text: spec, el: document.createTextNode(spec)};
    const node = {t: spec.t, k: spec.k, a: spec.a || {}, on: spec.on || {}, c: [], el: document.createElement(spec.t)};
    node.el.__node = node;
    setAttributes(node.el, {}, node.a, true);
    if ('data-opens-at-end' in node.a) opening.push(node.el);
    for (const child of spec.c || []) {
      const made = create(child);
      node.c.push(made);
      node.el.appendChild(made.el);
    }
    if (isField(node.el)) syncField(node.el, node.a, true);
    return node;
  }

  function patch(old, spec, caughtUp) {
    if (typeof spec === 'string') {
      if (old.text !== spec) old.el.nodeValue = spec;
      old.text = spec;
      return old;
    }
    const node = {t: spec.t, k: spec.k, a: spec['a='] === 1 ? old.a : spec.a || {},
                  on: spec['on='] === 1 ? old.on : spec.on || {}, c: null, el: old.el};
    if (node.a === null) throw new Error('kept attributes without a counterpart');
    node.el.__node = node;
    setAttributes(node.el, old.a || {}, node.a, caughtUp);
    node.c = patchChildren(node.el, old.c, spec.c || [], caughtUp);
    return node;
  }

  function patchChildren(parent, oldChildren, specs, caughtUp) {
    const before = new Map();
    oldChildren.forEach(function (child, i) { before.set(identity(child, i), child); });
    const result = specs.map(function (spec, i) {
      const id = identity(spec, i);
      const old = before.get(id);
      if (spec['='] === 1) {
        if (!old) throw new Error('kept node without a counterpart: ' + id);
        before.delete(id);
        return old;
      }
      const sameKind = old && (typeof spec === 'string' ? old.text !== undefined : old.t === spec.t);
      if (sameKind) {
        before.delete(id);
        return patch(old, spec, caughtUp);
      }
      return create(spec);
    });
    for (const gone of before.values()) {
      if (gone.el.parentNode === parent) parent.removeChild(gone.el);
    }
    let cursor = parent.firstChild;
    for (const node of result) {
      if (node.el === cursor) {
        cursor = cursor.nextSibling;
      } else {
        parent.insertBefore(node.el, cursor);
      }
    }
    return result;
  }

  // The root element is the page's existing container.
  function apply(update) {
    const caughtUp = update.ack >= sent;
    opening = [];
    try {
      const spec = update.tree;
      if (current === null || spec['='] !== 1) {
        if (current === null) {
          const root = document.getElementById('main') || document.body.appendChild(document.createElement('div'));
          // Its attributes are unknown until a whole tree arrives: an update that keeps them starts over.
          current = {t: root.tagName.toLowerCase(), a: null, on: {}, c: [], el: root};
        }
        current = patch(current, spec, caughtUp);
      }
      // Only now are they in the document, laid out with all their children.
      for (const el of opening) {
        if (el.isConnected) el.scrollTop = el.scrollHeight;
      }
      opening = [];
      if (caughtUp) {
        for (const el of stale) {
          if (el.isConnected && el.__node) syncField(el, el.__node.a, true);
        }
        stale.clear();
      }
    } catch (error) {
      // The document no longer matches what the program thinks it shows: start over from a whole tree.
      current = null;
      resyncs += 1;
      const root = document.getElementById('main');
      if (root) root.replaceChildren();
      post({resync: String(error)});
    }
  }

  function formValue(el) {
    if (isToggle(el)) return el.checked ? 'true' : 'false';
    if (isField(el) || el.tagName === 'SELECT') return el.value;
    return '';
  }

  function dispatch(event) {
    for (let el = event.target; el && el !== document; el = el.parentNode) {
      const node = el.__node;
      const handler = node && node.on[event.type];
      if (handler) {
        sent += 1;
        post({seq: sent, action: handler[0], arg: handler[1], value: formValue(el)});
        return;
      }
    }
  }

  for (const type of ['click', 'input', 'change']) document.addEventListener(type, dispatch);

  // An element that is a button by its role only (a row header) answers Enter and Space as a button
  // does: with a click.
  document.addEventListener('keydown', function (event) {
    const el = event.target;
    if (!el || !el.getAttribute || el.getAttribute('role') !== 'button' || el.tagName === 'BUTTON') return;
    if ((event.key !== 'Enter' && event.key !== ' ') || event.ctrlKey || event.altKey || event.metaKey) return;
    event.preventDefault();  // Space would scroll the page
    if (!event.repeat) el.click();
  });

  window.riruza = {apply: apply, resyncs: function () { return resyncs; }};
  post({ready: true});
})();
