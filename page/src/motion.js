// The ghost's life frame by frame: follow spring, flights, look, bob, stretch, trail, hem, blink,
// face by mood, decorations, the window moves that keep it under the anchor, and the frame-rate
// governor that keeps the page cheap while nothing happens.
import { Quaternion, Vector3 } from 'three';

import { createDizzinessDetector } from './dizziness.js';

export const GHOST_SCALE = 36;
export const FOLLOW_OFFSET = { x: 90, y: 75 };
export const WINDOW_ANCHOR = { x: 450, y: 240 };
export const FRAME_UNIT = 1000 / 60;
export const MAX_STEP = 3;
export const SLEEP_AFTER = 120000;
export const DIZZY_TIME = 3500;
export const DIZZY_TEXT = "Ouh là… j'ai le tournis !";
export const DIZZY_TEXT_TIME = 2200;
const BLINK_TIME = 130;
const BLINK_GAP = 2500;
const BLINK_SPREAD = 3000;
const TWO_PI_THIRDS = 2.094;

const clamp = (value, low, high) => Math.min(Math.max(value, low), high);

// Duration (ms) and arc height (px) of a flight over `distance` px.
export function flightShape(distance, isReturn) {
  if (isReturn) {
    return {
      dur: 1000 * clamp(distance / 900, 0.4, 1),
      arc: Math.min(0.15 * distance, 50),
    };
  }
  return {
    dur: 1000 * clamp(distance / 650, 0.7, 1.5),
    arc: Math.min(0.25 * distance, 100),
  };
}

// Frames a second for the governor's inputs.
export function frameRate({ busy, asleep, powerSaver }) {
  const rate = busy ? 60 : asleep ? 5 : 20;
  return powerSaver ? rate / 2 : rate;
}

