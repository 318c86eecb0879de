import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Log_Category, Log_Level, TunlabService } from "../gen/grpc_service_pb";
import { t } from "../i18n";
import { filterLogs } from "../model";
import { clearLocalLog, rpc, type AppState } from "../store";
import { inputValue, useAction } from "../components/ui";

// Rendering thousands of rows on every new line would stall a phone.
const SHOWN = 1000;

function time(sec: bigint): string {
  const d = new Date(Number(sec) * 1000);
  const p = (n: number) => String(n).padStart(2, "0");
  return `${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function LogPage(props: { app: AppState }) {
  const { logs, logVersion } = props.app;
  const [minLevel, setMinLevel] = useState<number>(Log_Level.Debug);
  const [text, setText] = useState("");
  const [follow, setFollow] = useState(true);
  const [busy, run] = useAction();
  const box = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => filterLogs(logs, { minLevel, text }).slice(-SHOWN), [logVersion, minLevel, text]);

  useEffect(() => {
    if (follow && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [shown, follow]);

  const levels = [Log_Level.Debug, Log_Level.Info, Log_Level.Warn, Log_Level.Error, Log_Level.Fatal];
  return (
    <section class="card log" aria-labelledby="log-title">
      <div class="row between wrap">
        <h2 id="log-title">{t("log")} <small class="muted">{t("logCount", { n: logs.length })}</small></h2>
        <div class="row wrap">
          <label class="inline">
            {t("filterLevel")}
            <select value={String(minLevel)} data-testid="log-level-filter"
              onChange={(e) => setMinLevel(Number((e.currentTarget as HTMLSelectElement).value))}>
              {levels.map((l) => <option key={l} value={String(l)}>{Log_Level[l]}</option>)}
            </select>
          </label>
          <label class="inline">
            <span class="sr-only">{t("search")}</span>
            <input type="search" placeholder={t("search")} value={text} onInput={(e) => setText(inputValue(e))} data-testid="log-search" />
          </label>
          <label class="inline">
            <input type="checkbox" checked={follow} onChange={(e) => setFollow((e.currentTarget as HTMLInputElement).checked)} />
            {t("followTail")}
          </label>
          <button type="button" disabled={busy} data-testid="clear-log"
            onClick={() => void run(async () => {
              await rpc().call(TunlabService.method.clearLog, {});
              clearLocalLog();
            }, t("done"))}>{t("clearLog")}</button>
        </div>
      </div>
      <div class="log-box" ref={box} role="log" aria-live="off" tabIndex={0} data-testid="log-box">
        {shown.map(({ seq, log }) => (
          <div key={seq} class={`log-line l-${Log_Level[log.level]?.toLowerCase()}`} data-testid="log-line"
            data-level={Log_Level[log.level]}>
            <time>{time(log.time)}</time>
            <span class="lvl">{Log_Level[log.level]}</span>
            <span class={`src${log.category === Log_Category.Frpc ? " frpc" : ""}`} data-testid="log-source">{log.source}</span>
            <span class="msg">{log.data}</span>
          </div>
        ))}
      </div>
    </section>
  );
}
