import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import { Settings } from '../src/views/Settings';
import { deferred, installFakeBridge, settle, useFakeClock } from './fakeBridge';

const STORED = {
  hotkey: 'Ctrl+Alt+R',
  cancelHotkey: 'F8',
  language: 'de',
  autoPaste: false,
  apiBaseUrl: 'https://api.example.test///',
  initialPrompt: 'Quillmote',
};
const UPDATE = { rid: 3, currentVersion: '0.1.11', version: '0.2.0', date: null, body: '' };

function bridge(extra: Record<string, (a: any) => unknown> = {}) {
  return installFakeBridge({
    get_settings: () => STORED,
    set_settings: () => null,
    'plugin:app|version': () => '0.1.11',
    'plugin:updater|check': () => null,
    'plugin:process|restart': () => null,
    ...extra,
  });
}

async function mount() {
  render(<Settings onSignOut={() => {}} />);
  await settle();
}

const byName = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

useFakeClock();

describe('settings form', () => {
  it('saves the edits with the other keys unchanged and shows "Đã lưu" for 2 seconds', async () => {
    const fake = bridge();
    await mount();
    const select = screen.getByLabelText('Ngôn ngữ') as HTMLSelectElement;
    // A stored language outside the choices selects none.
    expect(select.selectedIndex).toBe(-1);
    fireEvent.input(screen.getByLabelText('Phím tắt ghi âm'), { target: { value: ' F 10 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Lưu' }));
    await settle();
    expect(fake.calls('set_settings')[0].args.settings).toEqual({ ...STORED, hotkey: ' F 10 ' });
    expect(screen.getByText('Đã lưu')).toBeTruthy();
    vi.advanceTimersByTime(1999);
    await settle();
    expect(screen.queryByText('Đã lưu')).not.toBeNull();
    vi.advanceTimersByTime(1);
    await settle();
    expect(screen.queryByText('Đã lưu')).toBeNull();
  });

  it.each([
    'cannot write settings.json: read-only file system',
    'settings not saved: settings.json would take 2097312 bytes, more than the 1 MiB that is ' +
      'read back at the next start',
    'the "apiBaseUrl" setting is a plain http address of another machine: the session token is ' +
      'sent only over https, or over http to this machine (localhost, 127.0.0.0/8, ::1)',
  ])('shows a failed save as the core text (%s), keeps the edits and shows no "Đã lưu"', async (text) => {
    bridge({
      set_settings: () => {
        throw text;
      },
    });
    await mount();
    const prompt = screen.getByLabelText('Gợi ý cho AI') as HTMLTextAreaElement;
    fireEvent.input(prompt, { target: { value: 'webhook' } });
    fireEvent.click(screen.getByRole('button', { name: 'Lưu' }));
    await settle();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByText('Đã lưu')).toBeNull();
    expect(prompt.value).toBe('webhook');
  });

  it('saves a long pasted prompt whole: the core, not the field, decides what is too long', async () => {
    const fake = bridge();
    await mount();
    const prompt = screen.getByLabelText('Gợi ý cho AI') as HTMLTextAreaElement;
    // A field with a length limit would cut a paste short without a word.
    expect(prompt.maxLength).toBe(-1);
    const long = 'Quillmote, webhook; '.repeat(7500);
    expect(long).toHaveLength(150_000);
    fireEvent.input(prompt, { target: { value: long } });
    fireEvent.click(byName('Lưu'));
    await settle();
    expect(fake.calls('set_settings')[0].args.settings).toEqual({ ...STORED, initialPrompt: long });
    expect(screen.getByText('Đã lưu')).toBeTruthy();
  });

  it('shows no fields and keeps "Lưu" disabled until the settings have been read', async () => {
    const read = deferred<unknown>();
    const fake = bridge({ get_settings: () => read.promise });
    await mount();
    expect(screen.getByText('Đang tải…')).toBeTruthy();
    expect(screen.queryByLabelText('Phím tắt ghi âm')).toBeNull();
    expect(byName('Lưu').disabled).toBe(true);
    fireEvent.click(byName('Lưu'));
    fireEvent.submit(byName('Lưu').closest('form')!);
    await settle();
    expect(fake.calls('set_settings')).toHaveLength(0);

    // A member the form has no field for, and one it does not know, go back as they were read.
    const stored = { ...STORED, language: 'vi', futureKey: [1, 2] };
    read.resolve(stored);
    await settle();
    expect(screen.queryByText('Đang tải…')).toBeNull();
    expect((screen.getByLabelText('Phím tắt ghi âm') as HTMLInputElement).value).toBe('Ctrl+Alt+R');
    expect((screen.getByLabelText('Ngôn ngữ') as HTMLSelectElement).value).toBe('vi');
    expect((screen.getByLabelText('Tự động dán') as HTMLInputElement).checked).toBe(false);
    fireEvent.change(screen.getByLabelText('Ngôn ngữ'), { target: { value: 'ja' } });
    fireEvent.click(byName('Lưu'));
    await settle();
    expect(fake.calls('set_settings').map((c) => c.args.settings)).toEqual([{ ...stored, language: 'ja' }]);
  });

  it.each([
    ['fails', () => Promise.reject('cannot read settings.json: permission denied')],
    ['answers with no object', () => Promise.resolve(null)],
  ])('shows the failure and saves nothing when the read %s', async (_name, answer) => {
    const fake = bridge({ get_settings: answer });
    await mount();
    const shown = _name === 'fails' ? 'cannot read settings.json: permission denied' : 'null';
    expect(screen.getByText(shown)).toBeTruthy();
    expect(screen.queryByText('Đang tải…')).toBeNull();
    expect(screen.queryByLabelText('Phím tắt ghi âm')).toBeNull();
    expect(byName('Lưu').disabled).toBe(true);
    fireEvent.submit(byName('Lưu').closest('form')!);
    await settle();
    expect(fake.calls('set_settings')).toHaveLength(0);
    expect(fake.calls('plugin:app|version')).toHaveLength(0);
  });
});

