import { useEffect, useState } from 'preact/hooks';
import { errorText, openLogin } from '../services';
import { ErrorLine } from './parts';

interface Props {
  /** The sign-in error held by the root view, or none. */
  error?: string | null;
  /** Changes with every error that arrives, also when its text repeats. */
  errorSeq?: number;
}

// A sign-in link counts only for a sign-in started here (one opened elsewhere, or one that
// started the program, is refused): say where to begin.
const IDLE_HINT = 'Nhấn nút ở trên để đăng nhập: chỉ lượt đăng nhập bắt đầu từ cửa sổ này mới được nhận.';

function GoogleMark() {
  return (
    <svg class="size-4" viewBox="0 0 24 24" fill="currentColor" aria-hidden="true" focusable="false">
      <path d="M12.24 10.29v3.55h5.04c-.22 1.3-1.62 3.8-5.04 3.8-3.03 0-5.5-2.51-5.5-5.6s2.47-5.6 5.5-5.6c1.72 0 2.88.74 3.54 1.37l2.42-2.33C16.64 3.93 14.63 3 12.24 3 7.3 3 3.3 7.03 3.3 12s4 9 8.94 9c5.16 0 8.58-3.63 8.58-8.74 0-.59-.06-1.04-.14-1.49z" />
    </svg>
  );
}

export function SignIn({ error = null, errorSeq = 0 }: Props) {
  const [waiting, setWaiting] = useState(false);
  const [ownError, setOwnError] = useState<string | null>(null);

  useEffect(() => {
    if (error) setWaiting(false);
  }, [errorSeq]);

  const start = async () => {
    setOwnError(null);
    setWaiting(true);
    try {
      await openLogin();
    } catch (e) {
      setOwnError(errorText(e));
      setWaiting(false);
    }
  };

  const shown = ownError || error;

  return (
    <div class="flex flex-1 flex-col items-center justify-center px-8">
      <div class="qm-card w-full max-w-sm text-center">
        <div class="mx-auto mb-5 flex size-14 items-center justify-center rounded-full bg-accent-subtle font-display text-2xl font-semibold text-accent">
          Q
        </div>
        <h1 class="font-display text-2xl font-semibold">Quillmote</h1>
        <p class="mt-1 text-sm text-muted">Nhấn phím tắt, nói, và nhận văn bản ngay.</p>
        <button type="button" class="qm-btn qm-btn-primary mt-6 w-full" disabled={waiting} onClick={start}>
          <GoogleMark />
          {waiting ? 'Đang chờ đăng nhập…' : 'Đăng nhập với Google'}
        </button>
        {waiting ? (
          <p class="mt-3 text-xs text-muted">
            Hoàn tất đăng nhập trong trình duyệt vừa mở. Cửa sổ này sẽ tự cập nhật.
          </p>
        ) : (
          <p class="mt-3 text-xs text-muted">{IDLE_HINT}</p>
        )}
        <ErrorLine class="mt-3" text={shown} />
      </div>
    </div>
  );
}
