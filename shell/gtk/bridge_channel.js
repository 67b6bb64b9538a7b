// The bridge's way to the native side. It runs in a script world of its own in the top frame
// only, so neither the page's scripts nor any frame can reach the message handler, and the
// sender's address it reports is its document's own, which the page cannot change.
(() => {
  'use strict';
  const handler = window.webkit.messageHandlers.pavrin;
  // The answer's text goes as it came, after the page's id and a space: a snapshot is big, and
  // quoting it again would cost the page's thread another pass over it.
  const answer = (id, text) =>
    document.dispatchEvent(new CustomEvent('pavrin:answer', { detail: id + ' ' + text }));

  // Answers come later in a script of their own, named by this document's own call id: one of
  // a page that reloaded meanwhile finds no call here.
  const documentKey = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  const waiting = new Map(); // call id -> the page's id
  let nextCall = 1;
  Object.defineProperty(window, '__pavrinAnswer', {
    value: (call, text) => {
      if (!waiting.has(call)) return;
      const id = waiting.get(call);
      waiting.delete(call);
      answer(id, text);
    },
  });

  // A call is [id, message text]; its answer goes back as "id answer-text".
  document.addEventListener('pavrin:call', (e) => {
    let id;
    let text;
    try {
      [id, text] = JSON.parse(e.detail);
    } catch {
      return;
    }
    if (typeof text !== 'string') return;
    const call = documentKey + ':' + nextCall++;
    waiting.set(call, id);
    new Promise((resolve) => resolve(handler.postMessage({ from: location.href, call, text }))).catch(
      (error) => {
        if (waiting.delete(call)) answer(id, JSON.stringify({ ok: false, error: String(error) }));
      },
    );
  });
})();
