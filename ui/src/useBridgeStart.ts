import { useEffect } from 'preact/hooks';

/** What a view's start knows of the view. */
export interface ViewLife {
  /** False once the view has gone: an answer that arrives later must change nothing. */
  readonly alive: boolean;
  /** Makes the subscription and keeps it until the view goes; one that stands only after the
   *  view has gone ends at once, and none is made for a view that has gone. One that cannot be
   *  made is let go: the view carries on without it. */
  keep(subscribe: () => Promise<() => void>): Promise<void>;
}

/** Runs `start` (the bridge calls and subscriptions a view begins with) once, when the view is
 *  first on show; when it goes, every subscription kept ends. */
export function useBridgeStart(start: (view: ViewLife) => Promise<void>): void {
  useEffect(() => {
    let alive = true;
    const ends: (() => void)[] = [];
    const view: ViewLife = {
      get alive() {
        return alive;
      },
      async keep(subscribe) {
        if (!alive) return;
        try {
          const end = await subscribe();
          if (alive) ends.push(end);
          else end();
        } catch {
          /* no subscription: the view stays as its other sources leave it */
        }
      },
    };
    void start(view);
    return () => {
      alive = false;
      ends.forEach((end) => end());
    };
  }, []);
}
