// A stand-in for the shell's page bridge (window.__QM__), speaking the protocol of
// docs/bridge.md: commands answered by scripted handlers, listen/unlisten recorded, events
// delivered through __emit to the handler ids that listen to them.
import { act, cleanup } from '@testing-library/preact';
import { afterEach, beforeEach, vi } from 'vitest';
import { accountStore } from '../src/services';

type Handler = (args: Record<string, any>) => unknown;

export interface FakeBridge {
  on(cmd: string, fn: Handler): void;
  calls(cmd?: string): { cmd: string; args: Record<string, any> }[];
  emit(event: string, payload: unknown): void;
  listening(event: string): number;
  listeners(event: string): { handler: number; eventId: number }[];
  /** Delivers an updater progress notice to the channel of the running download. */
  progress(payload: unknown): void;
}

export function installFakeBridge(commands: Record<string, Handler> = {}): FakeBridge {
  const handlers: Record<string, Handler> = { ...commands };
  const log: { cmd: string; args: Record<string, any> }[] = [];
  let listeners: { event: string; handler: number; eventId: number }[] = [];
  let nextEventId = 1;
  let channel: number | null = null;

  const bridge = {
    invoke: vi.fn(async (cmd: string, args: Record<string, any> = {}) => {
      log.push({ cmd, args });
      if (cmd === 'plugin:event|listen') {
        const eventId = nextEventId++;
        listeners.push({ event: args.event, handler: args.handler, eventId });
        return eventId;
      }
      if (cmd === 'plugin:event|unlisten') {
        listeners = listeners.filter((l) => l.eventId !== args.eventId);
        return null;
      }
      if (cmd === 'plugin:updater|download_and_install') channel = args.onEvent;
      const h = handlers[cmd];
      if (!h) throw `Command ${cmd} not found`;
      return h(args);
    }),
    __emit(_event: string, _payload: unknown, _ids: number[]) {},
  };
  window.__QM__ = bridge;

  return {
    on(cmd, fn) {
      handlers[cmd] = fn;
    },
    calls(cmd) {
      return cmd ? log.filter((c) => c.cmd === cmd) : log;
    },
    emit(event, payload) {
      const ids = listeners.filter((l) => l.event === event).map((l) => l.handler);
      act(() => window.__QM__!.__emit(event, payload, ids));
    },
    listening(event) {
      return listeners.filter((l) => l.event === event).length;
    },
    listeners(event) {
      return listeners.filter((l) => l.event === event);
    },
    progress(payload) {
      if (channel === null) throw new Error('no download running');
      act(() => window.__QM__!.__emit('updater://progress', payload, [channel!]));
    },
  };
}

/** A promise with its resolve and reject at hand, to hold a command's answer back. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending answer and render run (real or fake timers alike). */
export async function settle(): Promise<void> {
  // Effects of views mounted during one round run at its end, so a few rounds are needed.
  for (let round = 0; round < 5; round++) {
    await act(async () => {
      for (let i = 0; i < 50; i++) await Promise.resolve();
    });
  }
}

export const ACCOUNT = {
  userId: 'u1',
  email: 'a@example.com',
  name: 'A',
  avatarUrl: null,
  freeRemainingSeconds: 300,
  walletBalanceVnd: 20000,
  subscription: { active: false, renewsAt: null },
};

/** Every test of the calling file runs on a fake clock (timers and Date, not microtasks), with
 *  an empty account store, and its views are removed after it. */
export function useFakeClock(): void {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
    accountStore.clear();
  });
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });
}
