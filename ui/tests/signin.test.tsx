import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { SignIn } from '../src/views/SignIn';
import { App } from '../src/views/App';
import { deferred, installFakeBridge, settle } from './fakeBridge';

afterEach(cleanup);

const button = () => screen.getByRole('button') as HTMLButtonElement;
const HINT = 'Hoàn tất đăng nhập trong trình duyệt vừa mở. Cửa sổ này sẽ tự cập nhật.';
const IDLE_HINT = 'Nhấn nút ở trên để đăng nhập: chỉ lượt đăng nhập bắt đầu từ cửa sổ này mới được nhận.';

describe('sign-in view', () => {
  it('waits after opening the browser, with the button disabled and the hint on show', async () => {
    const fake = installFakeBridge({ open_login: () => null });
    const { rerender } = render(<SignIn />);
    expect(button().textContent).toBe('Đăng nhập với Google');
    expect(screen.queryByText(HINT)).toBeNull();
    // Idle, the view says where a sign-in begins.
    expect(screen.getByText(IDLE_HINT)).toBeTruthy();
    fireEvent.click(button());
    await settle();
    expect(fake.calls('open_login')).toHaveLength(1);
    expect(button().disabled).toBe(true);
    expect(button().textContent).toBe('Đang chờ đăng nhập…');
    expect(screen.getByText(HINT)).toBeTruthy();
    expect(screen.queryByText(IDLE_HINT)).toBeNull();
    rerender(<SignIn error="Đăng nhập thất bại. Thử lại." errorSeq={1} />);
    await settle();
    expect(screen.getByText(IDLE_HINT)).toBeTruthy();
    expect(screen.queryByText(HINT)).toBeNull();
  });

  it('shows the opener failure and enables the button again; a new press clears it', async () => {
    const opening = deferred();
    const fake = installFakeBridge({ open_login: () => opening.promise });
    render(<SignIn error="Bạn đã từ chối cấp quyền." errorSeq={1} />);
    fireEvent.click(button());
    await settle();
    opening.reject('no browser found');
    await settle();
    expect(button().disabled).toBe(false);
    // Its own failure wins over the root view's error.
    expect(screen.getByText('no browser found')).toBeTruthy();
    expect(screen.queryByText('Bạn đã từ chối cấp quyền.')).toBeNull();
    fake.on('open_login', () => null);
    fireEvent.click(button());
    await settle();
    expect(screen.queryByText('no browser found')).toBeNull();
    expect(screen.getByText('Bạn đã từ chối cấp quyền.')).toBeTruthy();
  });

  it('ends the wait on each sign-in error, also when the same code comes twice', async () => {
    const fake = installFakeBridge({ get_token: () => null, open_login: () => null });
    render(<App />);
    await settle();
    for (let attempt = 0; attempt < 2; attempt++) {
      fireEvent.click(button());
      await settle();
      expect(button().disabled).toBe(true);
      fake.emit('auth-error', 'auth_failed');
      await settle();
      expect(button().disabled).toBe(false);
      expect(screen.getByText('Đăng nhập thất bại. Thử lại.')).toBeTruthy();
    }
  });
});
