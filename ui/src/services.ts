// Everything the views need from the program and the transcription service: command wrappers,
// event subscriptions, service calls, updates, the shared account store, pricing and formatters.
import {
  appVersion as bridgeAppVersion,
  invoke,
  listen,
  restartProcess,
  updaterCheck,
  updaterDownloadAndInstall,
} from './bridge';
import type { Account, Settings, TranscribeResponse, UpdateInfo } from './commands';

export type { Account, Settings, Subscription, TranscribeResponse } from './commands';

export const PRICING = Object.freeze({
  FREE_SECONDS_PER_MONTH: 600,
  PAYG_VND_PER_HOUR: 2999,
  SUBSCRIPTION_VND_PER_MONTH: 49999,
  SUBSCRIPTION_DAYS: 30,
});

const VND_PER_SECOND = PRICING.PAYG_VND_PER_HOUR / 3600;

export const TOPUP_AMOUNTS_VND: readonly number[] = Object.freeze([20000, 50000, 100000, 200000]);

export type DictationState = 'idle' | 'listening' | 'transcribing' | 'error';

export interface StatusPayload {
  state: DictationState | string;
  message: string;
}

export type PaymentRequest = { kind: 'topup'; amountVnd: number } | { kind: 'subscription' };

export interface Payment {
  paymentId: string | number;
  amountVnd: number;
  code: string;
  qrUrl: string;
  status: string;
}

export interface PaymentStatus {
  status: string;
}

/** The text of a failure as the views show it: the program's errors are plain texts already. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

// Command wrappers.
export const getSettings = (): Promise<Settings> => invoke('get_settings');
export const setSettings = (settings: Settings) => invoke('set_settings', { settings });
export const getToken = () => invoke('get_token');
export const setToken = (token: string) => invoke('set_token', { token });
export const clearToken = () => invoke('clear_token');
export const openLogin = () => invoke('open_login');
export const startRecording = () => invoke('start_recording');
export const stopAndTranscribe = (): Promise<TranscribeResponse> => invoke('stop_and_transcribe');
export const cancelRecording = () => invoke('cancel_recording');
// The service's answers are of the form the path gives: the caller names it.
export const apiGet = <T = unknown>(path: string) => invoke('api_get', { path }) as Promise<T>;
export const apiPost = <T = unknown>(path: string, body?: unknown) =>
  invoke('api_post', { path, body: body === undefined ? null : body }) as Promise<T>;

// Event subscriptions.
export const onStatus = (fn: (p: StatusPayload) => void) => listen<StatusPayload>('status', fn);
export const onAuth = (fn: (token: string) => void) => listen<string>('auth', fn);
export const onAuthError = (fn: (code: string) => void) => listen<string>('auth-error', fn);

// Service calls.
export async function fetchAccount(): Promise<Account> {
  const a = await apiGet<Account>('/v1/account');
  // The views read the subscription unguarded; an answer without it would break them.
  if (
    a === null ||
    typeof a !== 'object' ||
    a.subscription === null ||
    typeof a.subscription !== 'object' ||
    Array.isArray(a.subscription)
  ) {
    throw 'bad response: the account has no subscription object';
  }
  return a;
}

export const createPayment = (req: PaymentRequest) => apiPost<Payment>('/v1/billing/topup', req);

// The id comes from the service; encoding keeps it one path segment, whatever it holds.
export const fetchPayment = (paymentId: string | number) =>
  apiGet<PaymentStatus>('/v1/billing/payment/' + encodeURIComponent(String(paymentId)));

// Updates.
let pendingUpdate: UpdateInfo | null = null;

export async function checkForUpdate(): Promise<{ available: boolean; version?: string }> {
  let found: UpdateInfo | null;
  try {
    found = await updaterCheck();
  } catch (e) {
    pendingUpdate = null;
    throw e;
  }
  pendingUpdate = found;
  return found ? { available: true, version: found.version } : { available: false };
}

export async function installUpdate(onProgress?: (fraction: number) => void): Promise<void> {
  const update = pendingUpdate;
  if (!update) throw 'Chưa kiểm tra bản cập nhật.';
  let total = 0;
  let received = 0;
  await updaterDownloadAndInstall(update.rid, (e) => {
    switch (e.event) {
      case 'Started':
        total = e.data?.contentLength ?? 0;
        break;
      case 'Progress':
        received += e.data?.chunkLength ?? 0;
        if (total > 0) onProgress?.(Math.min(1, received / total));
        break;
      case 'Finished':
        onProgress?.(1);
        break;
    }
  });
  pendingUpdate = null;
  await restartProcess();
}

export const appVersion = () => bridgeAppVersion();

// The account store, shared by every view of the page.
export interface AccountState {
  account: Account | null;
  loading: boolean;
  error: string | null;
}

type Listener = () => void;

function createAccountStore() {
  let state: AccountState = { account: null, loading: false, error: null };
  const listeners = new Set<Listener>();
  const set = (patch: Partial<AccountState>) => {
    state = { ...state, ...patch };
    listeners.forEach((l) => l());
  };
  return {
    get account() {
      return state.account;
    },
    get loading() {
      return state.loading;
    },
    get error() {
      return state.error;
    },
    snapshot: () => state,
    subscribe(l: Listener): () => void {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    async refresh(): Promise<void> {
      set({ loading: true, error: null });
      try {
        const account = await fetchAccount();
        set({ account, loading: false });
      } catch (e) {
        set({ error: errorText(e), loading: false });
      }
    },
    clear(): void {
      set({ account: null });
    },
  };
}

export const accountStore = createAccountStore();

// Pricing rule and formatters.
export function remainingSeconds(a: Account): number {
  if (a.subscription.active) return Infinity;
  return a.freeRemainingSeconds + Math.floor(a.walletBalanceVnd / VND_PER_SECOND);
}

/** Rounds half upward (2.5 → 3, -2.5 → -2) and never yields -0. */
function roundHalfUp(x: number): number {
  return Math.round(x) + 0;
}

export function formatVnd(amount: number): string {
  const n = roundHalfUp(amount);
  const digits = Math.abs(n).toLocaleString('en-US', { useGrouping: false, maximumFractionDigits: 0 });
  const grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, '.');
  return (n < 0 ? '-' : '') + grouped + ' ₫';
}

export function formatDuration(seconds: number): string {
  const s = Math.max(0, roundHalfUp(seconds));
  const m = Math.floor(s / 60);
  const r = s % 60;
  return m === 0 ? `${r} giây` : `${m} phút ${r} giây`;
}
