import { useEffect, useRef } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";

export interface Series {
  label: string;
  color: string;
  values: number[];
}

// Byte rates tick at 1, 2 or 5 times a power of 1024, so that the labels read 1 KiB, 2 KiB, 512 KiB.
const BYTE_INCRS = [0, 1, 2, 3, 4].flatMap((p) => [1, 2, 4, 8, 16, 32, 64, 128, 256, 512].map((m) => m * 1024 ** p));
const COUNT_INCRS = [1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000];

/** A small line chart; x is seconds before the newest sample. */
export function Chart(props: {
  title: string;
  series: Series[];
  format(v: number): string;
  height?: number;
  testId?: string;
  /** Counts: ticks only at whole numbers. */
  integer?: boolean;
  /** Byte amounts: ticks at 1024-based steps. */
  bytes?: boolean;
  xLabel: string;
  xs: number[];
}) {
  const box = useRef<HTMLDivElement>(null);
  const plot = useRef<uPlot | null>(null);
  const fmt = useRef(props.format);
  fmt.current = props.format;
  const data = [props.xs, ...props.series.map((s) => s.values)] as uPlot.AlignedData;
  const shape = props.series.map((s) => s.label + s.color).join("|");

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const steps = props.integer ? COUNT_INCRS : props.bytes ? BYTE_INCRS : [1];
    const opts: uPlot.Options = {
      width: Math.max(el.clientWidth, 200),
      height: props.height ?? 180,
      // From zero up to the first step at or above the largest value, so that the top line is labelled.
      scales: { x: { time: false }, y: { range: (_u, _min, max) => [0, steps.find((v) => v >= max) ?? max] } },
      legend: { show: true },
      cursor: { drag: { x: false, y: false } },
      axes: [
        { values: (_u, ticks) => ticks.map((v) => `${v}s`), stroke: "currentColor" },
        {
          values: (_u, ticks) => ticks.map((v) => fmt.current(v)),
          size: 84,
          stroke: "currentColor",
          ...(props.integer ? { incrs: COUNT_INCRS } : props.bytes ? { incrs: BYTE_INCRS } : {}),
        },
      ],
      series: [
        { label: props.xLabel, value: (_u, v) => (v == null ? "" : `${v}s`) },
        ...props.series.map((s) => ({
          label: s.label,
          stroke: s.color,
          width: 1.5,
          fill: s.color + "22",
          value: (_u: uPlot, v: number | null) => (v == null ? "-" : fmt.current(v)),
        })),
      ],
    };
    const p = new uPlot(opts, data, el);
    plot.current = p;
    const ro =
      typeof ResizeObserver === "function"
        ? new ResizeObserver(() => p.setSize({ width: Math.max(el.clientWidth, 200), height: props.height ?? 180 }))
        : null;
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      p.destroy();
      plot.current = null;
    };
  }, [shape]);

  useEffect(() => {
    plot.current?.setData(data);
  });

  return (
    <figure class="chart" data-testid={props.testId}>
      <figcaption>{props.title}</figcaption>
      <div ref={box} role="img" aria-label={props.title} />
    </figure>
  );
}
