import { test } from 'node:test';
import assert from 'node:assert/strict';

import { createDizzinessDetector } from '../../page/src/dizziness.js';

// Feeds samples every 20 ms; returns the times (ms from the start) at which the detector fired.
function run(pathAt, seconds) {
  const detector = createDizzinessDetector();
  const fired = [];
  for (let ms = 0; ms <= seconds * 1000; ms += 20) {
    const [x, y] = pathAt(ms);
    if (detector.feed(10000 + ms, x, y)) fired.push(ms);
  }
  return fired;
}

const circling = (turnsPerSecond, radius = 120) => (ms) => {
  const a = 2 * Math.PI * turnsPerSecond * (ms / 1000);
  return [600 + radius * Math.cos(a), 400 + radius * Math.sin(a)];
};

// Back and forth along x with `amplitude` px strokes of `strokeMs` each, holding still at the ends
// long enough for the smoothed path to arrive.
const shaking = (amplitude, strokeMs) => (ms) => {
  const stroke = Math.floor(ms / strokeMs);
  const into = Math.min(1, (ms % strokeMs) / (strokeMs * 0.6));
  const from = stroke % 2 === 0 ? 0 : amplitude;
  const to = stroke % 2 === 0 ? amplitude : 0;
  return [500 + from + (to - from) * into, 300];
};

test('circling the pointer more than four full turns within 5 s makes it dizzy', () => {
  const cases = [
    { name: '3.5 turns in 4 s', path: circling(3.5 / 4), seconds: 4, fires: false },
    { name: '5 turns in 4 s', path: circling(5 / 4), seconds: 4, fires: true },
    { name: '6 turns over 10 s, never 4 in 5 s', path: circling(0.6), seconds: 10, fires: false },
    { name: 'small fast circles still count', path: circling(2, 40), seconds: 3, fires: true },
  ];
  for (const c of cases) {
    assert.equal(run(c.path, c.seconds).length > 0, c.fires, c.name);
  }
  // A detection empties the turn list: the next one needs four more turns.
  const fired = run(circling(5), 2);
  assert.equal(fired.length, 2, `fired at ${fired}`);
  assert.ok(fired[0] > 800 && fired[1] - fired[0] > 800, `fired at ${fired}`);
});

test('ten reversals after strokes of 80 px or more within 4 s make it dizzy', () => {
  const cases = [
    { name: '11 strokes of 150 px in 3.3 s', path: shaking(150, 300), seconds: 3.3, fires: true },
    { name: '10 strokes of 150 px: nine reversals', path: shaking(150, 300), seconds: 2.9, fires: false },
    { name: 'strokes of 70 px never count', path: shaking(70, 300), seconds: 8, fires: false },
    { name: 'too slow: 4 s hold fewer than ten', path: shaking(150, 500), seconds: 8, fires: false },
  ];
  for (const c of cases) {
    assert.equal(run(c.path, c.seconds).length > 0, c.fires, c.name);
  }
});

test('shaking right after two full turns waits until those turns leave the 5 s window', () => {
  // Two turns in the first second, then strokes of 200 px: the ten reversals come while the turns
  // still add up to more than 2π, so they are no shake until the turns are older than 5 s.
  const turn = circling(2, 150);
  const shake = shaking(200, 300);
  const fired = run((ms) => (ms < 1000 ? turn(ms) : shake(ms - 1000)), 7);
  assert.ok(fired.length > 0, 'fires in the end');
  assert.ok(fired[0] > 5000, `fired at ${fired}`);
  // The same strokes alone are a shake well before that.
  const alone = run((ms) => shake(ms), 4);
  assert.ok(alone.length > 0 && alone[0] < 4000, `fired at ${alone}`);
});
