// A stand-in for the shell's page bridge (window.__QM__) for the page's tests: the protocol of
// tests/support/ui_fake_bridge_protocol.js (shared with the screenshot stand-in), installed as
// the whole bridge, with its events delivered inside act() so that the views have rendered
// them when emit returns.
import { act, cleanup } from '@testing-library/preact';
import { afterEach, beforeEach, vi } from 'vitest';
import { accountStore } from '../src/services';
import '../../tests/support/ui_fake_bridge_protocol.js';

type Handler = (args: Record<string, any>) => unknown;
type Call = { cmd: string; args: Record<string, any> };
type Listener = { event: string; handler: number; eventId: number };

/** The protocol's stand-in, as tests/support/ui_fake_bridge_protocol.js makes it. */
interface ProtocolFake {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  on(cmd: string, fn: Handler): void;
  calls(cmd?: string): Call[];
  listeners(event: string): Listener[];
  listening(event: string): number;
  emit(event: string, payload: unknown): void;
  downloading(): boolean;
  /** Delivers an updater progress notice to the channel of the running download. */
  progress(payload: unknown): void;
}

declare global {
  var qmFakeBridge: (commands?: Record<string, Handler>) => ProtocolFake;
}

/** What the tests drive: the protocol's stand-in, the bridge's own side left out. */
export type FakeBridge = Omit<ProtocolFake, 'invoke' | 'downloading'>;

export function installFakeBridge(commands: Record<string, Handler> = {}): FakeBridge {
  const fake = globalThis.qmFakeBridge(commands);
  window.__QM__ = { invoke: fake.invoke, __emit() {} };
  return {
    on: fake.on,
    calls: fake.calls,
    listening: fake.listening,
    listeners: fake.listeners,
    emit: (event, payload) => act(() => fake.emit(event, payload)),
    progress: (payload) => act(() => fake.progress(payload)),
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