// `view`: the scene objects (scene.js) plus render(). `env`: the clock, timers, animation frames,
// the screen and the random source. `place`(x, y): moves the window. `bubble`: isShown(),
// isTyping() and say(text, ms) of the speech bubble.
export function createMotion(view, env, place, bubble) {
  const start = env.now();
  const pointer = { x: env.screen.width / 2, y: env.screen.height / 2 };
  const state = {
    mood: 'idle',
    mode: 'follow',
    pointer,
    ghost: { x: pointer.x, y: pointer.y },
    velocity: { x: 0, y: 0 },
    flight: null,
    flightScale: 1,
    yaw: 0,
    pitch: 0,
    roll: 0,
    blinkEnd: 0,
    nextBlink: start + BLINK_GAP,
    asleep: false,
    dizzyUntil: 0,
    dizzy: false,
    lastFrame: start,
    pending: null, // {kind: 'timer' | 'frame', id}
    paused: false,
    powerSaver: false,
    lastPointer: start,
    fullRate: true,
    placed: null,
  };
  const detector = createDizzinessDetector();
  // Per-frame temporaries, allocated once.
  const trailTarget = new Vector3();
  const inverse = new Quaternion();

  function cancelPending() {
    const pending = state.pending;
    state.pending = null;
    if (!pending) return;
    if (pending.kind === 'timer') env.clearTimeout(pending.id);
    else env.cancelAnimationFrame(pending.id);
  }

  function requestFrame() {
    state.pending = { kind: 'frame', id: env.requestAnimationFrame(onFrame) };
  }

  function onFrame(timestamp) {
    state.pending = null;
    renderFrame(timestamp);
  }

  function wake() {
    if (state.paused) return;
    cancelPending();
    requestFrame();
  }

  function setPointer(x, y) {
    const now = env.now();
    if (detector.feed(now, x, y) && now > state.dizzyUntil) {
      state.dizzyUntil = now + DIZZY_TIME;
      if (state.mode === 'follow' && !bubble.isShown()) bubble.say(DIZZY_TEXT, DIZZY_TEXT_TIME);
    }
    pointer.x = x;
    pointer.y = y;
    state.lastPointer = now;
    if (!state.fullRate) wake();
  }

  function setState(mood) {
    state.mood = mood;
    wake();
  }

  function setPowerSaver(on) {
    state.powerSaver = Boolean(on);
  }

  function setPaused(on) {
    state.paused = Boolean(on);
    if (state.paused) cancelPending();
    else wake();
  }

  function flyTo(tx, ty, isReturn, done) {
    const sx = state.ghost.x;
    const sy = state.ghost.y;
    const distance = Math.hypot(tx - sx, ty - sy);
    const { dur, arc } = flightShape(distance, isReturn);
    state.flight = {
      sx,
      sy,
      cx: (sx + tx) / 2,
      cy: (sy + ty) / 2 - arc,
      tx,
      ty,
      t0: env.now(),
      dur,
      isReturn: Boolean(isReturn),
      done,
    };
  }

  function move(e, t, r) {
    const { ghost, velocity } = state;
    if (state.mode === 'follow') {
      let tx = pointer.x + FOLLOW_OFFSET.x;
      let ty = pointer.y + FOLLOW_OFFSET.y;
      if (state.dizzy) {
        tx += 30 * Math.sin(1.3 * t);
        ty += 22 + 16 * Math.cos(1.7 * t);
      }
      const k = state.mood === 'sad' || state.dizzy ? 0.03 : 0.06;
      const damping = Math.pow(0.82, r);
      velocity.x = velocity.x * damping + (tx - ghost.x) * k * r;
      velocity.y = velocity.y * damping + (ty - ghost.y) * k * r;
      ghost.x += velocity.x * r;
      ghost.y += velocity.y * r;
      state.flightScale += (1 - state.flightScale) * 0.2;
      return;
    }
    const flight = state.flight;
    if (flight) {
      // The frame's timestamp may lie a little before the moment the flight was started.
      const p = clamp((e - flight.t0) / flight.dur, 0, 1);
      const s = p * p * (3 - 2 * p);
      const q = 1 - s;
      const x = q * q * flight.sx + 2 * q * s * flight.cx + s * s * flight.tx;
      const y = q * q * flight.sy + 2 * q * s * flight.cy + s * s * flight.ty;
      const divisor = Math.max(r, 0.1);
      velocity.x = (x - ghost.x) / divisor;
      velocity.y = (y - ghost.y) / divisor;
      ghost.x = x;
      ghost.y = y;
      state.flightScale = 1 + Math.sin(p * Math.PI) * (flight.isReturn ? 0.1 : 0.22);
      if (p >= 1) {
        state.flight = null;
        velocity.x = 0;
        velocity.y = 0;
        flight.done?.();
      }
      return;
    }
    const damping = Math.pow(0.8, r);
    velocity.x *= damping;
    velocity.y *= damping;
  }

  function look(t) {
    const { mode, mood, velocity, ghost } = state;
    let u;
    let f;
    if (mode === 'pointing') {
      u = -0.45;
      f = 0.12;
    } else if (mode === 'waiting' || (mood === 'talking' && mode === 'follow')) {
      u = 0;
      f = 0;
    } else if (Math.abs(velocity.x) > 1.2) {
      u = clamp(0.09 * velocity.x, -1.3, 1.3);
      f = clamp(0.03 * velocity.y, -0.5, 0.5);
    } else {
      u = clamp((pointer.x - ghost.x) / 260, -0.5, 0.5);
      f = clamp((pointer.y - ghost.y) / 400, -0.3, 0.3);
    }
    if (mood === 'thinking') {
      f = -0.4;
      u = 0.5 * Math.sin(1.3 * t);
    }
    if (mood === 'sad') f = 0.35;
    if (state.dizzy) {
      u = 0.6 * Math.sin(5 * t);
      f = 0.25 * Math.sin(3.3 * t);
    }
    const rollTarget = state.dizzy
      ? 0.4 * Math.sin(7 * t)
      : -clamp(0.025 * velocity.x, -0.4, 0.4);
    state.yaw += (u - state.yaw) * 0.1;
    state.pitch += (f - state.pitch) * 0.1;
    state.roll += (rollTarget - state.roll) * 0.12;
    view.group.rotation.set(state.pitch, state.yaw, state.roll);
  }

  function placeWindow() {
    const x = Math.round(state.ghost.x - WINDOW_ANCHOR.x);
    const y = Math.round(state.ghost.y - WINDOW_ANCHOR.y);
    if (state.placed && state.placed.x === x && state.placed.y === y) return;
    state.placed = { x, y };
    place(x, y);
  }

  function decorate(t, g) {
    const { dizzy, mood } = state;
    view.stars.forEach((star, i) => {
      star.visible = dizzy;
      if (!dizzy) return;
      const a = 4 * t + TWO_PI_THIRDS * i;
      star.position.set(g.x + 39.6 * Math.cos(a), g.y + 48.6 + 2 * Math.sin(2 * a), 39.6 * Math.sin(a));
      star.rotation.z = 6 * t;
    });
    const thinking = mood === 'thinking';
    view.dots.forEach((dot, i) => {
      dot.visible = thinking;
      if (!thinking) return;
      const a = 2.5 * t + TWO_PI_THIRDS * i;
      dot.position.set(g.x + 45 * Math.cos(a), g.y + 55.8 + 3 * Math.sin(2 * a), 45 * Math.sin(a));
    });
    const listening = mood === 'listening';
    view.rings.forEach((ring, i) => {
      ring.visible = listening;
      if (!listening) return;
      const p = (0.9 * t + i / 3) % 1;
      ring.position.set(g.x, g.y - 5.4, -72);
      ring.scale.setScalar(GHOST_SCALE * (1.4 + 1.6 * p));
      ring.material.opacity = (1 - p) * 0.6;
    });
  }

  function renderFrame(e) {
    const t = e / 1000;
    const r = Math.min((e - state.lastFrame) / FRAME_UNIT, MAX_STEP);
    state.lastFrame = e;
    state.dizzy = e < state.dizzyUntil;
    const { mood } = state;

    move(e, t, r);
    const speed = Math.hypot(state.velocity.x, state.velocity.y);
    look(t);

    const calm = mood === 'sad' || state.asleep;
    const bob = calm ? Math.sin(t * 1.2) * 2 : Math.sin(t * 2.4) * 4;
    const group = view.group;
    group.position.set(0, -bob, 0);

    placeWindow();

    const stretch = 1 + Math.min(speed / 40, 0.18);
    const side = (GHOST_SCALE * state.flightScale) / Math.sqrt(stretch);
    group.scale.set(side, GHOST_SCALE * state.flightScale * stretch, side);

    // The skirt trails away from the motion; scene y is up, screen y is down.
    trailTarget.set(-state.velocity.x, state.velocity.y, 0).multiplyScalar(0.018);
    if (trailTarget.length() > 0.45) trailTarget.setLength(0.45);
    trailTarget.applyQuaternion(inverse.copy(group.quaternion).invert());
    const trail = view.uniforms.uTrail.value;
    trail.add(trailTarget.sub(trail).multiplyScalar(0.2));

    const tau = mood === 'sad' ? t * 0.5 : t;
    const theta = 0.2 * Math.sin(2.2 * tau);
    view.uniforms.uPhase.value.set(
      Math.cos(theta),
      Math.sin(theta),
      Math.cos(4 * tau),
      Math.sin(4 * tau),
    );
    view.uniforms.uWob.value = 1 + Math.min(speed / 8, 1.5);

    if (e > state.nextBlink) {
      state.blinkEnd = e + BLINK_TIME;
      state.nextBlink = e + BLINK_GAP + env.random() * BLINK_SPREAD;
    }
    const opening = state.asleep || e < state.blinkEnd ? 0.12 : 1;
    const eyeFactor = (mood === 'sad' ? 0.7 : 1) * opening * (state.dizzy ? 0.35 : 1);
    for (const eye of view.eyes) eye.scale.y = eye.baseScale.y * eyeFactor;
    for (const highlight of view.highlights) highlight.visible = opening === 1;

    const b = view.mouth.baseScale;
    if (mood === 'talking') {
      const m = Math.abs(Math.sin(14 * t)) * (0.5 + 0.5 * Math.abs(Math.sin(3.1 * t)));
      view.mouth.scale.set(b.x * (1 + 0.4 * m), b.y * (1 + 3 * m), b.z);
    } else if (mood === 'listening' || state.mode === 'pointing') {
      view.mouth.scale.set(0.75 * b.x, 1.6 * b.y, b.z);
    } else if (mood === 'sad') {
      view.mouth.scale.set(b.x, 0.6 * b.y, b.z);
    } else {
      view.mouth.scale.copy(b);
    }

    view.bodyMaterial.opacity = mood === 'sad' ? 0.75 : 0.95;
    view.uniforms.uStrength.value = mood === 'sad' ? 0.4 : mood === 'listening' ? 1.3 : 1;

    decorate(t, group.position);
    view.render();
    scheduleFrame(e, speed);
  }

  function scheduleFrame(e, speed) {
    if (state.paused) return;
    const { mode, mood, dizzy } = state;
    const sincepointer = e - state.lastPointer;
    state.asleep =
      mode === 'follow' && mood === 'idle' && !dizzy && !bubble.isShown() && sincepointer > SLEEP_AFTER;
    const busy =
      mode !== 'follow' ||
      mood !== 'idle' ||
      dizzy ||
      speed > 0.05 ||
      bubble.isTyping() ||
      sincepointer < 1000;
    const rate = frameRate({ busy, asleep: state.asleep, powerSaver: state.powerSaver });
    state.fullRate = rate >= 60;
    cancelPending();
    if (state.fullRate) {
      requestFrame();
    } else {
      const id = env.setTimeout(() => {
        state.pending = null;
        requestFrame();
      }, 1000 / rate);
      state.pending = { kind: 'timer', id };
    }
  }

  return {
    state,
    wake,
    setPointer,
    setState,
    setPowerSaver,
    setPaused,
    flyTo,
    renderFrame,
    scheduleFrame,
  };
}
