import { useEffect, useRef, useState } from 'preact/hooks';
import {
  accountStore,
  createPayment,
  errorText,
  fetchPayment,
  formatDuration,
  formatVnd,
  PRICING,
  TOPUP_AMOUNTS_VND,
  type Account,
  type Payment,
  type PaymentRequest,
} from '../services';
import { useAccountStore } from '../useAccount';
import { Badge, ErrorLine, ProgressBar } from './parts';

const POLL_MS = 3000;

export function freeShare(account: Account | null): number {
  if (!account) return 0;
  const share = (account.freeRemainingSeconds / PRICING.FREE_SECONDS_PER_MONTH) * 100;
  return Math.min(100, Math.max(0, share));
}

/** The renewal day as vi-VN writes it short (5/1/2026), in the local time zone. */
export function renewalDate(account: Account | null): string | null {
  const at = account?.subscription.renewsAt;
  if (!at) return null;
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return null;
  return `${d.getDate()}/${d.getMonth() + 1}/${d.getFullYear()}`;
}

export function Usage() {
  const { account, loading, error } = useAccountStore();
  const [selected, setSelected] = useState(TOPUP_AMOUNTS_VND[0]);
  const [payment, setPayment] = useState<Payment | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [errorLine, setErrorLine] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);
  // Bumped whenever polling stops, so a late answer of an earlier poll changes nothing.
  const pollGeneration = useRef(0);

  const stopPolling = () => {
    pollGeneration.current++;
    if (timer.current !== null) {
      clearInterval(timer.current);
      timer.current = null;
    }
  };

  const startPolling = (id: Payment['paymentId']) => {
    stopPolling();
    const generation = pollGeneration.current;
    timer.current = setInterval(() => {
      fetchPayment(id).then(
        (p) => {
          if (generation !== pollGeneration.current) return;
          setStatus(p.status);
          if (p.status === 'paid') {
            stopPolling();
            void accountStore.refresh();
          } else if (p.status === 'expired') {
            stopPolling();
          }
        },
        (e) => {
          if (generation === pollGeneration.current) setErrorLine(errorText(e));
        },
      );
    }, POLL_MS);
  };

  useEffect(() => {
    if (!accountStore.account) void accountStore.refresh();
    return stopPolling;
  }, []);

  const create = async (kind: PaymentRequest['kind']) => {
    setErrorLine(null);
    setBusy(true);
    setPayment(null);
    setStatus(null);
    stopPolling();
    const req: PaymentRequest = kind === 'topup' ? { kind: 'topup', amountVnd: selected } : { kind: 'subscription' };
    const generation = pollGeneration.current;
    try {
      const p = await createPayment(req);
      if (generation === pollGeneration.current) {
        setPayment(p);
        setStatus(p.status);
        startPolling(p.paymentId);
      }
    } catch (e) {
      setErrorLine(errorText(e));
    }
    setBusy(false);
  };

  const close = () => {
    stopPolling();
    setPayment(null);
    setStatus(null);
  };

  const share = freeShare(account);
  const renews = renewalDate(account);
  const active = account?.subscription.active === true;

  return (
    <div class="mx-auto flex w-full max-w-md flex-col gap-4">
      <div class="flex items-center justify-between">
        <h1 class="font-display text-xl font-semibold">Sử dụng</h1>
        <button
          type="button"
          class="qm-btn qm-btn-secondary px-3 py-1.5 text-sm"
          onClick={() => void accountStore.refresh()}
        >
          Làm mới
        </button>
      </div>

      <ErrorLine text={error} />
      {loading && !account && <p class="text-sm text-muted">Đang tải…</p>}

      {account && (
        <div class="qm-card">
          <div class="flex items-center justify-between">
            <h2 class="font-display text-base font-semibold">Phút miễn phí</h2>
            <Badge>{Math.round(share)}%</Badge>
          </div>
          <p class="mt-1 text-sm text-muted">
            Còn lại tháng này:{' '}
            <span class="font-semibold text-fg">{formatDuration(account.freeRemainingSeconds)}</span>
          </p>
          <ProgressBar class="mt-3 h-2" track="bg-surface-alt" glide percent={share} />
          <p class="mt-2 text-xs text-muted">
            Tổng {PRICING.FREE_SECONDS_PER_MONTH / 60} phút / tháng, đặt lại đầu mỗi tháng.
          </p>
        </div>
      )}

      {account && payment && (
        <div class="qm-card text-center">
          <h2 class="font-display text-base font-semibold">Quét mã để thanh toán</h2>
          <p class="mt-1 text-sm wrap-anywhere text-muted">
            {formatVnd(payment.amountVnd)} — nội dung <span class="font-semibold text-fg">{payment.code}</span>
          </p>
          <img
            src={payment.qrUrl}
            alt="VietQR"
            class="mx-auto my-4 size-56 rounded-field border border-border bg-white object-contain p-2"
          />
          {status === 'paid' ? (
            <div class="flex justify-center">
              <Badge tone="good">Đã thanh toán</Badge>
            </div>
          ) : status === 'expired' ? (
            <div class="flex justify-center">
              <Badge tone="muted">Hết hạn</Badge>
            </div>
          ) : (
            <p class="text-xs text-muted">Đang chờ chuyển khoản… cửa sổ tự cập nhật khi nhận được tiền.</p>
          )}
          <button type="button" class="qm-btn qm-btn-secondary mt-4 w-full" onClick={close}>
            Xong
          </button>
        </div>
      )}

      {account && !payment && (
        <div class="qm-card">
          <h2 class="font-display text-base font-semibold">Ví VND</h2>
          <p class="mt-1 text-2xl font-semibold wrap-anywhere text-accent">{formatVnd(account.walletBalanceVnd)}</p>
          <p class="mt-1 text-xs text-muted">Cước phí: {formatVnd(PRICING.PAYG_VND_PER_HOUR)}/giờ.</p>
          <div class="mt-3 grid grid-cols-2 gap-2">
            {TOPUP_AMOUNTS_VND.map((amount) => (
              <button
                key={amount}
                type="button"
                class={`qm-btn ${amount === selected ? 'qm-btn-primary' : 'qm-btn-secondary'}`}
                aria-pressed={amount === selected}
                onClick={() => setSelected(amount)}
              >
                {formatVnd(amount)}
              </button>
            ))}
          </div>
          <button
            type="button"
            class="qm-btn qm-btn-primary mt-4 w-full"
            disabled={busy}
            onClick={() => void create('topup')}
          >
            {busy ? 'Đang tạo…' : `Tạo mã nạp ${formatVnd(selected)}`}
          </button>
        </div>
      )}

      {account && !payment && (
        <div class="qm-card">
          <div class="flex items-center justify-between">
            <h2 class="font-display text-base font-semibold">Gói đăng ký</h2>
            {active ? <Badge>Đang hoạt động</Badge> : <Badge tone="muted">Chưa kích hoạt</Badge>}
          </div>
          {active && renews ? (
            <p class="mt-2 text-xs text-muted">Gia hạn vào {renews}.</p>
          ) : (
            <>
              <p class="mt-2 text-2xl font-semibold text-accent">
                {formatVnd(PRICING.SUBSCRIPTION_VND_PER_MONTH)}{' '}
                <span class="text-sm font-normal text-muted">/tháng</span>
              </p>
              <p class="mt-1 text-xs text-muted">
                Chuyển văn bản không giới hạn trong {PRICING.SUBSCRIPTION_DAYS} ngày.
              </p>
              <button
                type="button"
                class="qm-btn qm-btn-secondary mt-3 w-full"
                disabled={busy}
                onClick={() => void create('subscription')}
              >
                Đăng ký
              </button>
            </>
          )}
        </div>
      )}

      {account && <ErrorLine text={errorLine} />}
    </div>
  );
}
