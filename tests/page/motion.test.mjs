import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createMotion, DIZZY_TEXT } from '../../page/src/motion.js';
import { createFakeEnv, createTestView, makeGhost } from './fake_env.mjs';

// A motion with a bubble stand-in whose shown and typing flags the test sets.
function bareMotion() {
  const env = createFakeEnv();
  const view = createTestView(env);
  const places = [];
  const said = [];
  const bubble = { shown: false, typing: false };
  const link = {
    isShown: () => bubble.shown,
    isTyping: () => bubble.typing,
    say: (text, ms) => said.push([text, ms]),
  };
  const motion = createMotion(view, env, (x, y) => places.push([x, y]), link);
  return { env, view, places, said, bubble, motion };
}

test('flights last 0.7-1.5 s out and 0.4-1 s back, with arcs of at most 100 and 50 px', () => {
  const cases = [
    { d: 0, isReturn: false, dur: 700, arc: 0 },
    { d: 200, isReturn: false, dur: 700, arc: 50 },
    { d: 650, isReturn: false, dur: 1000, arc: 100 },
    { d: 3000, isReturn: false, dur: 1500, arc: 100 },
    { d: 0, isReturn: true, dur: 400, arc: 0 },
    { d: 200, isReturn: true, dur: 400, arc: 30 },
    { d: 720, isReturn: true, dur: 800, arc: 50 },
    { d: 3000, isReturn: true, dur: 1000, arc: 50 },
  ];
  for (const c of cases) {
    const { motion } = bareMotion();
    motion.state.ghost = { x: 100, y: 500 };
    motion.flyTo(100 + c.d, 500, c.isReturn);
    const f = motion.state.flight;
    assert.ok(Math.abs(f.dur - c.dur) < 1e-9, `${JSON.stringify(c)}: dur ${f.dur}`);
    assert.ok(Math.abs(500 - f.cy - c.arc) < 1e-9, `${JSON.stringify(c)}: arc ${500 - f.cy}`);
    assert.equal(f.cx, 100 + c.d / 2);
  }
});

test('a flight walks its curve and lands on the target exactly once', async () => {
  const { env, motion } = bareMotion();
  motion.state.mode = 'flying';
  motion.state.ghost = { x: 100, y: 500 };
  let landed = 0;
  motion.flyTo(750, 500, false, () => landed++);
  motion.wake();
  let highest = 500;
  for (let i = 0; i < 70; i++) {
    await env.advance(1000 / 60);
    highest = Math.min(highest, motion.state.ghost.y);
  }
  assert.equal(landed, 1);
  assert.deepEqual(motion.state.ghost, { x: 750, y: 500 });
  assert.deepEqual(motion.state.velocity, { x: 0, y: 0 });
  // The curve's top lies half-way to its control point, 100 px up.
  assert.ok(highest < 452 && highest >= 450, `top of the arc ${highest}`);

  // A replaced flight never reports its landing.
  let first = 0;
  let second = 0;
  motion.flyTo(100, 100, false, () => first++);
  motion.flyTo(200, 200, false, () => second++);
  await env.advance(2000);
  assert.deepEqual([first, second], [0, 1]);
});

test('one frame step counts at most three frame units', () => {
  const cases = [
    { gap: 1000 / 60, units: 1 },
    { gap: 50, units: 3 }, // a frame at 20 frames a second
    { gap: 600000, units: 3 }, // after a long pause
  ];
  for (const c of cases) {
    const { env, motion } = bareMotion();
    const { state } = motion;
    state.lastFrame = env.now();
    state.ghost = { x: 0, y: 0 };
    state.pointer.x = 0;
    state.pointer.y = 0;
    // The follow target is 90, 75 away: the first step's velocity is that times 0.06 times r.
    motion.renderFrame(env.now() + c.gap);
    assert.ok(Math.abs(state.velocity.x - 90 * 0.06 * c.units) < 1e-9, `gap ${c.gap}`);
    assert.ok(Math.abs(state.ghost.x - 90 * 0.06 * c.units * c.units) < 1e-9, `gap ${c.gap}`);
  }
});

