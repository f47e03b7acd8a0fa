import { beforeEach, describe, expect, it } from 'vitest';
import {
  accountStore,
  apiPost,
  checkForUpdate,
  fetchAccount,
  fetchPayment,
  formatDuration,
  formatVnd,
  installUpdate,
  onStatus,
  remainingSeconds,
  type Account,
} from '../src/services';
import { invoke } from '../src/bridge';
import { ACCOUNT, deferred, installFakeBridge, settle } from './fakeBridge';

const account = (free: number, wallet: number, active = false): Account => ({
  ...ACCOUNT,
  freeRemainingSeconds: free,
  walletBalanceVnd: wallet,
  subscription: { active, renewsAt: null },
});

describe('pricing and formatters', () => {
  it.each([
    [account(300, 20000), 24308],
    [account(0, 2999), 3600],
    [account(0, 0.83), 0],
    [account(12.5, 0), 12.5],
    [account(100, -2999), -3500],
    [account(0, 0, true), Infinity],
    [account(-50, -1e9, true), Infinity],
  ])('remainingSeconds(%o) = %d', (a, want) => {
    expect(remainingSeconds(a)).toBe(want);
  });

  it.each([
    [2999, '2.999 ₫'],
    [200000, '200.000 ₫'],
    [1234567, '1.234.567 ₫'],
    [999, '999 ₫'],
    [2.5, '3 ₫'],
    [-2.5, '-2 ₫'],
    [-0.4, '0 ₫'],
    [-100, '-100 ₫'],
    [-1234, '-1.234 ₫'],
    [0, '0 ₫'],
    [20000, '20.000 ₫'],
  ])('formatVnd(%d) = %s', (n, want) => {
    expect(formatVnd(n)).toBe(want);
  });

  it.each([
    [600, '10 phút 0 giây'],
    [59.6, '1 phút 0 giây'],
    [59.4, '59 giây'],
    [45, '45 giây'],
    [0, '0 giây'],
    [-5, '0 giây'],
    [3725, '62 phút 5 giây'],
    [90, '1 phút 30 giây'],
  ])('formatDuration(%d) = %s', (n, want) => {
    expect(formatDuration(n)).toBe(want);
  });
});

describe('service calls', () => {
  it('sends a missing body as null and places the payment id straight after the path', async () => {
    const fake = installFakeBridge({ api_post: () => ({}), api_get: () => ({ status: 'pending' }) });
    await apiPost('/v1/x');
    await fetchPayment(42);
    expect(fake.calls('api_post')[0].args).toEqual({ path: '/v1/x', body: null });
    expect(fake.calls('api_get')[0].args).toEqual({ path: '/v1/billing/payment/42' });
  });

  it('keeps a payment id from the service inside one path segment', async () => {
    const fake = installFakeBridge({ api_get: () => ({ status: 'pending' }) });
    await fetchPayment('../account?x=1');
    expect(fake.calls('api_get')[0].args.path).toBe('/v1/billing/payment/..%2Faccount%3Fx%3D1');
  });

  it('refuses an account whose subscription is not an object', async () => {
    installFakeBridge({ api_get: () => ({ ...ACCOUNT, subscription: null }) });
    await expect(fetchAccount()).rejects.toMatch(/^bad response: /);
  });
});

describe('commands', () => {
  it('sends a command that takes no arguments an empty record, and types the rest', async () => {
    const fake = installFakeBridge({ is_recording: () => true, set_token: () => null });
    const recording: boolean = await invoke('is_recording');
    expect(recording).toBe(true);
    await invoke('set_token', { token: 't' });
    expect(fake.calls().map(({ cmd, args }) => [cmd, args])).toEqual([
      ['is_recording', {}],
      ['set_token', { token: 't' }],
    ]);
    // Never run: tsc (npm run build) fails where one of these is let through.
    const refused = async () => {
      // @ts-expect-error a command nobody serves
      await invoke('get_setting');
      // @ts-expect-error a missing argument
      await invoke('set_token');
      // @ts-expect-error an argument of the wrong type
      await invoke('set_token', { token: 1 });
      // @ts-expect-error an argument the command does not take
      await invoke('get_settings', { path: '/v1/account' });
      // @ts-expect-error settings of another form
      await invoke('set_settings', { settings: { hotkey: 'F9' } });
      // @ts-expect-error the result is a number
      const id: string = await invoke('plugin:event|listen', { event: 'status', handler: 1 });
      return id;
    };
    void refused;
  });
});

