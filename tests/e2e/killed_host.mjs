// For tests that kill the host between two of its writes: a request whose answer may never come.

// Sends a request; resolves with its answer, or null when the host died first.
export function call(h, method, params) {
  const id = (h.nextId = (h.nextId ?? 1000) + 1);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer to ${method}; stderr: ${h.stderr}`)), 60000);
    const done = (answer) => {
      clearTimeout(timer);
      resolve(answer);
    };
    h.waiters.push((entry) => {
      if (entry.msg.id !== id) return false;
      done(entry.msg);
      return true;
    });
    h.exited.then(() => done(null));
    h.send({ jsonrpc: '2.0', id, method, params }).catch(() => {});
  });
}
