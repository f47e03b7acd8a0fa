import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { Recorder } from '../src/views/Recorder';
import { ACCOUNT, installFakeBridge, settle, useFakeClock } from './fakeBridge';

const broke = { ...ACCOUNT, freeRemainingSeconds: 0, walletBalanceVnd: 0 };

function bridge(account: unknown, extra: Record<string, (a: any) => unknown> = {}) {
  return installFakeBridge({
    get_settings: () => ({ hotkey: 'Ctrl+Alt+R', cancelHotkey: 'F7' }),
    api_get: () => account,
    start_recording: () => null,
    cancel_recording: () => null,
    stop_and_transcribe: () => ({ text: 'dòng một\n  dòng hai', seconds: 3, chargedVnd: 0, account }),
    ...extra,
  });
}

async function mount() {
  render(<Recorder />);
  await settle();
}

const main = () => screen.getByRole('button', { name: /Bắt đầu ghi âm|Dừng ghi âm/ }) as HTMLButtonElement;

useFakeClock();

describe('recorder view', () => {
  it('cancels a recording longer than the account pays for, with the quota message', async () => {
    const fake = bridge(broke);
    await mount();
    fake.emit('status', { state: 'listening', message: 'Recording… press the hotkey to stop' });
    vi.advanceTimersByTime(3200);
    fireEvent.click(main());
    await settle();
    expect(fake.calls('cancel_recording')).toHaveLength(1);
    expect(fake.calls('stop_and_transcribe')).toHaveLength(0);
    expect(
      screen.getByText(
        'Bản ghi 4 giây vượt quá thời lượng còn lại (0 giây). Nạp thêm cước phí vào ví hoặc đăng ký gói tháng để tiếp tục.',
      ),
    ).toBeTruthy();
  });

  it('does not restart the elapsed time on a repeated "listening"', async () => {
    const fake = bridge({ ...broke, freeRemainingSeconds: 5 });
    await mount();
    fake.emit('status', { state: 'listening', message: 'a' });
    vi.advanceTimersByTime(4000);
    fake.emit('status', { state: 'listening', message: 'b' });
    vi.advanceTimersByTime(2000);
    fireEvent.click(main());
    await settle();
    expect(fake.calls('cancel_recording')).toHaveLength(1);
    expect(screen.getByText(/^Bản ghi 6 giây vượt quá thời lượng còn lại \(5 giây\)/)).toBeTruthy();
  });

  it.each([
    ['an active subscription', { ...broke, subscription: { active: true, renewsAt: null } }],
    ['no known account', null],
  ])('stops and transcribes without a quota check with %s', async (_name, account) => {
    const fake = bridge(account);
    await mount();
    fake.emit('status', { state: 'listening', message: 'Recording…' });
    vi.advanceTimersByTime(3_600_000);
    fireEvent.click(main());
    await settle();
    expect(fake.calls('cancel_recording')).toHaveLength(0);
    expect(fake.calls('stop_and_transcribe')).toHaveLength(1);
    expect(screen.getByText(/dòng một/).textContent).toBe('dòng một\n  dòng hai');
    // The account is read again after the transcription.
    expect(fake.calls('api_get')).toHaveLength(2);
  });

  it('shows a failed stop as its text and goes back to idle, keeping the core message', async () => {
    const fake = bridge(ACCOUNT, {
      stop_and_transcribe: () => {
        throw 'api error 402: {"error":"insufficient"}';
      },
    });
    await mount();
    fake.emit('status', { state: 'listening', message: 'Recording…' });
    fireEvent.click(main());
    await settle();
    expect(screen.getByText('api error 402: {"error":"insufficient"}')).toBeTruthy();
    expect(screen.getByText('Sẵn sàng')).toBeTruthy();
    expect(screen.getByText('Recording…')).toBeTruthy();
    expect(main().getAttribute('aria-label')).toBe('Bắt đầu ghi âm');
  });

  it('follows the status events: labels, cancel button, disabled while transcribing', async () => {
    const fake = bridge(ACCOUNT);
    await mount();
    expect(screen.getByText('Sẵn sàng — nhấn phím tắt hoặc nút bên dưới.')).toBeTruthy();
    expect(screen.getByText('Ctrl+Alt+R').tagName).toBe('KBD');
    expect(screen.getByText('F7').tagName).toBe('KBD');

    fake.emit('status', { state: 'listening', message: 'Recording…' });
    expect(screen.getByText('Đang nghe')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Huỷ ghi âm' }));
    await settle();
    expect(fake.calls('cancel_recording')).toHaveLength(1);

    fake.emit('status', { state: 'transcribing', message: 'Transcribing…' });
    expect(screen.getByText('Đang chuyển văn bản')).toBeTruthy();
    expect(main().disabled).toBe(true);
    expect(screen.queryByRole('button', { name: 'Huỷ ghi âm' })).toBeNull();

    fake.emit('status', { state: 'error', message: 'Error: boom' });
    expect(screen.getByText('Lỗi')).toBeTruthy();
    fireEvent.click(main());
    await settle();
    expect(fake.calls('start_recording')).toHaveLength(1);

  });

  // Names that a plain object finds on its prototype are states like any other unknown one.
  it.each(['paused', 'constructor', 'toString', '__proto__', 'hasOwnProperty', 'valueOf'])(
    'shows the state "%s" as idle and does nothing on a press',
    async (state) => {
      const fake = bridge(ACCOUNT);
      await mount();
      fake.emit('status', { state: 'listening', message: 'Recording…' });
      fake.emit('status', { state, message: '?' });
      const label = screen.getByText('Sẵn sàng');
      expect((label.previousElementSibling as HTMLElement).style.background).toMatch(/#3cb44b|rgb\(60, 180, 75\)/);
      expect(main().getAttribute('aria-label')).toBe('Bắt đầu ghi âm');
      fireEvent.click(main());
      await settle();
      expect(fake.calls('start_recording')).toHaveLength(0);
      expect(fake.calls('stop_and_transcribe')).toHaveLength(0);
      expect(fake.calls('cancel_recording')).toHaveLength(0);
    },
  );

  it('keeps the hotkey labels F9 and F8 when the settings cannot be read', async () => {
    bridge(ACCOUNT, {
      get_settings: () => {
        throw 'store unreadable';
      },
    });
    await mount();
    expect(screen.getByText('F9')).toBeTruthy();
    expect(screen.getByText('F8')).toBeTruthy();
    expect(screen.queryByText('store unreadable')).toBeNull();
  });
});
