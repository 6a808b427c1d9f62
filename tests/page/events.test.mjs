import { test } from 'node:test';
import assert from 'node:assert/strict';

import { screenPoint, trimPartial, wireEvents } from '../../page/src/events.js';
import { makeGhost } from './fake_env.mjs';

// The page's link with recorders: `emit` plays the native side.
function fakeLink({ powerSaverReply = Promise.resolve(false) } = {}) {
  const handlers = new Map();
  const log = [];
  const invoked = [];
  return {
    log,
    invoked,
    listen(name, handler) {
      log.push(`listen ${name}`);
      handlers.set(name, handler);
      return () => handlers.delete(name);
    },
    invoke(name, args) {
      log.push(`invoke ${name}`);
      if (name === 'power_saver') return powerSaverReply;
      invoked.push([name, args]);
      return Promise.resolve(null);
    },
    emit(name, payload) {
      handlers.get(name)?.({ event: name, payload });
    },
    followUps: () => invoked.filter(([name]) => name === 'follow_up').map(([, args]) => args),
  };
}

async function wired(options = {}) {
  const g = await makeGhost(options);
  const link = fakeLink(options);
  wireEvents(g.controller, link.invoke, link.listen, g.env);
  return { ...g, link };
}

const answerPayload = (text, extra = {}) => ({
  confirm: null,
  height: 1,
  monitor: null,
  point: null,
  text,
  width: 1,
  ...extra,
});

test('start-up subscribes and asks for the power-saver state in order', async () => {
  const { link, motion } = await wired({ powerSaverReply: Promise.resolve(true) });
  assert.deepEqual(link.log, [
    'listen pointer',
    'listen power-saver',
    'invoke power_saver',
    'listen fullscreen',
    'listen listening',
    'listen thinking',
    'listen partial',
    'listen answer',
    'listen feedback',
  ]);
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(motion.state.powerSaver, true);

  const failing = await wired({ powerSaverReply: Promise.reject('boom') });
  await new Promise((resolve) => setImmediate(resolve));
  assert.equal(failing.motion.state.powerSaver, false);
});

test('events drive the controller', async () => {
  const g = await wired();
  g.link.emit('pointer', [300, 200]);
  assert.deepEqual(g.motion.state.pointer, { x: 300, y: 200 });
  g.link.emit('power-saver', true);
  assert.equal(g.motion.state.powerSaver, true);
  g.link.emit('fullscreen', true);
  assert.equal(g.motion.state.paused, true);
  g.link.emit('fullscreen', false);
  assert.equal(g.motion.state.paused, false);
  g.link.emit('listening', null);
  assert.equal(g.motion.state.mood, 'listening');
  g.link.emit('thinking', null);
  assert.equal(g.motion.state.mood, 'thinking');
  g.link.emit('partial', 'Je regarde [POINT:12');
  await g.env.advance(1000);
  assert.equal(g.element.textContent, 'Je regarde');
});

test('a partial text loses only its last bracketed tag and the space around it', () => {
  const cases = [
    ['Cliquez sur OK [POINT:120,40:OK]', 'Cliquez sur OK'],
    ['Cliquez sur OK [POINT:120,4', 'Cliquez sur OK'],
    ['Cliquez sur OK [', 'Cliquez sur OK'],
    ['Cliquez sur OK [POINT:1,2:OK]  \n', 'Cliquez sur OK'],
    ['Voir [note] puis la suite', 'Voir [note] puis la suite'],
    ['A [x] et B [y]', 'A [x] et B'],
    ['Sans balise', 'Sans balise'],
    ['Ligne\n', 'Ligne\n'],
    ['', ''],
  ];
  for (const [input, want] of cases) assert.equal(trimPartial(input), want, JSON.stringify(input));
});

