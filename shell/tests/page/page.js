// Tells the native side once the first page has been drawn.
requestAnimationFrame(() =>
  requestAnimationFrame(() => window.__PAVRIN__.core.invoke('page_ready').catch(() => {})));
