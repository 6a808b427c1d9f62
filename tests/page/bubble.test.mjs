import { test } from 'node:test';
import assert from 'node:assert/strict';

import { bubbleSides } from '../../page/src/bubble.js';
import { makeGhost } from './fake_env.mjs';

test('typing shows two characters every 30 ms and stops once the text is out', async () => {
  const g = await makeGhost();
  g.controller.write('abcdefg');
  assert.equal(g.element.classList.contains('show'), true);
  const seen = [];
  for (let i = 0; i < 5; i++) {
    await g.env.advance(30);
    seen.push([g.element.textContent, g.bubble.isTyping()]);
  }
  assert.deepEqual(seen, [
    ['ab', true],
    ['abcd', true],
    ['abcdef', true],
    ['abcdefg', true],
    ['abcdefg', false],
  ]);
});

test('a new text goes on from the displayed part or restarts typing', async (t) => {
  // The first text is written and typed for 60 ms: "Bonj" is displayed.
  const cases = [
    { second: 'Bonjour à toi', next: 'Bonjou', why: 'longer text with the displayed start' },
    { second: 'Bonj', next: 'Bonj', why: 'the displayed text itself types nothing new' },
    { second: 'Bonsoir', next: 'Bo', why: 'a different text restarts' },
    { second: 'Bon', next: 'Bo', why: 'a shorter text restarts' },
    { second: 'Bonjour', next: 'Bonjou', why: 'the same text goes on' },
  ];
  for (const c of cases) {
    await t.test(c.why, async () => {
      const g = await makeGhost();
      g.controller.write('Bonjour');
      await g.env.advance(60);
      assert.equal(g.element.textContent, 'Bonj');
      g.controller.write(c.second);
      await g.env.advance(30);
      assert.equal(g.element.textContent, c.next);
      await g.env.advance(1000);
      assert.equal(g.element.textContent, c.second);
    });
  }
});

test('the bubble takes the side and height that keep it on the monitor', () => {
  const cases = [
    // ghost x, y, monitor left, top, width -> left/right, top/bottom
    { at: [500, 600], mon: [0, 0, 1920], side: 'right', below: false },
    { at: [1540, 600], mon: [0, 0, 1920], side: 'right', below: false }, // 380 px left: fits
    { at: [1541, 600], mon: [0, 0, 1920], side: 'left', below: false },
    { at: [500, 219], mon: [0, 0, 1920], side: 'right', below: true },
    { at: [500, 220], mon: [0, 0, 1920], side: 'right', below: false },
    { at: [-700, -700], mon: [-1280, -1024, 1280], side: 'right', below: false },
    { at: [-200, -1000], mon: [-1280, -1024, 1280], side: 'left', below: true },
  ];
  for (const c of cases) {
    const css = bubbleSides(c.at[0], c.at[1], ...c.mon);
    const want = {
      left: c.side === 'right' ? '494px' : '',
      right: c.side === 'left' ? '494px' : '',
      top: c.below ? '290px' : '',
      bottom: c.below ? '' : '280px',
    };
    assert.deepEqual(css, want, JSON.stringify(c));
  }
});

test('placeBubble asks for the monitor under the rounded point and falls back to the screen', async () => {
  const g = await makeGhost({ monitorRect: null, screen: { width: 1000, height: 800 } });
  await g.bubble.placeBubble(700.5, 100.4);
  assert.deepEqual(g.monitorCalls, [[701, 100]]);
  // 700.5 + 380 is beyond the 1000 px screen: left side; 100 below the top: below.
  assert.equal(g.element.style.right, '494px');
  assert.equal(g.element.style.top, '290px');

  const h = await makeGhost({ monitorRect: [1000, 0, 2000, 1200] });
  await h.bubble.placeBubble(1200, 700);
  assert.equal(h.element.style.left, '494px');
  assert.equal(h.element.style.bottom, '280px');
});

test('an answer with a point flies there, points, and resolves to the anchor under the bubble', async () => {
  const g = await makeGhost();
  await g.env.advance(100);
  g.element.rect = { left: 494, top: 200, right: 700, bottom: 250.4 };
  let anchor = null;
  g.controller.answer('Cliquez ici.', [800, 500]).then((a) => (anchor = a));
  assert.equal(g.element.textContent, '');
  await g.env.advance(0);
  assert.equal(g.motion.state.mode, 'flying');
  assert.deepEqual(g.monitorCalls.at(-1), [846, 448]);
  await g.env.advance(1600);
  assert.equal(g.motion.state.mode, 'pointing');
  assert.deepEqual(g.motion.state.ghost, { x: 846, y: 448 });
  await g.env.advance(1000);
  // 846 - 450 + 494 and 448 - 240 + 250.4 + 8, rounded.
  assert.deepEqual(anchor, { x: 890, y: 466 });
});

test('release flies a pointing ghost back beside the pointer and lets it follow again', async () => {
  const g = await makeGhost();
  g.controller.answer('Là.', [300, 300]);
  await g.env.advance(2000);
  assert.equal(g.motion.state.mode, 'pointing');
  g.controller.setPointer(1000, 700);
  g.controller.release();
  assert.equal(g.element.classList.contains('show'), false);
  assert.equal(g.motion.state.mode, 'flying');
  assert.deepEqual([g.motion.state.flight.tx, g.motion.state.flight.ty], [1090, 775]);
  assert.equal(g.motion.state.flight.isReturn, true);
  await g.env.advance(1100);
  assert.equal(g.motion.state.mode, 'follow');
});

test('an answer without a point waits in place until released', async (t) => {
  await t.test('from follow', async () => {
    const g = await makeGhost();
    g.controller.answer('Bonjour', null);
    assert.equal(g.motion.state.mode, 'waiting');
    g.controller.release();
    assert.equal(g.motion.state.mode, 'follow');
  });
  await t.test('while pointing it stays at the spot', async () => {
    const g = await makeGhost();
    g.controller.answer('Là.', [300, 300]);
    await g.env.advance(2000);
    g.controller.answer('Et encore.', null);
    await g.env.advance(1000);
    assert.equal(g.motion.state.mode, 'pointing');
    assert.deepEqual(g.motion.state.ghost, { x: 346, y: 248 });
  });
});

test('say releases after its own duration, counted from the start of typing', async () => {
  const g = await makeGhost();
  g.controller.say('Coucou', 1500);
  await g.env.advance(1499);
  assert.equal(g.element.classList.contains('show'), true);
  g.controller.say('Re-coucou', 1000); // replaces the text and the release
  await g.env.advance(999);
  assert.equal(g.element.classList.contains('show'), true);
  await g.env.advance(1);
  assert.equal(g.element.classList.contains('show'), false);
  assert.equal(g.element.textContent, 'Re-coucou'); // kept while it fades out
});

test('a newer answer replaces the older one, which never resolves', async () => {
  const g = await makeGhost();
  const resolved = [];
  g.controller.answer('Une longue première réponse', null).then(() => resolved.push('first'));
  await g.env.advance(60);
  g.controller.answer('Seconde', null).then(() => resolved.push('second'));
  await g.env.advance(2000);
  assert.deepEqual(resolved, ['second']);
});
