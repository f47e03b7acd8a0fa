// The page as Vite builds it: the style sheet that ships must hold a rule for every class the
// views carry (Tailwind generates only the class names it finds whole in the sources), the
// lines of outside text wrap, and the stand-in bridge comes with the dev server alone.
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { get } from 'node:http';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { build, createServer } from 'vite';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { App } from '../src/views/App';
import { accountStore } from '../src/services';
import { ACCOUNT, installFakeBridge, settle } from './fakeBridge';

const UI = resolve(__dirname, '..');
const LONG = 'a1b2c3'.repeat(50);

let out = '';
let css = '';
let html = '';
let js = '';

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), 'qm-page-'));
  await build({ root: UI, logLevel: 'silent', build: { outDir: out, emptyOutDir: true } });
  const assets = readdirSync(join(out, 'assets'));
  const read = (ext: string) => readFileSync(join(out, 'assets', assets.find((f) => f.endsWith(ext))!), 'utf8');
  css = read('.css');
  js = read('.js');
  html = readFileSync(join(out, 'index.html'), 'utf8');
}, 120_000);

afterAll(() => rmSync(out, { recursive: true, force: true }));
afterEach(() => {
  cleanup();
  accountStore.clear();
});

/** The declarations of the rules written for exactly this selector, merged. */
function declarations(selector: string): Record<string, string> {
  const escaped = selector.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const found: Record<string, string> = {};
  for (const m of css.matchAll(new RegExp(`(?:^|[{};])${escaped}\\{([^{}]*)\\}`, 'g'))) {
    for (const d of m[1].split(';')) {
      const at = d.indexOf(':');
      if (at > 0) found[d.slice(0, at).trim()] = d.slice(at + 1).trim();
    }
  }
  return found;
}

const ms = (time: string) => (time.endsWith('ms') ? parseFloat(time) : parseFloat(time) * 1000);

/** The built style sheet as happy-dom applies it: happy-dom skips @layer blocks whole, so their
 *  rules are lifted out. Tailwind writes the layers in their order of precedence and the page has
 *  no rule outside a layer, so the cascade stays the one a browser applies. */
