// For the tests only, run in the page once it has loaded: the page's module exports as
// globals, so a test's page script reads `ST`, `ui` or `renderList` by name. The page itself
// has no globals but the bridge. ST and lang can be assigned (through their owners' setters);
// every other name is read-only. Evaluates to a promise that settles once they are defined.
(async () => {
  const load = (name) => import(new URL(name + '.js', document.baseURI).href);
  const [state, page, i18n, platform, status, locations, mapView, drawers, onboarding] =
    await Promise.all(
      [
        'state',
        'page',
        'i18n',
        'platform',
        'status',
        'locations',
        'map-view',
        'drawers',
        'onboarding',
      ].map(load),
    );
  const [map, morph, applications] = await Promise.all(['map', 'morph', 'applications'].map(load));
  const define = (name, get, set) =>
    Object.defineProperty(window, name, { get, set, configurable: true });
  for (const mod of [
    state,
    page,
    i18n,
    platform,
    status,
    locations,
    mapView,
    drawers,
    onboarding,
  ]) {
    for (const name of Object.keys(mod)) if (name !== 'debug') define(name, () => mod[name]);
  }
  define(
    'ST',
    () => state.ST,
    (v) => state.setState(v),
  );
  define(
    'lang',
    () => page.lang,
    (v) => page.setLanguage(v),
  );
  define('PnMap', () => map);
  define('PnMorph', () => morph);
  define('PavrinApps', () => applications);
  define('PnOnboarding', () => onboarding);
  return true;
})();
