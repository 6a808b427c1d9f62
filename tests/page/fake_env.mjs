// A page environment without a browser: a virtual clock that drives timeouts, intervals and
// animation frames (one display refresh every 1000/60 ms), a bubble element and a recording scene.
import { createGhostScene } from '../../page/src/scene.js';

export const REFRESH = 1000 / 60;

export function createFakeEnv({ screen = { width: 1920, height: 1080 }, random = () => 0.5 } = {}) {
  let now = 1000;
  let nextId = 1;
  const pending = new Map(); // id -> {kind, due, fn, every}
  const misuse = [];

  function add(kind, fn, delay, every) {
    const id = nextId++;
    pending.set(id, { kind, due: now + Math.max(0, delay), fn, every });
    return id;
  }
  function clear(kind, id) {
    const entry = pending.get(id);
    if (!entry) return;
    if (entry.kind !== kind) {
      misuse.push(`${kind} cancel on a ${entry.kind}`);
      return;
    }
    pending.delete(id);
  }
  const flush = () => new Promise((resolve) => setImmediate(resolve));

  const env = {
    screen,
    random,
    misuse,
    renders: 0,
    now: () => now,
    setTimeout: (fn, ms) => add('timeout', fn, ms),
    clearTimeout: (id) => clear('timeout', id),
    setInterval: (fn, ms) => add('interval', fn, ms, ms),
    clearInterval: (id) => clear('interval', id),
    // The next display refresh strictly after now.
    requestAnimationFrame: (fn) => {
      let k = Math.floor(now / REFRESH);
      while (k * REFRESH <= now + 1e-6) k += 1;
      return add('frame', fn, k * REFRESH - now);
    },
    cancelAnimationFrame: (id) => clear('frame', id),
    count: (kind) => [...pending.values()].filter((e) => e.kind === kind).length,
    nextDue: (kind) =>
      Math.min(...[...pending.values()].filter((e) => e.kind === kind).map((e) => e.due)),
    // Runs everything due within `ms`, in time order, letting promises settle in between.
    async advance(ms) {
      const end = now + ms;
      await flush();
      for (;;) {
        let id = null;
        let best = null;
        for (const [key, entry] of pending) {
          if (entry.due <= end && (best === null || entry.due < best.due)) {
            id = key;
            best = entry;
          }
        }
        if (best === null) break;
        now = Math.max(now, best.due);
        if (best.kind === 'interval') best.due += best.every;
        else pending.delete(id);
        best.fn(now);
        await flush();
      }
      now = end;
      await flush();
    },
  };
  return env;
}

export class FakeElement {
  constructor() {
    this.textContent = '';
    this.style = {};
    this.rect = { left: 494, top: 300, right: 700, bottom: 340 };
    const classes = new Set();
    this.classList = {
      add: (c) => classes.add(c),
      remove: (c) => classes.delete(c),
      contains: (c) => classes.has(c),
    };
  }
  getBoundingClientRect() {
    return { ...this.rect };
  }
}

// The real scene graph, with the draw call counted instead of made.
export function createTestView(env) {
  const view = createGhostScene();
  view.render = () => {
    env.renders += 1;
  };
  return view;
}

// A whole ghost on the fake environment. `monitorRect` answers monitor_at (null: it fails);
// `monitorAt`(x, y), when given, answers in its place with a promise of its own.
export async function makeGhost({
  monitorRect = [0, 0, 1920, 1080],
  monitorAt = null,
  screen,
  start = true,
} = {}) {
  const { assembleGhost } = await import('../../page/src/ghost.js');
  const env = createFakeEnv({ screen });
  const view = createTestView(env);
  const element = new FakeElement();
  const places = [];
  const monitorCalls = [];
  const monitor = (x, y) => {
    monitorCalls.push([x, y]);
    if (monitorAt) return monitorAt(x, y);
    return monitorRect ? Promise.resolve(monitorRect) : Promise.reject('no extension');
  };
  const parts = assembleGhost(view, element, (x, y) => places.push([x, y]), monitor, env);
  if (start) parts.motion.wake();
  return { env, view, element, places, monitorCalls, ...parts };
}
