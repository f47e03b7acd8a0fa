// Pieces that several views show the same way. Every class name stands whole in the source, as
// Tailwind generates only the names it finds so.
import type { ComponentChildren } from 'preact';

/** A failure's text, small and in the accent colour, wrapping anywhere; nothing without one.
 *  `class` places it; `inline` makes it a span within a row. */
export function ErrorLine(props: { text: string | null | undefined; class?: string; inline?: boolean }) {
  if (!props.text) return null;
  const look = props.class ? `${props.class} text-xs wrap-anywhere text-accent` : 'text-xs wrap-anywhere text-accent';
  return props.inline ? <span class={look}>{props.text}</span> : <p class={look}>{props.text}</p>;
}

const TONES = {
  accent: undefined,
  good: { color: '#2f8f43', background: 'rgba(60,180,75,0.12)' },
  muted: { color: 'var(--color-muted)', background: 'var(--color-surface-alt)' },
};

/** A small label on a tinted ground: the accent's, green or grey. */
export function Badge(props: { tone?: keyof typeof TONES; class?: string; children: ComponentChildren }) {
  return (
    <span class={props.class ? `qm-badge ${props.class}` : 'qm-badge'} style={TONES[props.tone ?? 'accent']}>
      {props.children}
    </span>
  );
}

/** A bar filled to `percent` (0 to 100) in the accent colour. `class` places it and sets its
 *  height, `track` colours the part not filled; `glide` eases the fill to a new width. */
export function ProgressBar(props: { percent: number; class: string; track: string; glide?: boolean }) {
  return (
    <div class={`${props.class} w-full overflow-hidden rounded-full ${props.track}`}>
      <div
        class={props.glide ? 'h-full rounded-full bg-accent transition-[width]' : 'h-full rounded-full bg-accent'}
        role="progressbar"
        aria-valuenow={props.percent}
        style={{ width: `${props.percent}%` }}
      />
    </div>
  );
}
