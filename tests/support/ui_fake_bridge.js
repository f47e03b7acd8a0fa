// Screenshot stand-in for the shell's page bridge: canned answers and a small driver that
// walks the page into one state, named by the location hash (#signin, #recorder, #usage,
// #settings, #installing, #settings-form, #settings-loading, #settings-failed, and #long-signin,
// #long-recorder, #long-usage, #long-settings: every slot of outside text holding one
// 300-character word, window.__qmLongWord). When the state is on show it sets window.__qmScreenshotReady.
// Test builds and `npm run dev` only. Recording, cancelling and signing in answer with the
// events the core would send, so that the page can be tried by hand as well.
// The protocol itself (listen, unlisten, emit, the download's channel) is that of
// ui_fake_bridge_protocol.js, which every loader puts in front of this file.
(() => {
  const scenario = (location.hash || '#signin').slice(1);
  const LONG = Array.from({ length: 300 }, (_, i) => 'abcdefghijklmnopqrstuvwxyz0123456789'[i % 36]).join('');
  window.__qmLongWord = LONG;
  const fail = (text) => () => Promise.reject(text);
  const never = () => new Promise(() => {});
  let stops = 0;
  let accountFails = false;

  const account = {
    userId: 'u-1',
    email: 'lan@example.test',
    name: 'Lan',
    avatarUrl: null,
    freeRemainingSeconds: 372,
    walletBalanceVnd: 35000,
    subscription: { active: false, renewsAt: null },
  };
  const settings = {
    hotkey: scenario === 'long-recorder' ? LONG : 'F9',
    cancelHotkey: 'F8',
    language: 'vi',
    autoPaste: true,
    apiBaseUrl: 'https://api.example.test',
    initialPrompt: 'Quillmote, webhook, VND',
  };
  const update = {
    rid: 1,
    currentVersion: '0.1.11',
    version: scenario === 'long-settings' ? LONG : '0.2.0',
    date: null,
    body: '',
  };
  const later = (ms, fn) => setTimeout(fn, ms);

  // A QR-like picture drawn here, so that nothing is fetched from outside.
  function qrPicture() {
    const n = 29;
    let seed = 7;
    const rnd = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
    let cells = '';
    const finder = (x, y) =>
      `<rect x="${x}" y="${y}" width="7" height="7"/><rect x="${x + 1}" y="${y + 1}" width="5" height="5" fill="#fff"/><rect x="${x + 2}" y="${y + 2}" width="3" height="3"/>`;
    for (let y = 0; y < n; y++)
      for (let x = 0; x < n; x++) {
        const inFinder = (x < 8 && y < 8) || (x > n - 9 && y < 8) || (x < 8 && y > n - 9);
        if (!inFinder && rnd() < 0.48) cells += `<rect x="${x}" y="${y}" width="1" height="1"/>`;
      }
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${n} ${n}" shape-rendering="crispEdges">${cells}${finder(0, 0)}${finder(n - 7, 0)}${finder(0, n - 7)}</svg>`;
    return 'data:image/svg+xml,' + encodeURIComponent(svg);
  }

  const emit = (event, payload) => fake.emit(event, payload);

  const commands = {
    get_token: () => (/signin$/.test(scenario) ? null : 'screenshot-token'),
    set_token: () => null,
    clear_token: () => null,
    open_login: () => {
      later(800, () => emit('auth', 'screenshot-token'));
      return null;
    },
    get_settings:
      scenario === 'settings-loading' ? never : scenario === 'settings-failed' ? fail(LONG) : () => settings,
    set_settings: scenario === 'long-settings' ? fail(LONG) : () => null,
    start_recording: () => {
      later(0, () => emit('status', { state: 'listening', message: 'Recording… press the hotkey to stop' }));
      return null;
    },
    cancel_recording: () => {
      later(0, () => emit('status', { state: 'idle', message: 'Đã hủy ghi âm' }));
      return null;
    },
    stop_and_transcribe: async () => {
      stops++;
      if (scenario === 'long-recorder' && stops > 1) throw LONG;
      emit('status', { state: 'transcribing', message: 'Transcribing…' });
      await new Promise((r) => later(300, r));
      const text =
        scenario === 'long-recorder'
          ? LONG
          : 'Chào buổi sáng, mình gửi lại bản tóm tắt cuộc họp hôm qua.\nHạn chót là thứ Sáu.';
      emit('status', { state: 'idle', message: 'Copied: ' + text.slice(0, 40) + '…' });
      return { text, seconds: 6.4, chargedVnd: 0, account };
    },
    api_get: ({ path }) => {
      if (path === '/v1/account') return accountFails ? Promise.reject(LONG) : account;
      return scenario === 'long-usage' ? Promise.reject(LONG) : { status: 'pending' };
    },
    api_post: ({ body }) => ({
      paymentId: 'pay-1',
      amountVnd: body && body.amountVnd ? body.amountVnd : 49999,
      code: scenario === 'long-usage' ? LONG : 'QM 7F3K2',
      qrUrl: qrPicture(),
      status: 'pending',
    }),
    'plugin:app|version': () => '0.1.11',
    'plugin:app|name': () => 'Quillmote',
    'plugin:updater|check': () => (/^(long-)?settings$|^installing$/.test(scenario) ? update : null),
    'plugin:updater|download_and_install': () => (scenario === 'long-settings' ? Promise.reject(LONG) : never()),
    'plugin:process|restart': () => new Promise(() => {}),
  };

  const fake = qmFakeBridge(commands);
  // In the program's window the shell's bridge is already there (and cannot be replaced):
  // answer its requests here instead. Elsewhere stand in for it whole.
  if (window.__QM__) window.__QM__.invoke = fake.invoke;
  else window.__QM__ = { invoke: fake.invoke, __emit() {} };

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function find(pred, what) {
    for (let i = 0; i < 400; i++) {
      const el = [...document.querySelectorAll('button, p, span, h1, h2')].find(pred);
      if (el) return el;
      await sleep(25);
    }
    throw new Error('screenshot driver: not found: ' + what);
  }
  const byLabel = (label) =>
    find((el) => el.tagName === 'BUTTON' && el.getAttribute('aria-label') === label, label);
  const byText = (re) => find((el) => re.test(el.textContent.trim()), String(re));
  const listening = (event) => fake.listening(event) > 0;
  async function until(cond) {
    for (let i = 0; i < 400 && !cond(); i++) await sleep(25);
  }
  // Brings the n-th text holding the long word (in document order) to the middle of the view.
  const reveal = (n) => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(), seen = 0; t; t = walker.nextNode())
      if (t.textContent.includes(LONG) && ++seen === n) t.parentElement.scrollIntoView({ block: 'center' });
  };
  const showsLong = (n) => find(() => document.body.textContent.split(LONG).length > n, `${n} long texts`);

  async function drive() {
    if (scenario === 'signin') {
      await byText(/^Đăng nhập với Google$/);
    } else if (scenario === 'recorder') {
      await until(() => listening('status'));
      emit('status', { state: 'listening', message: 'Recording… press the hotkey to stop' });
      (await byLabel('Dừng ghi âm')).click();
      await byText(/^Chào buổi sáng/);
      emit('status', { state: 'idle', message: 'Copied: Chào buổi sáng, mình gửi lại bản…' });
      await sleep(50);
      emit('status', { state: 'listening', message: 'Recording… press the hotkey to stop' });
      await byLabel('Huỷ ghi âm');
    } else if (scenario === 'usage') {
      (await byLabel('Sử dụng')).click();
      (await byText(/^Tạo mã nạp/)).click();
      await byText(/^Quét mã để thanh toán$/);
      const img = document.querySelector('img[alt="VietQR"]');
      await until(() => img && img.complete);
    } else if (scenario === 'settings-loading') {
      (await byLabel('Cài đặt')).click();
      await byText(/^Đang tải…$/);
    } else if (scenario === 'settings-form') {
      (await byLabel('Cài đặt')).click();
      const save = await byText(/^Lưu$/);
      await until(() => !save.disabled);
      document.getElementById('qm-language').scrollIntoView({ block: 'center' });
    } else if (scenario === 'settings-failed') {
      (await byLabel('Cài đặt')).click();
      await showsLong(1);
    } else if (scenario === 'long-signin') {
      await until(() => listening('auth-error'));
      emit('auth-error', LONG);
      await showsLong(1);
    } else if (scenario === 'long-recorder') {
      await until(() => listening('status'));
      await showsLong(1); // the record hotkey's badge
      emit('status', { state: 'listening', message: 'Recording…' });
      (await byLabel('Dừng ghi âm')).click();
      await showsLong(2); // the latest text
      emit('status', { state: 'listening', message: 'Recording…' });
      (await byLabel('Dừng ghi âm')).click();
      await showsLong(3); // the error line
      emit('status', { state: 'idle', message: LONG });
      await showsLong(4);
      reveal(2);
    } else if (scenario === 'long-usage') {
      (await byLabel('Sử dụng')).click();
      (await byText(/^Tạo mã nạp/)).click();
      await showsLong(1); // the payment code
      await showsLong(2); // a failed poll, 3 s later
      accountFails = true;
      (await byText(/^Làm mới$/)).click();
      await showsLong(3); // the account store's error
      reveal(2);
    } else if (scenario === 'long-settings') {
      await showsLong(1); // the update banner
      (await byLabel('Cài đặt')).click();
      const save = await byText(/^Lưu$/);
      await until(() => !save.disabled); // the settings have been read
      save.click();
      await showsLong(2); // the form error
      (await byText(/^Kiểm tra bản cập nhật$/)).click();
      await showsLong(3); // the new version
      (await byText(/^Tải về & cài đặt$/)).click();
      await showsLong(4); // the update error
      reveal(2);
    } else if (scenario === 'settings' || scenario === 'installing') {
      (await byLabel('Cài đặt')).click();
      (await byText(/^Kiểm tra bản cập nhật$/)).click();
      const box = await byText(/^Có bản mới: /);
      if (scenario === 'installing') {
        (await byText(/^Tải về & cài đặt$/)).click();
        await until(fake.downloading);
        fake.progress({ event: 'Started', data: { contentLength: 1000 } });
        fake.progress({ event: 'Progress', data: { chunkLength: 420 } });
        await byText(/^Đang tải \(42%\)/);
      }
      box.closest('.qm-card').scrollIntoView({ block: 'center' });
    }
    await sleep(300); // let transitions settle
    window.__qmScreenshotReady = true;
  }

  window.addEventListener('DOMContentLoaded', () =>
    drive().catch((e) => {
      window.__qmScreenshotReady = 'error: ' + e.message;
    }),
  );
})();
