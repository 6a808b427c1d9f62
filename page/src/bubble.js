// The speech bubble: typing, placement beside the ghost on its monitor, say, answer and release.

export const TYPING_STEP = 30; // ms between two typing steps
export const TYPING_CHARS = 2;
export const SAY_TIME = 3500;
const GAP = 44; // ghost centre to the bubble's near edge
const BUBBLE_WIDEST = 320;
const RIGHT_MARGIN = 16;
const TOP_BAND = 220;
const POINT_SHIFT = { x: 46, y: -52 }; // where the ghost hovers relative to a pointed point
const ANCHOR_DROP = 8;
const WINDOW_ANCHOR = { x: 450, y: 240 };

// Which side of the ghost at (x, y) the bubble takes on the monitor (mx, my, mw): CSS values.
export function bubbleSides(x, y, mx, my, mw) {
  const left = x + GAP + BUBBLE_WIDEST + RIGHT_MARGIN > mx + mw;
  const below = y - my < TOP_BAND;
  return {
    left: left ? '' : '494px',
    right: left ? '494px' : '',
    top: below ? '290px' : '',
    bottom: below ? '' : '280px',
  };
}

// `element`: the bubble's element. `env`: timers and the screen. `monitor`(x, y): a promise of
// [x, y, width, height]. `motion`: the ghost's motion (motion.js).
export function createBubble(element, env, monitor, motion) {
  let fullText = '';
  let shown = 0;
  let typingTimer = null;
  let typingWaiter = null;
  let releaseTimer = null;
  let latestAnswer = 0; // number of the newest answer, the only one that may still resume
  let latestPlacement = 0; // number of the newest placement, the only one whose reply is used

  const isShown = () => element.classList.contains('show');
  const isTyping = () => typingTimer !== null;
  // Whether the bubble's text is `text`, typed or still typing.
  const holds = (text) => fullText === text;

  function typeStep() {
    if (shown >= fullText.length) {
      env.clearInterval(typingTimer);
      typingTimer = null;
      const waiter = typingWaiter;
      typingWaiter = null;
      waiter?.();
      return;
    }
    shown = Math.min(fullText.length, shown + TYPING_CHARS);
    element.textContent = fullText.slice(0, shown);
  }

  function typingDone() {
    if (shown >= fullText.length) return Promise.resolve();
    // A newer wait replaces this one, which then never completes.
    return new Promise((resolve) => {
      typingWaiter = resolve;
    });
  }

  async function placeBubble(x = motion.state.ghost.x, y = motion.state.ghost.y) {
    const ticket = ++latestPlacement;
    let rect;
    try {
      rect = await monitor(Math.round(x), Math.round(y));
    } catch {
      rect = null;
    }
    // Replies may come back in any order: one for an older point must not move the bubble away
    // from where the newest answer put it.
    if (ticket !== latestPlacement) return;
    if (!Array.isArray(rect) || rect.length < 3 || !rect.slice(0, 3).every(Number.isFinite)) {
      rect = [0, 0, env.screen.width, env.screen.height];
    }
    const [mx, my, mw] = rect;
    Object.assign(element.style, bubbleSides(x, y, mx, my, mw));
  }

  function write(text) {
    if (!isShown()) placeBubble();
    if (!text.startsWith(fullText.slice(0, shown))) shown = 0;
    fullText = text;
    element.textContent = fullText.slice(0, shown);
    element.classList.add('show');
    if (!isTyping()) typingTimer = env.setInterval(typeStep, TYPING_STEP);
    motion.wake();
  }

  function cancelRelease() {
    if (releaseTimer === null) return;
    env.clearTimeout(releaseTimer);
    releaseTimer = null;
  }

  function release() {
    cancelRelease();
    // The element keeps its last text while it fades out.
    element.classList.remove('show');
    fullText = '';
    shown = 0;
    const { state } = motion;
    if (state.mode === 'pointing') {
      state.mode = 'flying';
      motion.flyTo(
        state.pointer.x + 90,
        state.pointer.y + 75,
        true,
        () => (state.mode = 'follow'),
      );
    } else if (state.mode === 'waiting') {
      state.mode = 'follow';
    }
  }

  function say(text, ms = SAY_TIME) {
    cancelRelease();
    write(text);
    releaseTimer = env.setTimeout(() => {
      releaseTimer = null;
      release();
    }, ms);
  }

  // Resolves to the follow-up anchor, 8 px below the bubble's bottom-left corner, in screen pixels.
  async function answer(text, point) {
    const ticket = ++latestAnswer;
    // An answer overtaken by a newer one never resumes: its anchor and confirm label are stale.
    const overtaken = () => ticket !== latestAnswer;
    const never = () => new Promise(() => {});
    cancelRelease();
    write(text);
    const { state } = motion;
    if (point) {
      const spot = { x: point[0] + POINT_SHIFT.x, y: point[1] + POINT_SHIFT.y };
      await placeBubble(spot.x, spot.y);
      if (overtaken()) return never();
      state.mode = 'flying';
      await new Promise((landed) => motion.flyTo(spot.x, spot.y, false, landed));
      // The ghost has landed whichever answer it flew for: it points until the next release.
      state.mode = 'pointing';
    } else if (state.mode === 'follow') {
      state.mode = 'waiting';
    }
    // Waiting now would take the end of typing away from the newer answer.
    if (overtaken()) return never();
    await typingDone();
    // The newer answer's text may be typed while it still flies to its spot.
    if (overtaken()) return never();
    const rect = element.getBoundingClientRect();
    return {
      x: Math.round(state.ghost.x - WINDOW_ANCHOR.x + rect.left),
      y: Math.round(state.ghost.y - WINDOW_ANCHOR.y + rect.bottom + ANCHOR_DROP),
    };
  }

  return { isShown, isTyping, holds, placeBubble, write, say, answer, release };
}