test('a screenshot point is scaled onto the monitor it was taken of', () => {
  const screen = { width: 1280, height: 720 };
  const cases = [
    { p: { point: [100, 50, 'OK'], monitor: [0, 0, 1920, 1080], width: 960, height: 540 }, want: [200, 100] },
    { p: { point: [100, 50, 'OK'], monitor: [-1920, -200, 1920, 1080], width: 1920, height: 1080 }, want: [-1820, -150] },
    { p: { point: [0, 0, ''], monitor: [1920, 0, 2560, 1440], width: 1280, height: 720 }, want: [1920, 0] },
    { p: { point: [64, 36, ''], monitor: null, width: 128, height: 72 }, want: [640, 360] },
    { p: { point: [0.5, 0.25, ''], width: 1, height: 1 }, want: [640, 180] }, // reopen form
    { p: { point: null, monitor: [0, 0, 10, 10], width: 1, height: 1 }, want: null },
    { p: { point: [null, 36, 'x'], monitor: [0, 0, 10, 10], width: 1, height: 1 }, want: null },
  ];
  for (const c of cases) assert.deepEqual(screenPoint(c.p, screen), c.want, JSON.stringify(c.p));
});

test('a typed answer sends its follow-up and hides it 45 s later', async () => {
  const g = await wired();
  g.link.emit('thinking', null);
  g.link.emit('answer', answerPayload('Voilà.', { confirm: '✅ Autoriser à remplir', consent: 7 }));
  assert.equal(g.motion.state.mood, 'talking');
  await g.env.advance(500);
  assert.equal(g.motion.state.mood, 'idle');
  const [first] = g.link.followUps();
  assert.equal(first.confirm, '✅ Autoriser à remplir');
  // The consent the label asks for goes back with it, so that only its own wait is armed.
  assert.equal(first.consent, 7);
  // Bubble at its fake rectangle: 8 px under its bottom-left corner, from the ghost's spot.
  const { ghost } = g.motion.state;
  assert.deepEqual(first.at, [Math.round(ghost.x - 450 + 494), Math.round(ghost.y - 240 + 340 + 8)]);
  await g.env.advance(44400);
  assert.equal(g.link.followUps().length, 1);
  assert.equal(g.element.classList.contains('show'), true);
  await g.env.advance(300);
  assert.deepEqual(g.link.followUps()[1], { at: null, confirm: null });
  assert.equal(g.element.classList.contains('show'), false);
});

test('the reopen form is shown like an answer and its follow-up has no confirm label', async () => {
  const g = await wired();
  g.link.emit('answer', { height: 1, point: null, text: 'Ancienne réponse', width: 1 });
  await g.env.advance(1000);
  assert.equal(g.element.textContent, 'Ancienne réponse');
  assert.equal(g.link.followUps()[0].confirm, null);
  assert.equal(g.link.followUps()[0].consent, null);
});

test('what cancels the follow-up timer', async (t) => {
  // Each case: the event 10 s after a typed answer; then whether the 45 s timer still hides it.
  const cases = [
    { name: 'thinking', send: (l) => l.emit('thinking', null), fires: false, shown: true },
    { name: 'feedback confirm', send: (l) => l.emit('feedback', 'confirm'), fires: false, shown: true },
    { name: 'feedback cancel', send: (l) => l.emit('feedback', 'cancel'), fires: false, shown: true },
    { name: 'feedback good', send: (l) => l.emit('feedback', 'good'), fires: false, shown: false },
    { name: 'feedback close', send: (l) => l.emit('feedback', 'close'), fires: false, shown: false },
    { name: 'a partial text', send: (l) => l.emit('partial', 'Encore'), fires: true, shown: false },
    { name: 'a say', send: (l, c) => c.say('Coucou', 60000), fires: true, shown: false },
    { name: 'the pointer', send: (l) => l.emit('pointer', [5, 5]), fires: true, shown: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const g = await wired();
      g.link.emit('answer', answerPayload('Réponse.'));
      await g.env.advance(10000);
      assert.equal(g.link.followUps().length, 1);
      c.send(g.link, g.controller);
      await g.env.advance(40000);
      const hidden = g.link.followUps().some((f) => f.at === null);
      assert.equal(hidden, c.fires);
      assert.equal(g.element.classList.contains('show'), c.shown);
    });
  }
  await t.test('a newer answer', async () => {
    const g = await wired();
    g.link.emit('answer', answerPayload('Première.'));
    await g.env.advance(30000);
    g.link.emit('answer', answerPayload('Seconde.'));
    await g.env.advance(30000); // the first timer would have fired at 45 s
    assert.equal(g.link.followUps().filter((f) => f.at === null).length, 0);
    await g.env.advance(16000);
    assert.equal(g.link.followUps().filter((f) => f.at === null).length, 1);
  });
});

