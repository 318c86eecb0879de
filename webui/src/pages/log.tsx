import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Log_Category, Log_Level, TunlabService } from "../gen/grpc_service_pb";
import { t, type Key } from "../i18n";
import { filterLogs, logText, logTime, type LogFilter, type LogLine } from "../model";
import { clearLocalLog, rpc } from "../connection";
import { toast, type AppState } from "../app-state";
import { Confirm, CopyButton, useAction } from "../components/ui";
import { inputValue } from "../components/form";

// Rendering thousands of rows on every new line would stall a phone.
const SHOWN = 1000;
const LEVELS = [Log_Level.Debug, Log_Level.Info, Log_Level.Warn, Log_Level.Error, Log_Level.Fatal];

// Kept for the whole visit, so that going to another page and back finds the log as it was left.
const kept: { minLevel: number; text: string; tunnel: string; follow: boolean } = {
  minLevel: Log_Level.Debug,
  text: "",
  tunnel: "",
  follow: true,
};

export function levelName(l: Log_Level): string {
  const name = Log_Level[l];
  return name ? t(`lv_${name}` as Key) : String(l);
}

function download(lines: LogLine[]): void {
  const url = URL.createObjectURL(new Blob([logText(lines)], { type: "text/plain;charset=utf-8" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = `tunlab-log-${new Date().toISOString().slice(0, 19).replace(/[T:]/g, "-")}.txt`;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

/** Log lines; `tunnel` fixes the view to one tunnel (its detail page). */
export function LogView(props: { app: AppState; tunnel?: string; height?: string }) {
  const { logs, logVersion } = props.app;
  // A tunnel's own view starts unfiltered; the log page comes back as it was left.
  const fixed = props.tunnel !== undefined;
  const start = fixed ? { minLevel: Log_Level.Debug, text: "", tunnel: "", follow: true } : kept;
  const [minLevel, setMinLevel] = useState(start.minLevel);
  const [text, setText] = useState(start.text);
  const [tunnelSel, setTunnel] = useState(start.tunnel);
  const [follow, setFollow] = useState(start.follow);
  const [pausedAt, setPausedAt] = useState<number | null>(null);
  const [asking, setAsking] = useState(false);
  const [busy, run] = useAction();
  const box = useRef<HTMLDivElement>(null);
  const tunnel = fixed ? props.tunnel : tunnelSel;
  if (!fixed) Object.assign(kept, { minLevel, text, tunnel: tunnelSel, follow });

  const filter: LogFilter = { minLevel, text, tunnel: tunnel || undefined, upTo: pausedAt ?? undefined };
  const matching = useMemo(() => filterLogs(logs, filter), [logVersion, minLevel, text, tunnel, pausedAt]);
  const shown = matching.slice(-SHOWN);

  useEffect(() => {
    if (follow && pausedAt === null && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [shown.length, logVersion, follow, pausedAt]);

  const names = [...new Set([...props.app.tunnels.values()].map((x) => x.name))].sort();
  const filtered = minLevel !== Log_Level.Debug || text.trim() !== "" || (!fixed && tunnelSel !== "");
  const newer = pausedAt === null ? 0 : logs.filter((l) => l.seq > pausedAt).length;
  return (
    <>
      <div class="row wrap log-tools">
        <label class="inline">
          {t("filterLevel")}
          <select
            value={String(minLevel)}
            data-testid="log-level-filter"
            onChange={(e) => setMinLevel(Number((e.currentTarget as HTMLSelectElement).value))}
          >
            {LEVELS.map((l) => (
              <option key={l} value={String(l)} data-level={Log_Level[l]}>
                {levelName(l)}
              </option>
            ))}
          </select>
        </label>
        {!fixed && (
          <label class="inline">
            {t("tunnel")}
            <select
              value={tunnelSel}
              data-testid="log-tunnel-filter"
              onChange={(e) => setTunnel((e.currentTarget as HTMLSelectElement).value)}
            >
              <option value="">{t("allTunnelsAndService")}</option>
              {names.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </label>
        )}
        <label class="inline">
          <span class="sr-only">{t("search")}</span>
          <input
            type="search"
            placeholder={t("search")}
            value={text}
            onInput={(e) => setText(inputValue(e))}
            data-testid="log-search"
          />
        </label>
        <label class="inline">
          <input
            type="checkbox"
            checked={follow}
            onChange={(e) => setFollow((e.currentTarget as HTMLInputElement).checked)}
          />
          {t("followTail")}
        </label>
        <button
          type="button"
          aria-pressed={pausedAt !== null}
          data-testid="log-pause"
          onClick={() => setPausedAt(pausedAt === null ? (logs[logs.length - 1]?.seq ?? 0) : null)}
        >
          {pausedAt === null ? t("pause") : t("resume")}
        </button>
        <CopyButton text={logText(matching)} label={t("copyLog")} testId="log-copy" small={false} />
        <button type="button" data-testid="log-download" onClick={() => download(matching)}>
          {t("downloadLog")}
        </button>
        {!fixed && (
          <button type="button" class="danger" disabled={busy} data-testid="clear-log" onClick={() => setAsking(true)}>
            {t("clearLog")}
          </button>
        )}
      </div>
      {pausedAt !== null && (
        <p class="muted" role="status" data-testid="log-paused">
          {t("logPaused", { n: newer })}
        </p>
      )}
      <div
        class="log-box"
        ref={box}
        role="log"
        aria-live="off"
        tabIndex={0}
        data-testid="log-box"
        aria-label={t("log")}
        style={props.height ? { height: props.height } : undefined}
      >
        {shown.length === 0 && (
          <p class="muted" data-testid={logs.length > 0 && (filtered || fixed) ? "log-no-match" : "log-empty"}>
            {logs.length === 0 ? t("logEmpty") : filtered ? t("logNoMatch") : t("logNoneForTunnel")}
          </p>
        )}
        {shown.map(({ seq, log }) => (
          <div
            key={seq}
            class={`log-line l-${Log_Level[log.level]?.toLowerCase()}`}
            data-testid="log-line"
            data-level={Log_Level[log.level]}
          >
            <time>{logTime(log.time)}</time>
            <span class="lvl">{levelName(log.level)}</span>
            <span class={`src${log.category === Log_Category.Frpc ? " frpc" : ""}`} data-testid="log-source">
              {log.source}
            </span>
            <span class="msg">{log.data}</span>
          </div>
        ))}
      </div>
      {asking && (
        <Confirm
          title={t("clearLog")}
          action={t("clearLog")}
          testId="confirm-clear-log"
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void run(async () => {
              await rpc().call(TunlabService.method.clearLog, {});
              clearLocalLog();
              toast("info", t("logCleared"), "", 3000);
            });
          }}
        >
          {t("confirmClearLog")}
        </Confirm>
      )}
    </>
  );
}

export function LogPage(props: { app: AppState }) {
  return (
    <section class="card log" aria-labelledby="log-title">
      <h2 id="log-title">
        {t("daemonLog")} <small class="muted">{t("logCount", { n: props.app.logs.length })}</small>
      </h2>
      <LogView app={props.app} />
    </section>
  );
}
