import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import {
  accountStore,
  appVersion,
  checkForUpdate,
  clearToken,
  errorText,
  getSettings,
  installUpdate,
  setSettings,
  type Settings as SettingsRecord,
} from '../services';
import { useBridgeStart } from '../useBridgeStart';
import { ErrorLine, ProgressBar } from './parts';

const LANGUAGES: [string, string][] = [
  ['auto', 'Tự động phát hiện'],
  ['vi', 'Tiếng Việt'],
  ['en', 'English'],
  ['ja', '日本語'],
  ['ko', '한국어'],
  ['zh', '中文'],
  ['fr', 'Français'],
];

const SAVED_MS = 2000;
const UP_TO_DATE_MS = 2500;

function Field(props: { id: string; label: string; hint: string; children: ComponentChildren }) {
  return (
    <div class="flex flex-col gap-1.5">
      <label for={props.id} class="text-sm font-medium">
        {props.label}
      </label>
      {props.children}
      <p class="text-xs text-muted">{props.hint}</p>
    </div>
  );
}

// The hotkey texts go to the core as typed: it falls back to its default for one it cannot use.
function HotkeyField(props: {
  id: string;
  label: string;
  hint: string;
  placeholder: string;
  value: string;
  onInput: (value: string) => void;
}) {
  return (
    <Field id={props.id} label={props.label} hint={props.hint}>
      <input
        id={props.id}
        class="qm-input"
        type="text"
        placeholder={props.placeholder}
        value={props.value}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
    </Field>
  );
}

type Edit = <K extends keyof SettingsRecord>(key: K, value: SettingsRecord[K]) => void;

