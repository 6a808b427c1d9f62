// Entry of the overlay page: build the ghost, publish it, then listen to the native side.
import { wireEvents } from './events.js';
import { browserEnv, createGhost } from './ghost.js';
import { invoke, listen } from './ipc.js';

const env = browserEnv();
const place = (x, y) => {
  invoke('place', { x, y }).catch(() => {});
};
const monitor = (x, y) => invoke('monitor_at', { x, y });

const controller = createGhost(
  document.getElementById('stage'),
  document.getElementById('bubble'),
  place,
  monitor,
  env,
);
window.brumeau = controller;
wireEvents(controller, invoke, listen, env);
