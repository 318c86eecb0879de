// Traffic of all tunnels or of one: rates over the last samples as charts.
import { t } from "../i18n";
import { humanSize, rates, sampleTimes } from "../model";
import type { AppState } from "../app-state";
import { Chart } from "./chart";

const UL = "#2f7de1";
const DL = "#1aa56b";
const CONN = "#c77d0a";

export const rateText = (v: number) => humanSize(v) + t("perSecond");

export function TrafficCharts(props: { app: AppState; id: number | null }) {
  const { stats, statsError } = props.app;
  if (statsError) return <p class="muted">{t("statsUnavailable", { e: statsError })}</p>;
  const latest = stats.samples[stats.samples.length - 1];
  if (!latest || (props.id === null ? Object.keys(latest.tunnels).length === 0 : !latest.tunnels[props.id])) {
    return (
      <p class="muted" data-testid="no-stats">
        {t("noStats")}
      </p>
    );
  }
  const r = rates(stats, props.id);
  const xs = sampleTimes(stats);
  return (
    <div class="charts">
      <Chart
        title={`${t("upload")} / ${t("download")}`}
        format={rateText}
        testId="chart-traffic"
        xLabel={t("time")}
        xs={xs}
        bytes
        series={[
          { label: t("upload"), color: UL, values: r.map((x) => x.ul) },
          { label: t("download"), color: DL, values: r.map((x) => x.dl) },
        ]}
      />
      <Chart
        title={t("connections")}
        format={(v) => String(Math.round(v))}
        testId="chart-connections"
        xLabel={t("time")}
        xs={xs}
        integer
        series={[{ label: t("connections"), color: CONN, values: r.map((x) => x.conns) }]}
      />
    </div>
  );
}
