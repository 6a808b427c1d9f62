// What the page does with the native side's events, and the follow-up field's life after an answer.

export const FOLLOW_UP_LIFE = 45000;
export const ERROR_MOOD_TIME = 5000;

// Cuts a bracketed tag at the very end of a streamed text, finished or still open.
export function trimPartial(text) {
  return text.replace(/\s*\[[^\]]*\]?\s*$/, '');
}

// The monitor rectangle of an answer, or the page's screen when the answer has none.
export function answerMonitor(payload, screen) {
  const m = payload.monitor;
  if (Array.isArray(m) && m.length === 4) return m;
  return [0, 0, screen.width, screen.height];
}

// A screenshot point in screen pixels, or null. A coordinate the native side could not write as a
// number arrives as null and leaves the answer without a point.
export function screenPoint(payload, screen) {
  const point = payload.point;
  if (!Array.isArray(point)) return null;
  const [mx, my, mw, mh] = answerMonitor(payload, screen);
  const x = mx + (point[0] * mw) / payload.width;
  const y = my + (point[1] * mh) / payload.height;
  if (typeof point[0] !== 'number' || typeof point[1] !== 'number') return null;
  if (!Number.isFinite(x) || !Number.isFinite(y)) return null;
  return [x, y];
}

// Subscribes the controller to the native side's events, in the order the page relies on.
// `env` gives setTimeout, clearTimeout and the screen.
export function wireEvents(controller, invoke, listen, env) {
  let followUpTimer = null;
  const cancelFollowUp = () => {
    if (followUpTimer === null) return;
    env.clearTimeout(followUpTimer);
    followUpTimer = null;
  };
  const ignore = () => {};

  async function onAnswer(payload) {
    if (payload && typeof payload === 'object' && Object.hasOwn(payload, 'error')) {
      controller.setState('sad');
      controller.say(String(payload.error), ERROR_MOOD_TIME);
      env.setTimeout(() => controller.setState('idle'), ERROR_MOOD_TIME);
      return;
    }
    cancelFollowUp();
    controller.setState('talking');
    const point = screenPoint(payload, env.screen);
    const text = String(payload.text ?? '');
    const anchor = await controller.answer(text, point);
    controller.setState('idle');
    // The consent the confirm label asks for goes back with it: the native side shows the label
    // only while that consent still waits. A label asks about the text above it: when something
    // else took the bubble meanwhile (an error said over the typing, a release), the row comes
    // without it.
    const own = controller.holds(text);
    invoke('follow_up', {
      at: [anchor.x, anchor.y],
      confirm: own ? payload.confirm ?? null : null,
      consent: own ? payload.consent ?? null : null,
    }).catch(ignore);
    followUpTimer = env.setTimeout(() => {
      followUpTimer = null;
      invoke('follow_up', { at: null, confirm: null }).catch(ignore);
      controller.release();
    }, FOLLOW_UP_LIFE);
  }

  listen('pointer', ({ payload }) => controller.setPointer(payload[0], payload[1]));
  listen('power-saver', ({ payload }) => controller.setPowerSaver(payload));
  invoke('power_saver', {}).then((on) => controller.setPowerSaver(on), ignore);
  listen('fullscreen', ({ payload }) => controller.setPaused(payload));
  listen('listening', () => controller.setState('listening'));
  listen('thinking', () => {
    cancelFollowUp();
    controller.setState('thinking');
  });
  listen('partial', ({ payload }) => controller.write(trimPartial(String(payload))));
  listen('answer', ({ payload }) => onAnswer(payload));
  listen('feedback', ({ payload }) => {
    cancelFollowUp();
    if (payload === 'good') controller.say('Avec plaisir !', 1500);
    else if (payload === 'close') controller.release();
  });
}