describe('account store', () => {
  beforeEach(() => accountStore.clear());

  it('keeps the last account on a failed read and never stays loading', async () => {
    const fake = installFakeBridge({ api_get: () => ACCOUNT });
    await accountStore.refresh();
    expect(accountStore.account).toEqual(ACCOUNT);

    const answer = deferred();
    fake.on('api_get', () => answer.promise);
    const running = accountStore.refresh();
    expect(accountStore.loading).toBe(true);
    answer.reject('api error 500: boom');
    await running;
    expect(accountStore).toMatchObject({ account: ACCOUNT, loading: false, error: 'api error 500: boom' });

    accountStore.clear();
    expect(accountStore).toMatchObject({ account: null, error: 'api error 500: boom' });
  });
});

describe('event subscriptions', () => {
  it('delivers nothing before the subscription stands nor after it ends', async () => {
    const fake = installFakeBridge();
    const got: unknown[] = [];
    const pending = onStatus((p) => got.push(p));
    // The listen request is on its way: the shell knows the handler but the page does not yet.
    fake.emit('status', { state: 'listening', message: 'early' });
    const end = await pending;
    fake.emit('status', { state: 'idle', message: 'on time' });
    fake.emit('auth', 'token');
    end();
    await settle();
    expect(fake.listening('status')).toBe(0);
    fake.emit('status', { state: 'idle', message: 'late' });
    expect(got).toEqual([{ state: 'idle', message: 'on time' }]);
  });

  it('routes by the listener id too, once per handler', async () => {
    const fake = installFakeBridge();
    const got: unknown[] = [];
    await onStatus((p) => got.push(p));
    const [{ handler, eventId }] = fake.listeners('status');
    window.__QM__!.__emit('status', 1, [eventId, handler]);
    expect(got).toEqual([1]);
  });
});

describe('updates', () => {
  const UPDATE = { rid: 7, currentVersion: '0.1.11', version: '0.2.0', date: null, body: '' };

  it('refuses to install before a check found an update, and starts no download', async () => {
    const fake = installFakeBridge({ 'plugin:updater|check': () => null });
    expect(await checkForUpdate()).toEqual({ available: false });
    await expect(installUpdate()).rejects.toBe('Chưa kiểm tra bản cập nhật.');
    fake.on('plugin:updater|check', () => {
      throw 'offline';
    });
    await expect(checkForUpdate()).rejects.toBe('offline');
    await expect(installUpdate()).rejects.toBe('Chưa kiểm tra bản cập nhật.');
    expect(fake.calls('plugin:updater|download_and_install')).toHaveLength(0);
  });

  it.each([
    ['an announced length', 1000, [0.25, 1, 1]],
    ['no announced length', null, [1]],
  ])('reports progress with %s, then restarts', async (_name, length, want) => {
    const download = deferred();
    const fake = installFakeBridge({
      'plugin:updater|check': () => UPDATE,
      'plugin:updater|download_and_install': () => download.promise,
      'plugin:process|restart': () => null,
    });
    expect(await checkForUpdate()).toEqual({ available: true, version: '0.2.0' });
    const seen: number[] = [];
    const done = installUpdate((f) => seen.push(f));
    await settle();
    expect(fake.calls('plugin:updater|download_and_install')[0].args.rid).toBe(7);
    fake.progress({ event: 'Started', data: { contentLength: length } });
    fake.progress({ event: 'Progress', data: { chunkLength: 250 } });
    fake.progress({ event: 'Progress', data: { chunkLength: 750 } });
    fake.progress({ event: 'Finished' });
    download.resolve(null);
    await done;
    expect(seen).toEqual(want);
    expect(fake.calls('plugin:process|restart')).toHaveLength(1);
    // The installed update is used up.
    await expect(installUpdate()).rejects.toBe('Chưa kiểm tra bản cập nhật.');
  });

  it('keeps the pending update after a failed download so the user can retry', async () => {
    const fake = installFakeBridge({
      'plugin:updater|check': () => UPDATE,
      'plugin:updater|download_and_install': () => {
        throw 'signature mismatch';
      },
      'plugin:process|restart': () => null,
    });
    await checkForUpdate();
    await expect(installUpdate()).rejects.toBe('signature mismatch');
    expect(fake.calls('plugin:process|restart')).toHaveLength(0);
    fake.on('plugin:updater|download_and_install', () => null);
    await installUpdate();
    expect(fake.calls('plugin:process|restart')).toHaveLength(1);
  });
});
