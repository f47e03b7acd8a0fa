import { useLayoutEffect, useRef, useState } from 'preact/hooks';
import { Mic, Settings as Gear, Wallet } from 'lucide-preact';
import {
  accountStore,
  checkForUpdate,
  getToken,
  onAuth,
  onAuthError,
  setToken,
} from '../services';
import { useBridgeStart } from '../useBridgeStart';
import { SignIn } from './SignIn';
import { Recorder } from './Recorder';
import { Usage } from './Usage';
import { Settings } from './Settings';

type TabId = 'recorder' | 'usage' | 'settings';

const TABS: { id: TabId; label: string; Icon: typeof Mic }[] = [
  { id: 'recorder', label: 'Ghi âm', Icon: Mic },
  { id: 'usage', label: 'Sử dụng', Icon: Wallet },
  { id: 'settings', label: 'Cài đặt', Icon: Gear },
];

export function signInErrorText(code: string): string {
  switch (code) {
    case 'auth_failed':
      return 'Đăng nhập thất bại. Thử lại.';
    case 'access_denied':
      return 'Bạn đã từ chối cấp quyền.';
    // Codes of the program itself: a link it did not ask for, a token it could not keep.
    case 'signin_not_started':
      return 'Liên kết đăng nhập này không bắt đầu từ cửa sổ này. Hãy nhấn nút "Đăng nhập với Google" để đăng nhập.';
    case 'keyring_unavailable':
      return 'Không lưu được phiên đăng nhập: máy này không có kho khóa (Secret Service).';
    case 'keyring_locked':
      return 'Không lưu được phiên đăng nhập: kho khóa đang bị khóa. Hãy mở khóa rồi đăng nhập lại.';
    case 'token_store_failed':
      return 'Không lưu được phiên đăng nhập. Thử lại.';
    default:
      return `Đăng nhập thất bại (${code}).`;
  }
}

// Each arriving error gets a new sequence number, so the sign-in view sees a repeat of the
// same text as a new error.
interface SignInError {
  text: string;
  seq: number;
}

export function App() {
  const [signedIn, setSignedIn] = useState(false);
  const [tab, setTab] = useState<TabId>('recorder');
  const [signInError, setSignInError] = useState<SignInError | null>(null);
  const [newVersion, setNewVersion] = useState<string | null>(null);
  const mainRef = useRef<HTMLElement>(null);

  // The main area is one scroller for every view: each view opens at its top.
  useLayoutEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [tab]);

  useBridgeStart(async (view) => {
    const signIn = async () => {
      setSignedIn(true);
      await accountStore.refresh();
    };

    let token: string | null = null;
    try {
      token = await getToken();
    } catch {
      token = null;
    }
    if (token) await signIn();

    // Without these subscriptions the page still works with a stored token.
    await view.keep(() =>
      onAuth(async (t) => {
        setSignInError(null);
        try {
          await setToken(t);
        } catch {
          return;
        }
        await signIn();
      }),
    );
    await view.keep(() =>
      onAuthError((code) => {
        setSignInError((prev) => ({ text: signInErrorText(String(code)), seq: (prev?.seq ?? 0) + 1 }));
      }),
    );
    if (!view.alive) return;

    checkForUpdate().then(
      (r) => {
        if (view.alive && r.available && r.version) setNewVersion(r.version);
      },
      () => {},
    );
  });

  if (!signedIn) {
    return (
      <div class="flex h-full flex-col bg-bg text-fg">
        <SignIn error={signInError?.text ?? null} errorSeq={signInError?.seq ?? 0} />
      </div>
    );
  }

  const signOut = () => {
    setSignedIn(false);
    accountStore.clear();
  };

  return (
    <div class="flex h-full flex-col bg-bg text-fg">
      <header class="flex items-center justify-between border-b border-border bg-bg px-5 py-3">
        <span class="font-display text-xl font-semibold tracking-tight">Quillmote</span>
        <nav class="flex gap-1">
          {TABS.map(({ id, label, Icon }) => (
            <button
              key={id}
              type="button"
              class={`qm-navlink flex items-center gap-1.5 text-sm ${tab === id ? 'qm-navlink-active' : ''}`}
              aria-label={label}
              aria-current={tab === id ? 'page' : undefined}
              onClick={() => setTab(id)}
            >
              <Icon class="size-4" aria-hidden="true" />
              <span class="hidden min-[640px]:inline">{label}</span>
            </button>
          ))}
        </nav>
      </header>
      {newVersion && (
        <div class="flex items-center justify-between gap-2 border-b border-[rgba(194,101,42,0.3)] bg-accent-subtle px-5 py-2 text-xs">
          <span class="min-w-0 wrap-anywhere">
            Có bản mới <b>{newVersion}</b> — cập nhật trong Cài đặt.
          </span>
          <button type="button" class="shrink-0 font-medium text-accent underline" onClick={() => setTab('settings')}>
            Mở
          </button>
        </div>
      )}
      <main ref={mainRef} class="min-h-0 flex-1 overflow-y-auto p-5">
        {tab === 'recorder' ? (
          <Recorder key="recorder" />
        ) : tab === 'usage' ? (
          <Usage key="usage" />
        ) : (
          <Settings key="settings" onSignOut={signOut} />
        )}
      </main>
    </div>
  );
}
