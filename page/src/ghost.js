// createGhost: the scene, the motion and the bubble put together behind the page's controller.
import { createBubble } from './bubble.js';
import { createMotion } from './motion.js';
import { createRenderedScene } from './scene.js';

export function browserEnv() {
  return {
    now: () => performance.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
    setInterval: (fn, ms) => window.setInterval(fn, ms),
    clearInterval: (id) => window.clearInterval(id),
    requestAnimationFrame: (fn) => window.requestAnimationFrame(fn),
    cancelAnimationFrame: (id) => window.cancelAnimationFrame(id),
    screen: window.screen,
    random: Math.random,
  };
}

// The parts behind the controller, reachable on their own for the page's tests.
export function assembleGhost(view, bubbleElement, place, monitor, env) {
  // The motion and the bubble read each other; the bubble joins once both exist.
  const link = {
    isShown: () => bubble.isShown(),
    isTyping: () => bubble.isTyping(),
    say: (text, ms) => bubble.say(text, ms),
  };
  const motion = createMotion(view, env, place, link);
  const bubble = createBubble(bubbleElement, env, monitor, motion);
  const controller = {
    setPointer: motion.setPointer,
    setState: motion.setState,
    setPowerSaver: motion.setPowerSaver,
    setPaused: motion.setPaused,
    say: bubble.say,
    write: bubble.write,
    answer: bubble.answer,
    release: bubble.release,
    holds: bubble.holds,
  };
  return { controller, motion, bubble };
}

// `place`(x, y) moves the window; `monitor`(x, y) gives a promise of the monitor's rectangle.
export function createGhost(stage, bubbleElement, place, monitor, env = browserEnv()) {
  const view = createRenderedScene(stage);
  const { controller, motion } = assembleGhost(view, bubbleElement, place, monitor, env);
  motion.wake();
  return controller;
}