// The form's fields, shown once the stored settings have been read.
function FormFields({ form, edit }: { form: SettingsRecord; edit: Edit }) {
  // A stored language that is none of the choices selects none (a list created with such a
  // value would otherwise fall back to its first choice).
  const language = useRef<HTMLSelectElement>(null);
  useLayoutEffect(() => {
    if (language.current) {
      language.current.selectedIndex = LANGUAGES.findIndex(([value]) => value === form.language);
    }
  }, [form.language]);
  return (
    <>
      <HotkeyField
        id="qm-hotkey"
        label="Phím tắt ghi âm"
        hint="Ví dụ: F9, Ctrl+Shift+Space. Áp dụng sau khi khởi động lại ứng dụng."
        placeholder="F9 hoặc Ctrl+Alt+R"
        value={form.hotkey}
        onInput={(v) => edit('hotkey', v)}
      />
      <HotkeyField
        id="qm-cancel-hotkey"
        label="Phím tắt huỷ ghi âm"
        hint="Huỷ bản ghi đang chạy, không chuyển văn bản. Áp dụng sau khi khởi động lại ứng dụng."
        placeholder="F8 hoặc Ctrl+Shift+X"
        value={form.cancelHotkey}
        onInput={(v) => edit('cancelHotkey', v)}
      />
      <div class="flex flex-col gap-1.5">
        <label for="qm-language" class="text-sm font-medium">
          Ngôn ngữ
        </label>
        <select
          id="qm-language"
          ref={language}
          class="qm-input"
          value={form.language}
          onChange={(e) => edit('language', e.currentTarget.value)}
        >
          {LANGUAGES.map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
        </select>
      </div>
      <div class="flex items-center justify-between gap-3">
        <div>
          <label for="qm-autopaste" class="text-sm font-medium">
            Tự động dán
          </label>
          <p class="text-xs text-muted">Dán vào ô đang chọn (nếu tắt: chỉ sao chép).</p>
        </div>
        <input
          id="qm-autopaste"
          type="checkbox"
          class="size-4 shrink-0 accent-accent"
          checked={form.autoPaste}
          onChange={(e) => edit('autoPaste', e.currentTarget.checked)}
        />
      </div>
      <Field
        id="qm-prompt"
        label="Gợi ý cho AI"
        hint="Văn bản mẫu giúp AI nhận diện đúng tên riêng và thuật ngữ khi chuyển lời. Để trống nếu không cần."
      >
        <textarea
          id="qm-prompt"
          class="qm-input qm-textarea"
          rows={3}
          placeholder="Tên riêng, thuật ngữ, từ viết tắt — vd: Quillmote, webhook, Stripe, VND"
          value={form.initialPrompt}
          onInput={(e) => edit('initialPrompt', e.currentTarget.value)}
        />
      </Field>
    </>
  );
}

export function Settings({ onSignOut }: { onSignOut: () => void }) {
  // The settings as read, with the user's edits: none until getSettings has answered, and for
  // good when it fails. A save sends back every member that was read, "apiBaseUrl" included.
  const [form, setForm] = useState<SettingsRecord | null>(null);
  const [saved, setSaved] = useState(false);
  const [formError, setFormError] = useState<string | null>(null);
  const [version, setVersion] = useState('');
  const [checking, setChecking] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [progress, setProgress] = useState(0);
  const [newVersion, setNewVersion] = useState<string | null>(null);
  const [upToDate, setUpToDate] = useState(false);
  const [updateError, setUpdateError] = useState<string | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  const later = (ms: number, fn: () => void) => {
    const t = setTimeout(() => {
      timers.current.delete(t);
      fn();
    }, ms);
    timers.current.add(t);
  };

  useBridgeStart(async (view) => {
    try {
      const s = await getSettings();
      if (!view.alive) return;
      // Anything but the record is shown as the core sent it, and nothing is loaded.
      if (s === null || typeof s !== 'object' || Array.isArray(s)) throw s;
      setForm(s);
      const v = await appVersion();
      if (view.alive) setVersion(v);
    } catch (e) {
      if (view.alive) setFormError(errorText(e));
    }
  });
  useEffect(
    () => () => {
      timers.current.forEach(clearTimeout);
      timers.current.clear();
    },
    [],
  );

  const edit: Edit = (key, value) =>
    setForm((f) => (f ? { ...f, [key]: value } : f));

  const save = async (ev?: Event) => {
    ev?.preventDefault();
    if (!form) return;
    setFormError(null);
    setSaved(false);
    try {
      await setSettings(form);
      setSaved(true);
      later(SAVED_MS, () => setSaved(false));
    } catch (e) {
      setFormError(errorText(e));
    }
  };

  const signOut = async () => {
    try {
      await clearToken();
    } catch {
      /* signing out never fails visibly */
    }
    accountStore.clear();
    onSignOut();
  };

  const check = async () => {
    setChecking(true);
    setUpToDate(false);
    setUpdateError(null);
    try {
      const r = await checkForUpdate();
      if (r.available) {
        setNewVersion(r.version ?? null);
      } else {
        setNewVersion(null);
        setUpToDate(true);
        later(UP_TO_DATE_MS, () => setUpToDate(false));
      }
    } catch {
      setUpdateError('Không kiểm tra được bản cập nhật.');
    }
    setChecking(false);
  };

  const install = async () => {
    setInstalling(true);
    setProgress(0);
    setUpdateError(null);
    try {
      await installUpdate(setProgress);
    } catch (e) {
      setUpdateError(errorText(e));
      setInstalling(false);
    }
  };

  const percent = Math.round(progress * 100);

  return (
    <div class="mx-auto flex w-full max-w-md flex-col gap-4">
      <h1 class="font-display text-xl font-semibold">Cài đặt</h1>

      <form class="qm-card flex flex-col gap-4" onSubmit={save} aria-busy={!form && !formError}>
        {form ? (
          <FormFields form={form} edit={edit} />
        ) : (
          !formError && <p class="text-sm text-muted">Đang tải…</p>
        )}
        <div class="flex items-center gap-3">
          <button type="submit" class="qm-btn qm-btn-primary shrink-0" disabled={!form}>
            Lưu
          </button>
          {saved && <span class="shrink-0 text-xs text-accent">Đã lưu</span>}
          <ErrorLine class="min-w-0" inline text={formError} />
        </div>
      </form>

      <div class="qm-card">
        <h2 class="font-display text-base font-semibold">Cập nhật</h2>
        <p class="mt-1 text-xs wrap-anywhere text-muted">
          Phiên bản hiện tại: <span class="font-medium">{version || '…'}</span>
        </p>
        {newVersion ? (
          <div
            class="mt-3 flex flex-col gap-2 rounded-md border bg-accent-subtle p-3"
            style={{ borderColor: 'rgba(194,101,42,0.4)' }}
          >
            <p class="text-sm font-medium wrap-anywhere">Có bản mới: {newVersion}</p>
            {installing ? (
              <>
                <ProgressBar class="h-1.5" track="bg-border" percent={percent} />
                <p class="text-xs text-muted">Đang tải ({percent}%) — ứng dụng sẽ khởi động lại.</p>
              </>
            ) : (
              <button
                type="button"
                class="qm-btn qm-btn-primary w-full"
                disabled={installing}
                onClick={() => void install()}
              >
                Tải về &amp; cài đặt
              </button>
            )}
          </div>
        ) : (
          <div class="mt-3 flex items-center gap-3">
            <button
              type="button"
              class="qm-btn qm-btn-secondary shrink-0"
              disabled={checking || installing}
              onClick={() => void check()}
            >
              {checking ? 'Đang kiểm tra…' : 'Kiểm tra bản cập nhật'}
            </button>
            {upToDate && <span class="text-xs text-accent">Đã cập nhật</span>}
          </div>
        )}
        <ErrorLine class="mt-2" text={updateError} />
      </div>

      <div class="qm-card">
        <h2 class="font-display text-base font-semibold">Tài khoản</h2>
        <button type="button" class="qm-btn qm-btn-secondary mt-3 w-full" onClick={() => void signOut()}>
          Đăng xuất
        </button>
      </div>
    </div>
  );
}