test('the governor runs at full rate only while something changes', async (t) => {
  // Each case starts from a ghost at rest whose last pointer event is long past (except where set).
  const cases = [
    { name: 'at rest', wait: 50 },
    { name: 'moving', set: (s) => s, speed: 0.06, wait: 'frame' },
    { name: 'barely moving', speed: 0.05, wait: 50 },
    { name: 'mood thinking', set: (s) => (s.mood = 'thinking'), wait: 'frame' },
    { name: 'mode waiting', set: (s) => (s.mode = 'waiting'), wait: 'frame' },
    { name: 'dizzy', set: (s) => (s.dizzy = true), wait: 'frame' },
    { name: 'typing', bubble: { typing: true, shown: true }, wait: 'frame' },
    { name: 'pointer 999 ms ago', pointerAgo: 999, wait: 'frame' },
    { name: 'pointer 1000 ms ago', pointerAgo: 1000, wait: 50 },
    { name: 'asleep', pointerAgo: 120001, wait: 200, asleep: true },
    { name: 'just awake', pointerAgo: 120000, wait: 50 },
    { name: 'bubble shown keeps it awake', pointerAgo: 200000, bubble: { shown: true }, wait: 50 },
    { name: 'sad never sleeps', pointerAgo: 200000, set: (s) => (s.mood = 'sad'), wait: 'frame' },
    { name: 'power saver at rest', saver: true, wait: 100 },
    { name: 'power saver busy', saver: true, speed: 1, wait: 1000 / 30 },
    { name: 'power saver asleep', saver: true, pointerAgo: 130000, wait: 400, asleep: true },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const { env, motion, bubble } = bareMotion();
      const { state } = motion;
      const e = env.now() + 200000;
      state.lastPointer = e - (c.pointerAgo ?? 5000);
      Object.assign(bubble, c.bubble ?? {});
      c.set?.(state);
      motion.setPowerSaver(Boolean(c.saver));
      motion.scheduleFrame(e, c.speed ?? 0);
      assert.equal(state.asleep, Boolean(c.asleep));
      assert.equal(state.fullRate, c.wait === 'frame');
      if (c.wait === 'frame') {
        assert.deepEqual([env.count('frame'), env.count('timeout')], [1, 0]);
      } else {
        assert.deepEqual([env.count('frame'), env.count('timeout')], [0, 1]);
        assert.ok(Math.abs(env.nextDue('timeout') - env.now() - c.wait) < 1e-9);
      }
    });
  }
});

test('an idle ghost falls asleep after two minutes and the next pointer event wakes it', async () => {
  const { env, motion, view } = bareMotion();
  motion.wake();
  await env.advance(119000);
  assert.equal(motion.state.asleep, false);
  await env.advance(2000);
  assert.equal(motion.state.asleep, true);
  assert.equal(view.highlights[0].visible, false); // eyes closed
  const before = env.renders;
  await env.advance(1000);
  assert.ok(env.renders - before >= 4 && env.renders - before <= 5, `${env.renders - before} frames`);

  motion.setPointer(500, 500);
  assert.equal(env.count('frame'), 1, 'a frame at once');
  assert.equal(env.count('timeout'), 0);
  await env.advance(20);
  assert.equal(motion.state.asleep, false);
  assert.equal(motion.state.fullRate, true);
});

test('the window is placed on the first frame and then only when the rounded origin changes', () => {
  const { env, motion, places } = bareMotion();
  const { state } = motion;
  state.mode = 'waiting'; // the position stays where the test puts it
  const frames = [
    { at: [450.2, 240.2], placed: [0, 0] }, // first frame always places
    { at: [450.4, 240.4], placed: null },
    { at: [450.5, 240.4], placed: [1, 0] }, // halves round upward
    { at: [451.4, 239.6], placed: null },
    { at: [447.5, 239.4], placed: [-2, -1] }, // -2.5 rounds up to -2
    { at: [447.6, 238.6], placed: null },
  ];
  let e = env.now();
  for (const f of frames) {
    state.ghost = { x: f.at[0], y: f.at[1] };
    const count = places.length;
    motion.renderFrame((e += 16));
    assert.deepEqual(places.slice(count), f.placed ? [f.placed] : [], JSON.stringify(f));
  }
});

test('the frame loop keeps exactly one wake-up pending and cancels it as the kind it is', async () => {
  const g = await makeGhost();
  const pendingWakeups = () => g.env.count('frame') + g.env.count('timeout');
  g.controller.say('Salut', 3000); // its release timer must survive the wake-ups below
  await g.env.advance(2000); // typing done: the loop is back at 20 frames a second
  assert.equal(g.motion.state.fullRate, false);
  // [step, wake-ups pending after it]; the say's release timer is the one other timeout.
  const steps = [
    [() => g.controller.setState('idle'), 1],
    [() => g.controller.setPointer(10, 10), 1],
    [() => g.controller.setPaused(true), 0],
    [() => g.controller.setPaused(false), 1],
    [() => g.controller.setState('talking'), 1],
    [() => g.controller.setPowerSaver(true), 1],
    [() => g.controller.setState('idle'), 1],
  ];
  for (const [step, wakeups] of steps) {
    step();
    assert.equal(pendingWakeups(), wakeups + 1);
    await g.env.advance(7);
  }
  await g.env.advance(985);
  assert.equal(g.element.classList.contains('show'), false, 'the release timer still fired');
  assert.deepEqual(g.env.misuse, []);
  await g.env.advance(5000);
  assert.equal(pendingWakeups(), 1);
});

