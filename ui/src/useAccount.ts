import { useEffect, useReducer, useRef } from 'preact/hooks';
import { accountStore, type AccountState } from './services';

/** The shared account store's three values; the calling view re-renders on every change. */
export function useAccountStore(): AccountState {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const seen = useRef<AccountState>();
  seen.current = accountStore.snapshot();
  useEffect(() => {
    const end = accountStore.subscribe(() => bump(0));
    // A change between this render and the subscription would otherwise go unseen.
    if (accountStore.snapshot() !== seen.current) bump(0);
    return end;
  }, []);
  return seen.current;
}
