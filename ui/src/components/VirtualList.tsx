import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";

// A column of rows of which only those near the visible part of the scrolling ancestor (the nearest
// element marked data-scroll-root) are mounted; spacers above and below stand in for the rest. A vault
// of ten thousand files then costs a few dozen row elements, wherever the list is scrolled to.
// Row heights vary (names wrap, error blocks): each mounted row is measured, unmeasured rows count as
// the average of those measured so far.

const OVERSCAN_PX = 600;
// Without a measurable viewport (a hidden page, a test without layout) this many rows are mounted.
const MIN_ROWS = 40;

interface VirtualListProps<T> {
  items: T[];
  rowKey: (item: T) => string;
  renderRow: (item: T) => ReactNode;
  estimate: number;
  gap: number;
  className?: string;
}

function findScrollRoot(el: HTMLElement | null): HTMLElement | null {
  return (el?.parentElement?.closest("[data-scroll-root]") as HTMLElement | null) ?? null;
}

export function VirtualList<T>({ items, rowKey, renderRow, estimate, gap, className }: VirtualListProps<T>) {
  const listRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  // Before the first measurement, guess from the window's height.
  const [range, setRange] = useState(() => {
    const guess = Math.ceil(((typeof window === "undefined" ? 0 : window.innerHeight) + OVERSCAN_PX) / (estimate + gap));
    return { start: 0, end: Math.min(items.length, Math.max(guess, 1)) };
  });
  const [, setMeasured] = useState(0);

  let measuredSum = 0;
  let measuredCount = 0;
  for (const h of heights.current.values()) {
    measuredSum += h;
    measuredCount++;
  }
  const fallback = measuredCount ? measuredSum / measuredCount : estimate + gap;
  const offsets = new Float64Array(items.length + 1);
  for (let i = 0; i < items.length; i++) {
    offsets[i + 1] = offsets[i] + (heights.current.get(rowKey(items[i])) ?? fallback);
  }
  const offsetsRef = useRef(offsets);
  offsetsRef.current = offsets;

  const update = useCallback(() => {
    const list = listRef.current;
    const root = findScrollRoot(list);
    const offs = offsetsRef.current;
    const n = offs.length - 1;
    if (!list || !root || root.clientHeight === 0) {
      setRange((r) => (r.start === 0 && r.end === Math.min(n, MIN_ROWS) ? r : { start: 0, end: Math.min(n, MIN_ROWS) }));
      return;
    }
    const listTop = list.getBoundingClientRect().top - root.getBoundingClientRect().top + root.scrollTop;
    const top = root.scrollTop - listTop - OVERSCAN_PX;
    const bottom = root.scrollTop - listTop + root.clientHeight + OVERSCAN_PX;
    let lo = 0;
    let hi = n;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (offs[mid + 1] <= top) lo = mid + 1;
      else hi = mid;
    }
    const start = lo;
    let end = start;
    while (end < n && offs[end] < bottom) end++;
    setRange((r) => (r.start === start && r.end === end ? r : { start, end }));
  }, []);

  // Follow scrolling and resizing of the scroll root.
  useEffect(() => {
    const root = findScrollRoot(listRef.current);
    if (!root) return;
    let frame = 0;
    const schedule = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        update();
      });
    };
    root.addEventListener("scroll", schedule, { passive: true });
    const resize = typeof ResizeObserver !== "undefined" ? new ResizeObserver(schedule) : null;
    resize?.observe(root);
    return () => {
      root.removeEventListener("scroll", schedule);
      resize?.disconnect();
      if (frame) cancelAnimationFrame(frame);
    };
  }, [update]);

  // A new list (poll answer, filter, tab) may move the window: work it out again before painting.
  useLayoutEffect(() => {
    update();
  }, [items, update]);

  // Measure the mounted rows; a changed height re-renders once with the corrected offsets. It runs after
  // every render on purpose (any render may mount new rows) and settles because heights stop changing.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    let changed = false;
    for (const el of list.querySelectorAll<HTMLElement>(":scope > [data-row-key]")) {
      const key = el.dataset.rowKey!;
      const h = el.offsetHeight;
      if (h > 0 && Math.abs((heights.current.get(key) ?? -1) - h) > 0.5) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (changed) {
      setMeasured((m) => m + 1);
      update();
    }
  });

  const start = Math.min(range.start, items.length);
  const end = Math.min(Math.max(range.end, start), items.length);
  const rows = [];
  for (let i = start; i < end; i++) {
    const key = rowKey(items[i]);
    rows.push(
      <div key={key} data-row-key={key} style={{ paddingBottom: gap }}>
        {renderRow(items[i])}
      </div>,
    );
  }
  return (
    <div ref={listRef} className={className}>
      <div style={{ height: offsets[start] }} aria-hidden="true" />
      {rows}
      <div style={{ height: offsets[items.length] - offsets[end] }} aria-hidden="true" />
    </div>
  );
}