test('feedback "good" thanks for 1.5 s and then releases', async () => {
  const g = await wired();
  g.link.emit('answer', answerPayload('Réponse.'));
  await g.env.advance(1000);
  g.link.emit('feedback', 'good');
  await g.env.advance(1000);
  assert.equal(g.element.textContent, 'Avec plaisir !');
  await g.env.advance(600);
  assert.equal(g.element.classList.contains('show'), false);
});

test('an error is shown sad for 5 s, then the ghost is released and idle again', async () => {
  const g = await wired();
  g.link.emit('answer', answerPayload('Regardez ici.', { point: [400, 300, 'OK'], width: 1920, height: 1080, monitor: [0, 0, 1920, 1080] }));
  await g.env.advance(3000);
  assert.equal(g.motion.state.mode, 'pointing');
  g.link.emit('answer', { error: 'Capture d’écran impossible' });
  assert.equal(g.motion.state.mood, 'sad');
  await g.env.advance(1000);
  assert.equal(g.element.textContent, 'Capture d’écran impossible');
  await g.env.advance(4100);
  assert.equal(g.motion.state.mood, 'idle');
  assert.equal(g.element.classList.contains('show'), false);
  assert.equal(g.motion.state.mode, 'flying'); // on its way back to the pointer
  await g.env.advance(1100);
  assert.equal(g.motion.state.mode, 'follow');
});

test('a confirm label comes only under its own answer\'s text', async (t) => {
  const fill = { confirm: '✅ Autoriser à remplir', consent: 4 };
  const long = 'Je remplis ton adresse dans le champ « Courriel » du formulaire, tu n’as qu’à autoriser.';
  const pointed = { point: [1500, 900, 'OK'], width: 1920, height: 1080, monitor: [0, 0, 1920, 1080] };
  // Each case: what happens 300 ms after the answer starts, and whether the label still comes.
  const cases = [
    { name: 'nothing', send: () => {}, payload: fill, labelled: true },
    { name: 'an error said over the typing', send: (l) => l.emit('answer', { error: 'micro indisponible : absent' }), payload: fill, labelled: false },
    { name: 'a say over the typing', send: (l, c) => c.say('je n’ai rien entendu', 5000), payload: fill, labelled: false },
    { name: 'a release during the flight', send: (l, c) => c.release(), payload: { ...fill, ...pointed }, labelled: false },
    { name: 'an error, then its own text back', send: (l, c) => { c.say('oups', 5000); c.write(long); }, payload: fill, labelled: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const g = await wired();
      g.link.emit('answer', answerPayload(long, c.payload));
      await g.env.advance(300);
      c.send(g.link, g.controller);
      await g.env.advance(6000);
      const rows = g.link.followUps().filter((f) => f.at !== null);
      assert.equal(rows.length, 1);
      assert.equal(rows[0].confirm, c.labelled ? fill.confirm : null);
      assert.equal(rows[0].consent, c.labelled ? fill.consent : null);
    });
  }
});

test('a release during the outgoing flight still lands, points and sends the follow-up', async () => {
  const g = await wired();
  g.link.emit('answer', answerPayload('Ici.', { point: [1500, 900, 'OK'], width: 1920, height: 1080, monitor: [0, 0, 1920, 1080] }));
  await g.env.advance(300);
  assert.equal(g.motion.state.mode, 'flying');
  g.controller.release();
  assert.equal(g.element.classList.contains('show'), false);
  await g.env.advance(1500);
  assert.equal(g.motion.state.mode, 'pointing');
  assert.equal(g.link.followUps().length, 1);
});

test('an answer overtaken by a newer one sends no follow-up of its own', async () => {
  const g = await wired();
  g.link.emit('answer', answerPayload('Une première réponse assez longue pour être coupée.'));
  await g.env.advance(90);
  g.link.emit('answer', answerPayload('Seconde.'));
  await g.env.advance(50000);
  assert.equal(g.link.followUps().filter((f) => f.at !== null).length, 1);
});

