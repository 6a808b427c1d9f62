// The page's side of the link to the native program.
//
// invoke(name, args) sends one command through the "brumeau" script message handler; the native
// side answers with a JSON text {"ok": reply} or {"err": error}, and the promise settles with it.
// listen(name, handler) registers a handler for the events the native side pushes with
// window.__brumeauEvent(name, payload).

const listeners = new Map();

export function invoke(name, args = {}) {
  const handler = window.webkit?.messageHandlers?.brumeau;
  if (!handler) return Promise.reject('no native link');
  return handler.postMessage(JSON.stringify({ cmd: name, args })).then((text) => {
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
    return reply.ok;
  });
}

export function listen(name, handler) {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  const entry = { handler };
  set.add(entry);
  return () => set.delete(entry);
}

// Called by the native side. An event nobody listens to is dropped.
window.__brumeauEvent = (name, payload) => {
  const set = listeners.get(name);
  if (!set) return;
  for (const { handler } of [...set]) {
    try {
      handler({ event: name, payload });
    } catch (e) {
      console.error(e);
    }
  }
};
