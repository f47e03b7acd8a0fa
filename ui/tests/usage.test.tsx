import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { Usage, freeShare, renewalDate } from '../src/views/Usage';
import { accountStore } from '../src/services';
import { ACCOUNT, deferred, installFakeBridge, settle, useFakeClock } from './fakeBridge';

const PAYMENT = {
  paymentId: 'p-1',
  amountVnd: 100000,
  code: 'QM8F2K',
  qrUrl: 'https://qr.example.test/p-1.png',
  status: 'pending',
};

/** A fake service whose payment reports the given statuses, one per poll, then the last. */
function service(statuses: string[]) {
  let polls = 0;
  let balance = 20000;
  const fake = installFakeBridge({
    api_get: ({ path }) => {
      if (path === '/v1/account') return { ...ACCOUNT, walletBalanceVnd: balance };
      polls++;
      const s = statuses[Math.min(polls, statuses.length) - 1];
      if (s === 'paid') balance = 120000;
      return { status: s };
    },
    api_post: () => PAYMENT,
  });
  return { fake, polls: () => polls, accountReads: () => fake.calls('api_get').filter((c) => c.args.path === '/v1/account').length };
}

useFakeClock();

async function mount() {
  const view = render(<Usage />);
  await settle();
  return view;
}

async function tick(ms: number) {
  vi.advanceTimersByTime(ms);
  await settle();
}

describe('usage view', () => {
  it('tops up the chosen amount and follows the payment until it is paid', async () => {
    const s = service(['pending', 'pending', 'paid']);
    await mount();
    fireEvent.click(screen.getByRole('button', { name: '100.000 ₫' }));
    const create = screen.getByRole('button', { name: 'Tạo mã nạp 100.000 ₫' });
    fireEvent.click(create);
    expect(create.textContent).toBe('Đang tạo…');
    await settle();
    expect(s.fake.calls('api_post')[0].args).toEqual({
      path: '/v1/billing/topup',
      body: { kind: 'topup', amountVnd: 100000 },
    });
    expect((screen.getByAltText('VietQR') as HTMLImageElement).src).toBe(PAYMENT.qrUrl);
    expect(screen.getByText('QM8F2K')).toBeTruthy();
    expect(screen.queryByText('Ví VND')).toBeNull();
    expect(screen.getByText(/^Đang chờ chuyển khoản/)).toBeTruthy();

    await tick(2999);
    expect(s.polls()).toBe(0);
    await tick(1);
    await tick(3000);
    expect(s.polls()).toBe(2);
    expect(s.fake.calls('api_get').at(-1)!.args.path).toBe('/v1/billing/payment/p-1');
    const readsBefore = s.accountReads();
    await tick(3000);
    expect(s.polls()).toBe(3);
    expect(screen.getByText('Đã thanh toán')).toBeTruthy();
    expect(s.accountReads()).toBe(readsBefore + 1);
    await tick(30000);
    expect(s.polls()).toBe(3);

    fireEvent.click(screen.getByRole('button', { name: 'Xong' }));
    await settle();
    expect(screen.getByText('120.000 ₫')).toBeTruthy();
  });

  it('stops polling on an expired payment and reads no account', async () => {
    const s = service(['pending', 'expired']);
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Đăng ký' }));
    await settle();
    expect(s.fake.calls('api_post')[0].args.body).toEqual({ kind: 'subscription' });
    const reads = s.accountReads();
    await tick(6000);
    expect(screen.getByText('Hết hạn')).toBeTruthy();
    await tick(30000);
    expect(s.polls()).toBe(2);
    expect(s.accountReads()).toBe(reads);
  });

  it('keeps polling after a failed poll and shows its text', async () => {
    const s = service(['pending']);
    await mount();
    fireEvent.click(screen.getByRole('button', { name: /^Tạo mã nạp/ }));
    await settle();
    s.fake.on('api_get', () => {
      throw 'api error 503: busy';
    });
    await tick(3000);
    expect(screen.getByText('api error 503: busy')).toBeTruthy();
    s.fake.on('api_get', () => ({ status: 'paid' }));
    await tick(3000);
    expect(screen.getByText('Đã thanh toán')).toBeTruthy();
    expect(screen.getByText('api error 503: busy')).toBeTruthy();
  });

  it('stops polling when the view is removed', async () => {
    const s = service(['pending']);
    const view = await mount();
    fireEvent.click(screen.getByRole('button', { name: /^Tạo mã nạp/ }));
    await settle();
    await tick(3000);
    view.unmount();
    await tick(30000);
    expect(s.polls()).toBe(1);
  });

  it('shows a refused payment in the error line and keeps the cards', async () => {
    const fake = installFakeBridge({
      api_get: () => ACCOUNT,
      api_post: () => {
        throw 'api error 400: bad amount';
      },
    });
    await mount();
    fireEvent.click(screen.getByRole('button', { name: /^Tạo mã nạp/ }));
    await settle();
    expect(fake.calls('api_post')).toHaveLength(1);
    expect(screen.getByText('api error 400: bad amount')).toBeTruthy();
    expect(screen.getByText('Ví VND')).toBeTruthy();
    expect((screen.getByRole('button', { name: /^Tạo mã nạp/ }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows the loading line, then the store error, without an account', async () => {
    const read = deferred();
    installFakeBridge({ api_get: () => read.promise });
    await mount();
    expect(screen.getByText('Đang tải…')).toBeTruthy();
    read.reject('not signed in');
    await settle();
    expect(screen.queryByText('Đang tải…')).toBeNull();
    expect(screen.getByText('not signed in')).toBeTruthy();
    expect(screen.queryByText('Phút miễn phí')).toBeNull();
  });

  it.each([
    [600, '10 phút 0 giây', '100%', 100],
    [90, '1 phút 30 giây', '15%', 15],
    [900, '15 phút 0 giây', '100%', 100],
    [-30, '0 giây', '0%', 0],
  ])('shows %d free seconds as %s and %s', async (free, text, badge, width) => {
    installFakeBridge({ api_get: () => ({ ...ACCOUNT, freeRemainingSeconds: free }) });
    await mount();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.getByText(badge)).toBeTruthy();
    expect(freeShare(accountStore.account)).toBe(width);
    expect((screen.getByRole('progressbar') as HTMLElement).style.width).toBe(`${width}%`);
  });

  it('shows the renewal date of an active subscription, or the price when it has none', async () => {
    const at = new Date(2026, 0, 5, 12).toISOString();
    installFakeBridge({ api_get: () => ({ ...ACCOUNT, subscription: { active: true, renewsAt: at } }) });
    await mount();
    expect(screen.getByText('Đang hoạt động')).toBeTruthy();
    expect(screen.getByText('Gia hạn vào 5/1/2026.')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Đăng ký' })).toBeNull();
    cleanup();

    accountStore.clear();
    installFakeBridge({ api_get: () => ({ ...ACCOUNT, subscription: { active: true, renewsAt: null } }) });
    await mount();
    expect(screen.getByText('Đang hoạt động')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Đăng ký' })).toBeTruthy();
    expect(renewalDate(accountStore.account)).toBeNull();
  });
});