describe('update card', () => {
  it('shows "…" until the version arrives', async () => {
    const version = deferred<string>();
    bridge({ 'plugin:app|version': () => version.promise });
    await mount();
    expect(screen.getByText('…')).toBeTruthy();
    version.resolve('0.1.11');
    await settle();
    expect(screen.getByText('0.1.11')).toBeTruthy();
  });

  it('checks by hand: "Đang kiểm tra…", then "Đã cập nhật" for 2.5 seconds', async () => {
    const check = deferred();
    bridge({ 'plugin:updater|check': () => check.promise });
    await mount();
    fireEvent.click(byName('Kiểm tra bản cập nhật'));
    await settle();
    expect(byName('Đang kiểm tra…').disabled).toBe(true);
    check.resolve(null);
    await settle();
    expect(byName('Kiểm tra bản cập nhật').disabled).toBe(false);
    expect(screen.getByText('Đã cập nhật')).toBeTruthy();
    vi.advanceTimersByTime(2500);
    await settle();
    expect(screen.queryByText('Đã cập nhật')).toBeNull();
  });

  it('shows its own text for a failed check and not "Đã cập nhật"', async () => {
    bridge({
      'plugin:updater|check': () => {
        throw 'error sending request: dns error';
      },
    });
    await mount();
    fireEvent.click(byName('Kiểm tra bản cập nhật'));
    await settle();
    expect(screen.getByText('Không kiểm tra được bản cập nhật.')).toBeTruthy();
    expect(screen.queryByText('Đã cập nhật')).toBeNull();
    expect(screen.queryByText(/dns error/)).toBeNull();
  });

  it.each([
    ['an announced length', 400, ['0%', '25%', '100%', '100%']],
    ['no announced length', null, ['0%', '0%', '0%', '100%']],
  ])('installs with progress for %s', async (_name, length, want) => {
    const download = deferred();
    const fake = bridge({
      'plugin:updater|check': () => UPDATE,
      'plugin:updater|download_and_install': () => download.promise,
    });
    await mount();
    fireEvent.click(byName('Kiểm tra bản cập nhật'));
    await settle();
    expect(screen.getByText('Có bản mới: 0.2.0')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Kiểm tra bản cập nhật' })).toBeNull();
    fireEvent.click(byName('Tải về & cài đặt'));
    await settle();

    const shown = () => {
      const bar = screen.getByRole('progressbar') as HTMLElement;
      const pct = bar.style.width;
      expect(screen.getByText(`Đang tải (${pct.replace('%', '')}%) — ứng dụng sẽ khởi động lại.`)).toBeTruthy();
      return pct;
    };
    const seen = [shown()];
    fake.progress({ event: 'Started', data: { contentLength: length } });
    fake.progress({ event: 'Progress', data: { chunkLength: 100 } });
    seen.push(shown());
    fake.progress({ event: 'Progress', data: { chunkLength: 300 } });
    seen.push(shown());
    fake.progress({ event: 'Finished' });
    seen.push(shown());
    expect(seen).toEqual(want);
    download.resolve(null);
    await settle();
    expect(fake.calls('plugin:process|restart')).toHaveLength(1);
  });

  it('brings the install button back with the failure text', async () => {
    bridge({
      'plugin:updater|check': () => UPDATE,
      'plugin:updater|download_and_install': () => {
        throw 'signature verification failed';
      },
    });
    await mount();
    fireEvent.click(byName('Kiểm tra bản cập nhật'));
    await settle();
    fireEvent.click(byName('Tải về & cài đặt'));
    await settle();
    expect(screen.getByText('signature verification failed')).toBeTruthy();
    expect(byName('Tải về & cài đặt').disabled).toBe(false);
    expect(screen.queryByRole('progressbar')).toBeNull();
  });
});
