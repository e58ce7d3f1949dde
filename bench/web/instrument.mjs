// Script added to both pages before their own: a requestAnimationFrame
// counter, live blob URLs, the time stamps of the last click, double-click and
// key, and a wait for a condition that resolves with the time of the frame
// after the one in which it first held (the frame that shows it).
export const INSTRUMENT = () => {
  const bench = {
    frames: 0,
    live: new Set(),
    lastClick: NaN,
    lastDblClick: NaN,
    lastKey: NaN,
  };
  window.__bench = bench;
  const create = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (object) => {
    const url = create(object);
    bench.live.add(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    bench.live.delete(url);
    revoke(url);
  };
  const tick = () => {
    bench.frames++;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  addEventListener("click", (e) => { bench.lastClick = e.timeStamp; }, true);
  addEventListener("dblclick", (e) => { bench.lastDblClick = e.timeStamp; }, true);
  addEventListener("keydown", (e) => { bench.lastKey = e.timeStamp; }, true);

  bench.until = (check, ms) =>
    new Promise((resolve) => {
      const deadline = performance.now() + ms;
      const step = () => {
        let held = false;
        try {
          held = check();
        } catch {
          held = false;
        }
        if (held) requestAnimationFrame((shown) => resolve(shown));
        else if (performance.now() > deadline) resolve(null);
        else requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });

  const onScreen = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth;
  };
  const loaded = (img) => img && img.complete && img.naturalWidth > 0;
  bench.tilesOnScreen = (tileSelector) => [...document.querySelectorAll(tileSelector)].filter(onScreen).length;
  // Tiles on screen when every one of them shows a loaded picture, else 0.
  bench.inViewPictured = (tileSelector, imgSelector) => {
    let count = 0;
    for (const tile of document.querySelectorAll(tileSelector)) {
      if (!onScreen(tile)) continue;
      if (!loaded(tile.querySelector(imgSelector))) return 0;
      count++;
    }
    return count;
  };
  // Images pointing at a blob URL, decoded yet or not (one may be mid-swap).
  bench.picturesShown = () => [...document.images].filter((i) => i.src.startsWith("blob:")).length;
  bench.loaded = loaded;
};
