// The bridge global of every page the shell shows. Injected before the page's own scripts.
(() => {
  'use strict';
  if (window.__PAVRIN__) return;

  // Calls reach the native side through the bridge's channel, a script of its own world: each
  // goes to it as a document event, and its answer comes back the same way.
  const pending = new Map(); // id -> { resolve, reject }
  let nextCall = 1;
  document.addEventListener('pavrin:answer', (e) => {
    let id;
    let answer;
    try {
      const space = e.detail.indexOf(' ');
      id = Number(e.detail.slice(0, space));
      answer = JSON.parse(e.detail.slice(space + 1));
    } catch {
      return;
    }
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (answer.ok) p.resolve(answer.value);
    else p.reject(answer.error);
  });

  // One call to the native side: resolves with the JSON answer, rejects with the error string.
  function call(cmd, args) {
    const id = nextCall++;
    const text = JSON.stringify({ cmd, args: args === undefined ? {} : args });
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      document.dispatchEvent(new CustomEvent('pavrin:call', { detail: JSON.stringify([id, text]) }));
    });
  }

  const listeners = new Map(); // id -> { event, handler }
  let nextId = 1;

  Object.defineProperty(window, '__PAVRIN_EVENTS__', {
    value: Object.freeze({
      dispatch(event, payload) {
        for (const [id, l] of [...listeners]) {
          if (l.event !== event) continue;
          try {
            l.handler({ event, id, payload });
          } catch (e) {
            console.error(e);
          }
        }
      },
    }),
  });

  async function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event, handler });
    try {
      await call('event:listen', { event });
    } catch (e) {
      listeners.delete(id);
      throw e;
    }
    return () => {
      if (listeners.delete(id)) call('event:unlisten', { event }).catch(() => {});
    };
  }

  const currentWindow = Object.freeze({
    minimize: () => call('window:minimize'),
    toggleMaximize: () => call('window:toggle_maximize'),
    isVisible: () => call('window:is_visible'),
    isMinimized: () => call('window:is_minimized'),
    isMaximized: () => call('window:is_maximized'),
    isFocused: () => call('window:is_focused'),
    show: () => call('window:show'),
    setFocus: () => call('window:set_focus'),
    startDragging: () => call('window:start_dragging'),
  });

  // Drag regions: a primary press on an element that itself carries the attribute moves the
  // window; a double click toggles maximize. Children (buttons in a title bar) do not drag.
  const DRAG_ATTR = 'data-pavrin-drag-region';
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute(DRAG_ATTR)) return;
    e.preventDefault();
    call(e.detail === 2 ? 'window:internal_toggle_maximize' : 'window:start_dragging').catch(() => {});
  });

  Object.defineProperty(window, '__PAVRIN__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: (cmd, args) => call(cmd, args) }),
      event: Object.freeze({ listen }),
      window: Object.freeze({ getCurrentWindow: () => currentWindow }),
      opener: Object.freeze({ openUrl: (url) => call('opener:open_url', { url }) }),
      clipboard: Object.freeze({
        readText: () => call('clipboard:read_text'),
        writeText: (text) => call('clipboard:write_text', { text }),
      }),
    }),
  });
})();
