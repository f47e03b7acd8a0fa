import { cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { useBridgeStart, type ViewLife } from '../src/useBridgeStart';
import { deferred, settle } from './fakeBridge';

function View({ start }: { start: (view: ViewLife) => Promise<void> }) {
  useBridgeStart(start);
  return null;
}

afterEach(cleanup);

describe('a view start', () => {
  it('ends its subscriptions with the view, one that stands only afterwards at once', async () => {
    const log: string[] = [];
    const late = deferred<() => void>();
    let life: ViewLife | undefined;
    const { unmount } = render(
      <View
        start={async (view) => {
          life = view;
          // One that cannot be made is let go, and the start goes on.
          await view.keep(() => Promise.reject('no bridge'));
          await view.keep(async () => () => log.push('first ended'));
          await view.keep(() => late.promise);
          await view.keep(async () => {
            log.push('made after the view went');
            return () => {};
          });
        }}
      />,
    );
    await settle();
    expect(life?.alive).toBe(true);
    unmount();
    expect(life?.alive).toBe(false);
    expect(log).toEqual(['first ended']);
    late.resolve(() => log.push('late ended'));
    await settle();
    expect(log).toEqual(['first ended', 'late ended']);
  });

  it('runs once however often the view renders', async () => {
    let starts = 0;
    const { rerender } = render(<View start={async () => void starts++} />);
    rerender(<View start={async () => void starts++} />);
    await settle();
    expect(starts).toBe(1);
  });
});