function withoutLayers(text: string): string {
  let flat = '';
  const layerBlock: boolean[] = [];
  for (let i = 0; i < text.length; ) {
    const layer = /^@layer[^{;]*([{;])/.exec(text.slice(i, i + 200));
    if (layer) {
      i += layer[0].length;
      if (layer[1] === '{') layerBlock.push(true);
      continue;
    }
    const c = text[i];
    if (c === '"' || c === "'") {
      const end = text.indexOf(c, i + 1);
      const next = end < 0 ? text.length : end + 1;
      flat += text.slice(i, next);
      i = next;
      continue;
    }
    i++;
    if (c === '{') layerBlock.push(false);
    else if (c === '}' && layerBlock.pop()) continue;
    flat += c;
  }
  return flat;
}

/** What the round button's looks are made of: every one that differs between two states must
 *  change over the transition. */
const LOOK_PROPERTIES = [
  'background-color',
  'border-top-color',
  'border-right-color',
  'border-bottom-color',
  'border-left-color',
  'border-top-width',
  'color',
  'opacity',
  'box-shadow',
  'width',
  'height',
];

/** How long a change of `property` takes under a computed style: the last entry of
 *  transition-property that names it (or all), with its entry of the repeated duration list. */
function transitionMs(style: CSSStyleDeclaration, property: string): number {
  const names = style.transitionProperty.split(',').map((n) => n.trim());
  const durations = style.transitionDuration.split(',').map((d) => ms(d.trim()));
  let found = 0;
  names.forEach((name, i) => {
    if (name === 'all' || name === property) found = durations[i % durations.length];
  });
  return found;
}

/** Every class name that a selector of the built style sheet names. */
function cssClasses(): Set<string> {
  const names = new Set<string>();
  for (const m of css.matchAll(/\.((?:\\.|[\w-])+)/g)) names.add(m[1].replace(/\\(.)/g, '$1'));
  return names;
}

/** The page walked through its views, with LONG in every slot of outside text; `visit` runs at
 *  each state on show. */
async function walkThePage(visit: () => void) {
  let stops = 0;
  let accountFails = false;
  const fake = installFakeBridge({
    get_token: () => 'tok',
    get_settings: () => ({
      hotkey: LONG,
      cancelHotkey: 'F8',
      language: 'vi',
      autoPaste: true,
      apiBaseUrl: 'https://api.example.test',
      initialPrompt: '',
    }),
    set_settings: () => Promise.reject(LONG),
    api_get: () => (accountFails ? Promise.reject(LONG) : ACCOUNT),
    api_post: () => ({ paymentId: 'p-1', amountVnd: 20000, code: LONG, qrUrl: 'data:,', status: 'pending' }),
    start_recording: () => null,
    cancel_recording: () => null,
    stop_and_transcribe: () => (++stops === 1 ? { text: LONG } : Promise.reject(LONG)),
    'plugin:app|version': () => '0.1.11',
    'plugin:updater|check': () => ({ rid: 1, currentVersion: '0.1.11', version: LONG, date: null, body: '' }),
    'plugin:updater|download_and_install': () => Promise.reject(LONG),
  });
  const tab = async (name: string) => {
    fireEvent.click(screen.getByRole('button', { name }));
    await settle();
  };
  const press = async (name: string | RegExp) => {
    fireEvent.click(screen.getByRole('button', { name }));
    await settle();
  };

  render(<App />);
  await settle();
  visit();
  fake.emit('status', { state: 'listening', message: LONG });
  visit();
  await press('Dừng ghi âm');
  fake.emit('status', { state: 'transcribing', message: LONG });
  visit();
  fake.emit('status', { state: 'listening', message: LONG });
  await press('Dừng ghi âm');
  visit();

  await tab('Sử dụng');
  visit();
  await press(/^Tạo mã nạp/);
  visit();
  accountFails = true;
  await press('Làm mới');
  visit();

  await tab('Cài đặt');
  await press('Lưu');
  await press('Kiểm tra bản cập nhật');
  visit();
  await press('Tải về & cài đặt');
  visit();
}

describe('the built page', () => {
  it("changes the recorder's round button over 200 ms in every property that changes", async () => {
    const sheet = document.createElement('style');
    sheet.textContent = withoutLayers(css);
    document.head.append(sheet);
    try {
      const fake = installFakeBridge({ get_token: () => 'tok', get_settings: () => ({}), api_get: () => ACCOUNT });
      render(<App />);
      await settle();
      const round = () => screen.getByRole('button', { name: /^(Bắt đầu|Dừng) ghi âm$/ });
      const look = () => {
        const style = getComputedStyle(round());
        return LOOK_PROPERTIES.map((p) => style.getPropertyValue(p));
      };
      const idle = look();
      fake.emit('status', { state: 'listening', message: '' });
      await settle();
      const listening = look();
      const changed = LOOK_PROPERTIES.filter((_, i) => idle[i] !== listening[i]);
      expect(changed).toContain('background-color');
      expect(changed).toContain('border-top-color');
      // A transition runs with the values of the state it goes to: check both ways.
      const duringChange = () => changed.map((p) => [p, transitionMs(getComputedStyle(round()), p)]);
      expect(duringChange()).toEqual(changed.map((p) => [p, 200]));
      fake.emit('status', { state: 'idle', message: '' });
      await settle();
      expect(look()).toEqual(idle);
      expect(duringChange()).toEqual(changed.map((p) => [p, 200]));
    } finally {
      sheet.remove();
    }
  });

  it('has a rule for every class that the views carry', async () => {
    const used = new Set<string>();
    await walkThePage(() => {
      for (const el of document.querySelectorAll('[class]')) {
        for (const c of el.classList) if (!c.startsWith('lucide')) used.add(c);
      }
    });
    const defined = cssClasses();
    expect([...used].filter((c) => !defined.has(c))).toEqual([]);
    expect(used.size).toBeGreaterThan(50);
  });

  it('wraps every line of outside text anywhere', async () => {
    expect(declarations('.wrap-anywhere')['overflow-wrap']).toBe('anywhere');
    expect(declarations('.min-w-0')['min-width']).toBe('0');
    const slots = new Map<Element, boolean>();
    await walkThePage(() => {
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent?.includes(LONG)) continue;
        const el = n.parentElement!;
        slots.set(el, el.closest('.wrap-anywhere') !== null);
      }
    });
    // The banner, the hotkey badge, the message, the latest text, the recorder's error line, the
    // payment code, the account error, the form error, the new version and the update error.
    expect(slots.size).toBeGreaterThanOrEqual(10);
    expect([...slots].filter(([, wraps]) => !wraps).map(([el]) => el.outerHTML.slice(0, 120))).toEqual([]);
  });

  it('draws the language list as a field, with an arrow of its own', () => {
    const select = declarations('select.qm-input');
    expect(select.appearance).toBe('none');
    expect(select['background-image']).toMatch(/^url\("?data:image\/svg\+xml/);
    expect(select['background-repeat']).toBe('no-repeat');
  });

  it('comes with the stand-in bridge from the dev server only', async () => {
    expect(html).not.toContain('ui-screenshot-bridge');
    expect(js).not.toContain('__qmScreenshotReady');

    const server = await createServer({ root: UI, logLevel: 'silent', server: { host: '127.0.0.1', port: 0 } });
    try {
      await server.listen();
      const base = server.resolvedUrls!.local[0];
      const fetchText = (path: string) =>
        new Promise<string>((ok, fail) => {
          get(new URL(path, base), (res) => {
            let body = '';
            res.setEncoding('utf8');
            res.on('data', (c) => (body += c));
            res.on('end', () => ok(body));
          }).on('error', fail);
        });
      const page = await fetchText('/');
      const bridgeAt = page.indexOf('<script src="/ui-screenshot-bridge.js"></script>');
      expect(bridgeAt).toBeGreaterThan(-1);
      expect(bridgeAt).toBeLessThan(page.indexOf('/src/main.tsx'));
      const support = (name: string) => readFileSync(join(UI, '../tests/support', name), 'utf8');
      expect(await fetchText('/ui-screenshot-bridge.js')).toBe(
        support('ui_fake_bridge_protocol.js') + support('ui_fake_bridge.js'),
      );
    } finally {
      await server.close();
    }
  }, 60_000);
});