test('while paused nothing is drawn or placed, and typing goes on', async () => {
  const g = await makeGhost();
  await g.env.advance(100);
  g.controller.setPaused(true);
  assert.equal(g.env.count('frame') + g.env.count('timeout'), 0);
  const renders = g.env.renders;
  const places = g.places.length;
  g.controller.write('Pendant la pause');
  g.controller.setPointer(100, 100);
  g.controller.setState('thinking');
  await g.env.advance(1000);
  assert.equal(g.env.renders, renders);
  assert.equal(g.places.length, places);
  assert.equal(g.element.textContent, 'Pendant la pause');
  g.controller.setPaused(false);
  await g.env.advance(20);
  assert.equal(g.env.renders, renders + 1);
});

// Pointer samples circling (cx, cy) at `turnsPerSecond`, one every 20 ms.
function circle(motion, env, seconds, turnsPerSecond) {
  return (async () => {
    for (let ms = 0; ms < seconds * 1000; ms += 20) {
      const a = 2 * Math.PI * turnsPerSecond * (ms / 1000);
      motion.setPointer(800 + 150 * Math.cos(a), 500 + 150 * Math.sin(a));
      await env.advance(20);
    }
  })();
}

test('dizziness lasts 3.5 s, is not lengthened while dizzy, and speaks only when free', async (t) => {
  await t.test('following with the bubble hidden', async () => {
    const { env, motion, said, view } = bareMotion();
    motion.wake();
    const start = env.now();
    await circle(motion, env, 1.2, 5); // six turns
    const until = motion.state.dizzyUntil;
    assert.ok(until > 0, 'dizzy');
    const detectedAt = until - 3500;
    assert.ok(detectedAt - start > 800, 'not before four turns');
    assert.deepEqual(said, [[DIZZY_TEXT, 2200]]);
    // Circling on: a second detection within the 3.5 s changes nothing.
    await circle(motion, env, 1.5, 5);
    assert.equal(motion.state.dizzyUntil, until);
    assert.equal(said.length, 1);
    assert.equal(view.stars[0].visible, true);
    assert.equal(motion.state.fullRate, true);
    await env.advance(until - env.now() + 50);
    assert.equal(view.stars[0].visible, false);
  });
  await t.test('with the bubble shown there is no dizzy text', async () => {
    const { env, motion, said, bubble } = bareMotion();
    bubble.shown = true;
    await circle(motion, env, 1.2, 5);
    assert.ok(motion.state.dizzyUntil > 0);
    assert.deepEqual(said, []);
  });
  await t.test('while pointing there is no dizzy text', async () => {
    const { env, motion, said } = bareMotion();
    motion.state.mode = 'pointing';
    await circle(motion, env, 1.2, 5);
    assert.ok(motion.state.dizzyUntil > 0);
    assert.deepEqual(said, []);
  });
});

test('the mood shapes the face, the glow and the decorations', () => {
  const moods = [
    { mood: 'idle', opacity: 0.95, strength: 1, eye: 1, mouthY: 1, dots: false, rings: false },
    { mood: 'sad', opacity: 0.75, strength: 0.4, eye: 0.7, mouthY: 0.6, dots: false, rings: false },
    { mood: 'listening', opacity: 0.95, strength: 1.3, eye: 1, mouthY: 1.6, dots: false, rings: true },
    { mood: 'thinking', opacity: 0.95, strength: 1, eye: 1, mouthY: 1, dots: true, rings: false },
  ];
  for (const m of moods) {
    const { env, motion, view } = bareMotion();
    motion.setState(m.mood);
    motion.renderFrame(env.now() + 16);
    const eye = view.eyes[0];
    assert.ok(Math.abs(eye.scale.y - eye.baseScale.y * m.eye) < 1e-9, m.mood);
    assert.ok(Math.abs(view.mouth.scale.y - view.mouth.baseScale.y * m.mouthY) < 1e-9, m.mood);
    assert.equal(view.bodyMaterial.opacity, m.opacity, m.mood);
    assert.equal(view.uniforms.uStrength.value, m.strength, m.mood);
    assert.equal(view.dots.every((d) => d.visible), m.dots, m.mood);
    assert.equal(view.rings.every((r) => r.visible), m.rings, m.mood);
    assert.equal(view.stars.some((s) => s.visible), false, m.mood);
  }
});
