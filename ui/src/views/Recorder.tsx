import { useRef, useState } from 'preact/hooks';
import { Mic, X } from 'lucide-preact';
import {
  accountStore,
  cancelRecording,
  errorText,
  getSettings,
  onStatus,
  remainingSeconds,
  startRecording,
  stopAndTranscribe,
} from '../services';
import { useBridgeStart } from '../useBridgeStart';
import { Badge, ErrorLine } from './parts';

const RED = '#dc3232';

// A Map, so that a state such as "constructor" finds nothing and shows as "idle".
const LOOK = new Map<string, { dot: string; label: string }>([
  ['listening', { dot: RED, label: 'Đang nghe' }],
  ['transcribing', { dot: '#ebb428', label: 'Đang chuyển văn bản' }],
  ['error', { dot: RED, label: 'Lỗi' }],
  ['idle', { dot: '#3cb44b', label: 'Sẵn sàng' }],
]);

export function quotaMessage(elapsed: number, remaining: number): string {
  return (
    `Bản ghi ${Math.ceil(elapsed)} giây vượt quá thời lượng còn lại (${Math.floor(remaining)} giây). ` +
    'Nạp thêm cước phí vào ví hoặc đăng ký gói tháng để tiếp tục.'
  );
}

export function Recorder() {
  const [state, setState] = useState<string>('idle');
  const [message, setMessage] = useState('Sẵn sàng — nhấn phím tắt hoặc nút bên dưới.');
  const [latest, setLatest] = useState('');
  const [hotkey, setHotkey] = useState('F9');
  const [cancelHotkey, setCancelHotkey] = useState('F8');
  const [errorLine, setErrorLine] = useState<string | null>(null);
  // Read by the handlers between renders, so kept beside the rendered state.
  const stateRef = useRef('idle');
  const listeningSince = useRef(0);

  const changeState = (s: string) => {
    stateRef.current = s;
    setState(s);
  };

  useBridgeStart(async (view) => {
    try {
      const s = await getSettings();
      if (!view.alive) return;
      setHotkey(s.hotkey);
      setCancelHotkey(s.cancelHotkey);
    } catch {
      /* the labels stay at their defaults */
    }
    if (!view.alive) return;
    await accountStore.refresh();
    // Without the subscription the view stays at its last state.
    await view.keep(() =>
      onStatus((p) => {
        if (p.state === 'listening' && stateRef.current !== 'listening') {
          listeningSince.current = Date.now();
        }
        changeState(p.state);
        setMessage(p.message);
      }),
    );
  });

  const pressMain = async () => {
    const s = stateRef.current;
    setErrorLine(null);
    try {
      if (s === 'idle' || s === 'error') {
        await startRecording();
      } else if (s === 'listening') {
        const account = accountStore.account;
        const elapsed = (Date.now() - listeningSince.current) / 1000;
        if (account) {
          const remaining = remainingSeconds(account);
          if (elapsed > remaining) {
            await cancelRecording();
            setErrorLine(quotaMessage(elapsed, remaining));
            return;
          }
        }
        const r = await stopAndTranscribe();
        setLatest(r.text);
        await accountStore.refresh();
      }
    } catch (e) {
      setErrorLine(errorText(e));
      changeState('idle');
    }
  };

  const pressCancel = async () => {
    setErrorLine(null);
    try {
      await cancelRecording();
    } catch (e) {
      setErrorLine(errorText(e));
    }
  };

  const look = LOOK.get(state) ?? LOOK.get('idle')!;
  const listening = state === 'listening';
  const transcribing = state === 'transcribing';

  return (
    <div class="mx-auto flex w-full max-w-md flex-col items-center gap-6">
      <button
        type="button"
        class={`flex size-36 items-center justify-center rounded-full border-2 transition-all duration-200 ${
          listening ? '' : 'border-accent bg-accent-subtle'
        }`}
        style={listening ? { background: 'rgba(220,50,50,0.12)', borderColor: RED } : undefined}
        aria-label={listening ? 'Dừng ghi âm' : 'Bắt đầu ghi âm'}
        disabled={transcribing}
        onClick={pressMain}
      >
        {listening ? (
          <span class="block size-12" style={{ background: RED }} />
        ) : transcribing ? (
          <span class="block size-12 animate-spin rounded-full border-4 border-accent border-t-transparent" />
        ) : (
          <Mic class="h-12 w-12 text-accent" aria-hidden="true" />
        )}
      </button>

      {listening && (
        <button type="button" class="qm-btn qm-btn-secondary gap-1.5" aria-label="Huỷ ghi âm" onClick={pressCancel}>
          <X class="size-4" aria-hidden="true" />
          Huỷ
        </button>
      )}

      <div class="text-center">
        <div class="flex items-center justify-center gap-2">
          <span class="inline-block size-2.5 rounded-full" style={{ background: look.dot }} />
          <span class="text-sm font-medium capitalize">{look.label}</span>
        </div>
        <p class="mt-1 text-xs wrap-anywhere text-muted">{message}</p>
      </div>

      <div class="flex flex-wrap justify-center gap-2">
        {[
          ['Ghi âm:', hotkey],
          ['Huỷ:', cancelHotkey],
        ].map(([label, keys]) => (
          <Badge key={label} class="max-w-full">
            {label}
            {'\u00a0'}
            <kbd class="min-w-0 font-semibold wrap-anywhere">{keys}</kbd>
          </Badge>
        ))}
      </div>

      <ErrorLine class="max-w-full text-center" text={errorLine} />

      <div class="qm-card w-full">
        <h2 class="font-display text-base font-semibold">Văn bản gần nhất</h2>
        {latest ? (
          <p class="mt-2 text-sm leading-relaxed wrap-anywhere whitespace-pre-wrap text-fg">{latest}</p>
        ) : (
          <p class="mt-2 text-sm text-muted">Chưa có. Ghi âm để xem văn bản được sao chép và dán tự động.</p>
        )}
      </div>
    </div>
  );
}
