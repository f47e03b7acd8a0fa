// The page's only way into the program: window.__QM__, injected by the shell (docs/bridge.md).
// Everything here is a thin wrapper; the services build on it and the views never touch it.
import type { ArgsParameter, CommandName, CommandResult, UpdateInfo } from './commands';

export interface QmBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  __emit(event: string, payload: unknown, listenerIds: number[]): void;
}

declare global {
  interface Window {
    __QM__?: QmBridge;
  }
}

type Handler = (payload: unknown) => void;

interface Entry {
  event: string;
  fn: Handler;
  // A subscription delivers only once it stands (its listen call has answered).
  active: boolean;
  eventId?: number;
}

// Page-side handler ids start high so that they never meet the shell's own listener ids,
// whichever of the two the shell hands to __emit.
const HANDLER_ID_BASE = 0x40000000;
let nextHandlerId = HANDLER_ID_BASE;
const handlers = new Map<number, Entry>();
const byEventId = new Map<number, number>();
let hooked: QmBridge | undefined;

function bridge(): QmBridge {
  const b = window.__QM__;
  if (!b) throw 'page bridge unavailable';
  if (hooked !== b) hook(b);
  return b;
}

function hook(b: QmBridge): void {
  const previous = typeof b.__emit === 'function' ? b.__emit.bind(b) : undefined;
  b.__emit = (event, payload, ids) => {
    const seen = new Set<number>();
    const unknown: number[] = [];
    for (const id of ids ?? []) {
      const handlerId = handlers.has(id) ? id : byEventId.get(id);
      const entry = handlerId === undefined ? undefined : handlers.get(handlerId);
      if (handlerId === undefined || !entry) {
        unknown.push(id);
        continue;
      }
      if (seen.has(handlerId) || entry.event !== event || !entry.active) continue;
      seen.add(handlerId);
      try {
        entry.fn(payload);
      } catch (e) {
        console.error(e);
      }
    }
    if (previous && unknown.length > 0) previous(event, payload, unknown);
  };
  hooked = b;
}

/** Invokes a command; resolves with its JSON result, rejects with its error value. */
export function invoke<K extends CommandName>(cmd: K, ...[args]: ArgsParameter<K>): Promise<CommandResult<K>> {
  try {
    return bridge().invoke(cmd, args ?? {}) as Promise<CommandResult<K>>;
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Subscribes to an event from any source. Resolves, once the subscription stands, to the
 *  operation that ends it; an event emitted before that moment is not delivered. */
export async function listen<T>(event: string, fn: (payload: T) => void): Promise<() => void> {
  const handlerId = nextHandlerId++;
  const entry: Entry = { event, fn: fn as Handler, active: false };
  handlers.set(handlerId, entry);
  let eventId: number;
  try {
    eventId = await invoke('plugin:event|listen', { event, handler: handlerId });
  } catch (e) {
    handlers.delete(handlerId);
    throw e;
  }
  entry.eventId = eventId;
  entry.active = true;
  byEventId.set(eventId, handlerId);
  let ended = false;
  return () => {
    if (ended) return;
    ended = true;
    handlers.delete(handlerId);
    byEventId.delete(eventId);
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

export function appVersion(): Promise<string> {
  return invoke('plugin:app|version');
}

export function restartProcess(): Promise<void> {
  return invoke('plugin:process|restart');
}

/** The updater's check: null when there is no newer release. */
export async function updaterCheck(): Promise<UpdateInfo | null> {
  const r = await invoke('plugin:updater|check');
  return r ?? null;
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

/** Downloads and installs the update behind `rid`, handing each progress notice to onEvent. */
export async function updaterDownloadAndInstall(
  rid: number,
  onEvent: (e: DownloadEvent) => void,
): Promise<void> {
  bridge();
  const channelId = nextHandlerId++;
  handlers.set(channelId, {
    event: 'updater://progress',
    fn: onEvent as Handler,
    active: true,
  });
  try {
    await invoke('plugin:updater|download_and_install', { rid, onEvent: channelId });
  } finally {
    handlers.delete(channelId);
  }
}
