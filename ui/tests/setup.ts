import { options } from 'preact';
import '@testing-library/preact';

// Run effects of renders outside act() in a microtask rather than after a (real-time) frame,
// so that settle() sees every view's start whatever the timers are.
(options as { requestAnimationFrame?: (cb: () => void) => void }).requestAnimationFrame = (cb) =>
  queueMicrotask(cb);
