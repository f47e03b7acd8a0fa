import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { App } from '../src/views/App';
import { accountStore } from '../src/services';
import { ACCOUNT, installFakeBridge, settle, type FakeBridge } from './fakeBridge';

const SETTINGS = {
  hotkey: 'F9',
  cancelHotkey: 'F8',
  language: 'auto',
  autoPaste: true,
  apiBaseUrl: 'https://api.example.test',
  initialPrompt: '',
};

function bridge(token: string | null, extra: Record<string, (a: any) => unknown> = {}): FakeBridge {
  return installFakeBridge({
    get_token: () => token,
    set_token: () => null,
    clear_token: () => null,
    get_settings: () => SETTINGS,
    api_get: () => ACCOUNT,
    'plugin:updater|check': () => null,
    'plugin:app|version': () => '0.1.11',
    ...extra,
  });
}

async function mount() {
  const view = render(<App />);
  await settle();
  return view;
}

const signInButton = () => screen.queryByRole('button', { name: /Đăng nhập với Google|Đang chờ đăng nhập…/ });

beforeEach(() => accountStore.clear());
afterEach(cleanup);

describe('root view', () => {
  it('opens straight on the recorder tab, signed in, when a token is stored', async () => {
    const fake = bridge('tok');
    await mount();
    expect(signInButton()).toBeNull();
    expect(screen.getByRole('button', { name: 'Ghi âm' }).className).toContain('qm-navlink-active');
    expect(screen.getByText('Văn bản gần nhất')).toBeTruthy();
    expect(fake.calls('api_get').map((c) => c.args.path)).toContain('/v1/account');
    expect(accountStore.account).toEqual(ACCOUNT);
  });

  it('signs in on "auth": stores the token again and reads the account', async () => {
    const fake = bridge(null);
    await mount();
    expect(signInButton()).not.toBeNull();
    fake.emit('auth', 'fresh-token');
    await settle();
    expect(fake.calls('set_token').map((c) => c.args)).toEqual([{ token: 'fresh-token' }]);
    expect(signInButton()).toBeNull();
    expect(accountStore.account).toEqual(ACCOUNT);
  });

  it('stays signed out, silently, when the token cannot be stored', async () => {
    const fake = bridge(null, {
      set_token: () => {
        throw 'store write failed';
      },
    });
    await mount();
    fake.emit('auth', 'fresh-token');
    await settle();
    expect(signInButton()).not.toBeNull();
    expect(screen.queryByText('store write failed')).toBeNull();
    expect(fake.calls('api_get')).toHaveLength(0);
  });

  it.each([
    ['access_denied', 'Bạn đã từ chối cấp quyền.'],
    ['auth_failed', 'Đăng nhập thất bại. Thử lại.'],
    ['state_mismatch', 'Đăng nhập thất bại (state_mismatch).'],
    [
      'signin_not_started',
      'Liên kết đăng nhập này không bắt đầu từ cửa sổ này. Hãy nhấn nút "Đăng nhập với Google" để đăng nhập.',
    ],
    ['keyring_unavailable', 'Không lưu được phiên đăng nhập: máy này không có kho khóa (Secret Service).'],
    ['keyring_locked', 'Không lưu được phiên đăng nhập: kho khóa đang bị khóa. Hãy mở khóa rồi đăng nhập lại.'],
    ['token_store_failed', 'Không lưu được phiên đăng nhập. Thử lại.'],
  ])('shows the sign-in error for the code %s', async (code, text) => {
    const fake = bridge(null);
    await mount();
    fake.emit('auth-error', code);
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('keeps an error that arrives while signed in for the sign-in view after a sign-out', async () => {
    const fake = bridge('tok');
    await mount();
    fake.emit('auth-error', 'access_denied');
    await settle();
    expect(screen.queryByText('Bạn đã từ chối cấp quyền.')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Cài đặt' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Đăng xuất' }));
    await settle();
    expect(signInButton()).not.toBeNull();
    expect(screen.getByText('Bạn đã từ chối cấp quyền.')).toBeTruthy();
    expect(accountStore.account).toBeNull();

    // The next sign-in clears it and comes back on the tab that was current.
    fake.emit('auth', 'tok2');
    await settle();
    expect(screen.getByRole('button', { name: 'Cài đặt' }).className).toContain('qm-navlink-active');
    fireEvent.click(screen.getByRole('button', { name: 'Đăng xuất' }));
    await settle();
    expect(screen.queryByText('Bạn đã từ chối cấp quyền.')).toBeNull();
  });

  it('signs out even when removing the token fails', async () => {
    bridge('tok', {
      clear_token: () => {
        throw 'keyring locked';
      },
    });
    await mount();
    fireEvent.click(screen.getByRole('button', { name: 'Cài đặt' }));
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Đăng xuất' }));
    await settle();
    expect(signInButton()).not.toBeNull();
  });

  it('shows the update banner, whose "Mở" opens settings with no known update', async () => {
    const fake = bridge('tok', {
      'plugin:updater|check': () => ({ rid: 1, currentVersion: '0.1.11', version: '0.2.0', date: null, body: '' }),
    });
    await mount();
    // The one start-up check runs after both subscriptions stand.
    const order = fake.calls().map((c) => c.cmd);
    expect(order.indexOf('plugin:updater|check')).toBeGreaterThan(order.indexOf('plugin:event|listen', order.indexOf('plugin:event|listen') + 1));
    expect(screen.getByText('0.2.0').tagName).toBe('B');
    fireEvent.click(screen.getByRole('button', { name: 'Mở' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Kiểm tra bản cập nhật' })).toBeTruthy();
    expect(screen.queryByText(/^Có bản mới:/)).toBeNull();
    expect(fake.calls('plugin:updater|check')).toHaveLength(1);
  });

  it('shows no banner when the start-up check fails', async () => {
    bridge('tok', {
      'plugin:updater|check': () => {
        throw 'offline';
      },
    });
    await mount();
    expect(screen.queryByRole('button', { name: 'Mở' })).toBeNull();
    expect(screen.queryByText('offline')).toBeNull();
  });

  it('starts each tab afresh and ends its subscriptions when it is left', async () => {
    const fake = bridge('tok', {
      stop_and_transcribe: () => ({ text: 'xin chào', seconds: 1, chargedVnd: 0, account: ACCOUNT }),
    });
    await mount();
    expect(fake.listening('status')).toBe(1);
    fake.emit('status', { state: 'listening', message: 'Recording…' });
    fireEvent.click(screen.getByRole('button', { name: 'Dừng ghi âm' }));
    await settle();
    expect(screen.getByText('xin chào')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Sử dụng' }));
    await settle();
    expect(fake.listening('status')).toBe(0);
    fireEvent.click(screen.getByRole('button', { name: 'Ghi âm' }));
    await settle();
    expect(screen.queryByText('xin chào')).toBeNull();
    expect(screen.getByText(/^Chưa có\./)).toBeTruthy();
    expect(fake.listening('status')).toBe(1);
  });

  it('opens each view at its top, whichever way the tab changes', async () => {
    bridge('tok', {
      'plugin:updater|check': () => ({ rid: 1, currentVersion: '0.1.11', version: '0.2.0', date: null, body: '' }),
    });
    await mount();
    const main = document.querySelector('main')!;
    for (const open of [
      () => fireEvent.click(screen.getByRole('button', { name: 'Sử dụng' })),
      () => fireEvent.click(screen.getByRole('button', { name: 'Mở' })),
      () => fireEvent.click(screen.getByRole('button', { name: 'Ghi âm' })),
    ]) {
      main.scrollTop = 480;
      expect(main.scrollTop).toBe(480);
      open();
      await settle();
      expect(main.scrollTop).toBe(0);
    }
    expect(document.querySelector('main')).toBe(main);
  });

  it('ends both sign-in subscriptions when it is removed', async () => {
    const fake = bridge(null);
    const view = await mount();
    expect(fake.listening('auth') + fake.listening('auth-error')).toBe(2);
    view.unmount();
    await settle();
    expect(fake.listening('auth') + fake.listening('auth-error')).toBe(0);
  });
});
