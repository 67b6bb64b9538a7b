// Finds visible text that its own box cuts: for every text in view, the nearest box that hides
// its overflow must hold the letters' ink (descenders and accents included), not only the
// line's box. Runs in the page (page.evaluate(cutText, selector)); the argument limits the
// search to the elements it selects, the whole page without one.
export function cutText(scope) {
  const bad = [];
  const ctx = document.createElement('canvas').getContext('2d');
  const name = (el) =>
    el.tagName.toLowerCase() +
    (el.id ? '#' + el.id : '') +
    (typeof el.className === 'string' && el.className.trim()
      ? '.' + el.className.trim().split(/\s+/).join('.')
      : '');
  const hides = (v) => v === 'hidden' || v === 'clip';
  const scrolls = (v) => v === 'auto' || v === 'scroll';
  const roots = scope ? [...document.querySelectorAll(scope)] : [document.body];
  for (const root of roots) {
    const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      const host = node.parentElement;
      if (!node.data.trim() || !host || host.closest('svg, script, style, template, option'))
        continue;
      if (!host.checkVisibility({ visibilityProperty: true, opacityProperty: true })) continue;
      // Its own box: the nearest one that clips or scrolls (text scrolled away is not cut).
      let box = host;
      let cs = getComputedStyle(box);
      while (
        box.parentElement &&
        !hides(cs.overflowX) &&
        !hides(cs.overflowY) &&
        !scrolls(cs.overflowX) &&
        !scrolls(cs.overflowY)
      ) {
        box = box.parentElement;
        cs = getComputedStyle(box);
      }
      if (!box.parentElement || scrolls(cs.overflowX) || scrolls(cs.overflowY)) continue;
      const b = box.getBoundingClientRect();
      const clip = {
        left: b.left + box.clientLeft,
        top: b.top + box.clientTop,
        right: b.left + box.clientLeft + box.clientWidth,
        bottom: b.top + box.clientTop + box.clientHeight,
      };
      const hs = getComputedStyle(host);
      ctx.font = `${hs.fontStyle} ${hs.fontWeight} ${hs.fontSize} ${hs.fontFamily}`;
      const m = ctx.measureText(node.data.trim());
      const range = document.createRange();
      range.selectNodeContents(node);
      const what = `${name(box)} cuts "${node.data.trim().slice(0, 40)}"`;
      for (const r of range.getClientRects()) {
        if (r.width === 0) continue;
        // The line's box starts at the font's ascent above the baseline.
        const baseline = r.top + m.fontBoundingBoxAscent;
        const top = baseline - m.actualBoundingBoxAscent;
        const bottom = baseline + m.actualBoundingBoxDescent;
        if (hides(cs.overflowY) && (top < clip.top - 0.5 || bottom > clip.bottom + 0.5)) {
          bad.push(
            `${what} vertically: ink ${top.toFixed(1)}..${bottom.toFixed(1)}, box ${clip.top.toFixed(1)}..${clip.bottom.toFixed(1)}`,
          );
          break;
        }
        // Sideways only where no ellipsis says that the text goes on.
        if (
          hides(cs.overflowX) &&
          cs.textOverflow !== 'ellipsis' &&
          (r.left < clip.left - 0.5 || r.right > clip.right + 0.5)
        ) {
          bad.push(
            `${what} sideways: text ${r.left.toFixed(1)}..${r.right.toFixed(1)}, box ${clip.left.toFixed(1)}..${clip.right.toFixed(1)}`,
          );
          break;
        }
      }
    }
  }
  return bad;
}
