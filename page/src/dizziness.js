// Tells when the user circles or shakes the pointer around the ghost, from the stream of pointer
// samples. The path is smoothed first so that jitter of a few pixels never counts as a turn.

const SMOOTHING = 0.35;
const MIN_STROKE = 80; // px of travel on one axis before a reversal counts
const HEADING_STEP = 16; // px between two heading measurements
const TURN_WINDOW = 5000;
const REVERSAL_WINDOW = 4000;
const REVERSALS_FOR_SHAKE = 10;
const TAU = 2 * Math.PI;

function makeAxis() {
  return { dir: 0, run: 0, reversals: [] };
}

export function createDizzinessDetector() {
  let smoothed = null;
  let previous = null;
  let headingOrigin = null;
  let lastHeading = null;
  let changes = []; // {time, change}
  const axes = { x: makeAxis(), y: makeAxis() };

  function trackAxis(axis, delta, now) {
    const sign = Math.sign(delta);
    if (sign === 0) return;
    if (sign === axis.dir) {
      axis.run += Math.abs(delta);
      return;
    }
    if (axis.dir !== 0 && axis.run >= MIN_STROKE) axis.reversals.push(now);
    axis.dir = sign;
    axis.run = Math.abs(delta);
  }

  // One pointer sample; true when this sample completes a circling or a shaking gesture.
  function feed(now, x, y) {
    if (smoothed === null) {
      smoothed = { x, y };
    } else {
      smoothed = {
        x: smoothed.x + (x - smoothed.x) * SMOOTHING,
        y: smoothed.y + (y - smoothed.y) * SMOOTHING,
      };
    }
    if (previous !== null) {
      trackAxis(axes.x, smoothed.x - previous.x, now);
      trackAxis(axes.y, smoothed.y - previous.y, now);
    }
    previous = smoothed;
    if (headingOrigin === null) headingOrigin = smoothed;

    const dx = smoothed.x - headingOrigin.x;
    const dy = smoothed.y - headingOrigin.y;
    if (Math.hypot(dx, dy) >= HEADING_STEP) {
      const heading = Math.atan2(dy, dx);
      if (lastHeading !== null) {
        let change = heading - lastHeading;
        if (change > Math.PI) change -= TAU;
        else if (change < -Math.PI) change += TAU;
        changes.push({ time: now, change });
      }
      lastHeading = heading;
      headingOrigin = smoothed;
    }

    changes = changes.filter((c) => now - c.time < TURN_WINDOW);
    for (const axis of [axes.x, axes.y]) {
      axis.reversals = axis.reversals.filter((t) => now - t < REVERSAL_WINDOW);
    }

    const sum = Math.abs(changes.reduce((total, c) => total + c.change, 0));
    const circling = sum > 4 * TAU;
    const shaking =
      Math.max(axes.x.reversals.length, axes.y.reversals.length) >= REVERSALS_FOR_SHAKE &&
      sum < TAU;
    if (!circling && !shaking) return false;
    changes = [];
    axes.x.reversals = [];
    axes.y.reversals = [];
    return true;
  }

  return { feed };
}
