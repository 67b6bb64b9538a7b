// Tells the native side once its scripts run (a hidden window draws nothing, but runs them).
window.__PAVRIN__.core.invoke('page_loaded').catch(() => {});
// Tells the native side once the first page has been drawn.
requestAnimationFrame(() =>
  requestAnimationFrame(() => window.__PAVRIN__.core.invoke('page_ready').catch(() => {})));