test('only the newest answer sends a follow-up and owns the follow-up timer', async (t) => {
  const pointed = { point: [1500, 900, 'OK'], width: 1920, height: 1080, monitor: [0, 0, 1920, 1080] };
  // The older answer is emitted first, the newer one `gap` ms later.
  const cases = [
    {
      name: 'a newer answer with a point, typed before it lands',
      older: answerPayload('Une première réponse.', { confirm: 'A', consent: 1 }),
      newer: answerPayload('Ici.', { confirm: 'B', consent: 2, ...pointed }),
      gap: 30,
      mode: 'pointing',
    },
    {
      name: 'a newer answer without a point while the older one flies',
      older: answerPayload('Là.', { confirm: 'A', consent: 1, ...pointed }),
      newer: answerPayload('Une seconde réponse bien plus longue que le vol.', {
        confirm: 'B',
        consent: 2,
      }),
      gap: 100,
      mode: 'pointing', // the older flight still lands and points
    },
    {
      name: 'a newer answer without a point while the older one waits for its monitor',
      older: answerPayload('Là.', { confirm: 'A', consent: 1, ...pointed }),
      newer: answerPayload('Seconde.', { confirm: 'B', consent: 2 }),
      gap: 0,
      mode: 'waiting', // no flight for the older answer
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const g = await wired();
      await g.env.advance(200);
      g.link.emit('answer', c.older);
      if (c.gap) await g.env.advance(c.gap);
      g.link.emit('answer', c.newer);
      await g.env.advance(300);
      // Until the newer one is typed and has landed, the ghost is still talking.
      if (c.newer.point) assert.equal(g.motion.state.mood, 'talking');
      await g.env.advance(3000);
      assert.equal(g.motion.state.mode, c.mode);
      const shown = g.link.followUps().filter((f) => f.at !== null);
      assert.deepEqual(shown.map((f) => [f.confirm, f.consent]), [['B', 2]]);
      // A feedback cancels the one timer there is: nothing hides the bubble afterwards.
      g.link.emit('feedback', 'confirm');
      await g.env.advance(60000);
      assert.equal(g.link.followUps().filter((f) => f.at === null).length, 0);
      assert.equal(g.element.classList.contains('show'), true);
    });
  }
});

test('the bubble keeps the placement of the newest answer whatever order the monitors come back in', async (t) => {
  // Two monitors side by side; each monitor_at reply waits until the test sends it.
  const monitors = [
    [0, 0, 1920, 1080],
    [1920, 0, 1920, 1080],
  ];
  const under = (x) => monitors.find(([mx, , mw]) => x >= mx && x < mx + mw) ?? monitors[0];
  // The older answer points low on the left monitor (bubble right of the ghost, above it), the
  // newer one near the top right corner of the right monitor (bubble left of it, below it).
  const older = answerPayload('Là.', { point: [200, 600, 'A'], width: 1920, height: 1080, monitor: monitors[0] });
  const newer = answerPayload('Ici.', { point: [1780, 100, 'B'], width: 1920, height: 1080, monitor: monitors[1] });
  const newest = { left: '', right: '494px', top: '290px', bottom: '' };
  const cases = [
    { name: 'the older replies arrive last', order: (pending) => [pending[2], pending[0], pending[1]] },
    { name: 'the replies arrive in order', order: (pending) => pending },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const pending = [];
      const g = await wired({
        monitorAt: (x, y) => new Promise((resolve) => pending.push(() => resolve(under(x, y)))),
      });
      // Hidden bubble: the older answer asks for the ghost's monitor and for its spot's.
      g.link.emit('answer', older);
      await g.env.advance(10);
      g.link.emit('answer', newer);
      await g.env.advance(10);
      assert.deepEqual(g.monitorCalls.slice(1), [
        [246, 548],
        [3746, 48],
      ]);
      assert.equal(pending.length, 3);
      for (const send of c.order(pending)) {
        send();
        await g.env.advance(1);
      }
      const { left, right, top, bottom } = g.element.style;
      assert.deepEqual({ left, right, top, bottom }, newest);
      // The newer answer flies to its spot and alone sends a follow-up.
      await g.env.advance(3000);
      assert.deepEqual([Math.round(g.motion.state.ghost.x), Math.round(g.motion.state.ghost.y)], [3746, 48]);
      assert.equal(g.link.followUps().length, 1);
    });
  }
});
