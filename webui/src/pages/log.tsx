import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Log_Category, Log_Level, TunlabService } from "../gen/grpc_service_pb";
import { getLang, t, type Key } from "../i18n";
import { said } from "../daemon-text";
import { filterLogs, logText, logTime, type LogFilter, type LogLine } from "../model";
import { clearLocalLog, rpc } from "../connection";
import { toast, type AppState } from "../app-state";
import { Confirm, CopyButton, useAction } from "../components/ui";
import { inputValue } from "../components/form";

// Rendering thousands of rows on every new line would stall a phone.
const SHOWN = 1000;
const LEVELS = [Log_Level.Debug, Log_Level.Info, Log_Level.Warn, Log_Level.Error, Log_Level.Fatal];

// Kept for the whole visit, so that going to another page and back finds the log as it was left.
const FRESH = { minLevel: Log_Level.Debug as number, text: "", tunnel: "", follow: true, original: false };
// Written by the tools' handlers, never during render.
const kept = { ...FRESH };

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

interface LogOptions {
  minLevel: number;
  text: string;
  tunnel: string;
  follow: boolean;
  /** The daemon's own texts as it wrote them, not translated. */
  original: boolean;
}

function LogTools(props: {
  opts: LogOptions;
  setOpts(o: LogOptions): void;
  names: string[] | null;
  paused: boolean;
  togglePause(): void;
  matching: LogLine[];
  busy: boolean;
  askClear: (() => void) | null;
}) {
  const { opts, setOpts } = props;
  const put = (patch: Partial<LogOptions>) => setOpts({ ...opts, ...patch });
  const checked = (e: Event) => (e.currentTarget as HTMLInputElement).checked;
  return (
    <div class="row wrap log-tools">
      <label class="inline">
        {t("filterLevel")}
        <select
          value={String(opts.minLevel)}
          data-testid="log-level-filter"
          onChange={(e) => put({ minLevel: Number((e.currentTarget as HTMLSelectElement).value) })}
        >
          {LEVELS.map((l) => (
            <option key={l} value={String(l)} data-level={Log_Level[l]}>
              {levelName(l)}
            </option>
          ))}
        </select>
      </label>
      {props.names && (
        <label class="inline">
          {t("tunnel")}
          <select
            value={opts.tunnel}
            data-testid="log-tunnel-filter"
            onChange={(e) => put({ tunnel: (e.currentTarget as HTMLSelectElement).value })}
          >
            <option value="">{t("allTunnelsAndService")}</option>
            {props.names.map((n) => (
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
          value={opts.text}
          onInput={(e) => put({ text: inputValue(e) })}
          data-testid="log-search"
        />
      </label>
      <label class="inline">
        <input type="checkbox" checked={opts.follow} onChange={(e) => put({ follow: checked(e) })} />
        {t("followTail")}
      </label>
      {getLang() !== "zh" && (
        <label class="inline">
          <input
            type="checkbox"
            checked={opts.original}
            data-testid="log-original"
            onChange={(e) => put({ original: checked(e) })}
          />
          {t("showOriginal")}
        </label>
      )}
      <button type="button" aria-pressed={props.paused} data-testid="log-pause" onClick={props.togglePause}>
        {props.paused ? t("resume") : t("pause")}
      </button>
      <CopyButton text={logText(props.matching)} label={t("copyLog")} testId="log-copy" small={false} />
      <button type="button" data-testid="log-download" onClick={() => download(props.matching)}>
        {t("downloadLog")}
      </button>
      {props.askClear && (
        <button type="button" class="danger" disabled={props.busy} data-testid="clear-log" onClick={props.askClear}>
          {t("clearLog")}
        </button>
      )}
    </div>
  );
}

/** One record; the daemon's own texts in the chosen language, frpc's output as it wrote it. */
function LogRecord(props: { log: LogLine["log"]; original: boolean }) {
  const { log } = props;
  const frpc = log.category === Log_Category.Frpc;
  const shown = frpc || props.original ? log.data : said(log.data);
  return (
    <div
      class={`log-line l-${Log_Level[log.level]?.toLowerCase()}`}
      data-testid="log-line"
      data-level={Log_Level[log.level]}
    >
      <time>{logTime(log.time)}</time>
      <span class="lvl">{levelName(log.level)}</span>
      <span class={`src${frpc ? " frpc" : ""}`} data-testid="log-source">
        {log.source}
      </span>
      <span class="msg" title={shown !== log.data ? log.data : undefined}>
        {shown}
      </span>
    </div>
  );
}

function ClearLog(props: { onDone(): void }) {
  const [, run] = useAction();
  return (
    <Confirm
      title={t("clearLog")}
      action={t("clearLog")}
      testId="confirm-clear-log"
      onCancel={props.onDone}
      onConfirm={() => {
        props.onDone();
        void run(async () => {
          await rpc().call(TunlabService.method.clearLog, {});
          clearLocalLog();
          toast("success", t("logCleared"));
        });
      }}
    >
      {t("confirmClearLog")}
    </Confirm>
  );
}

/** Log lines; `tunnel` fixes the view to one tunnel (its detail page). */
export function LogView(props: { app: AppState; tunnel?: string; height?: string }) {
  const { logs, logVersion } = props.app;
  // A tunnel's own view starts unfiltered; the log page comes back as it was left.
  const fixed = props.tunnel !== undefined;
  const [opts, setOptsState] = useState<LogOptions>(fixed ? { ...FRESH, original: kept.original } : { ...kept });
  const setOpts = (o: LogOptions) => {
    if (!fixed) Object.assign(kept, o);
    else kept.original = o.original;
    setOptsState(o);
  };
  const [pausedAt, setPausedAt] = useState<number | null>(null);
  const [asking, setAsking] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const tunnel = fixed ? props.tunnel : opts.tunnel;
  const { minLevel, text, follow } = opts;

  const filter: LogFilter = { minLevel, text, tunnel: tunnel || undefined, upTo: pausedAt ?? undefined };
  const matching = useMemo(() => filterLogs(logs, filter), [logVersion, minLevel, text, tunnel, pausedAt]);
  const shown = matching.slice(-SHOWN);

  useEffect(() => {
    if (follow && pausedAt === null && box.current) box.current.scrollTop = box.current.scrollHeight;
  }, [shown.length, logVersion, follow, pausedAt]);

  const names = fixed ? null : [...new Set([...props.app.tunnels.values()].map((x) => x.name))].sort();
  const filtered = minLevel !== Log_Level.Debug || text.trim() !== "" || (!fixed && opts.tunnel !== "");
  const newer = pausedAt === null ? 0 : logs.filter((l) => l.seq > pausedAt).length;
  return (
    <>
      <LogTools
        opts={opts}
        setOpts={setOpts}
        names={names}
        paused={pausedAt !== null}
        togglePause={() => setPausedAt(pausedAt === null ? (logs[logs.length - 1]?.seq ?? 0) : null)}
        matching={matching}
        busy={asking}
        askClear={fixed ? null : () => setAsking(true)}
      />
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
          <LogRecord key={seq} log={log} original={opts.original} />
        ))}
      </div>
      {asking && <ClearLog onDone={() => setAsking(false)} />}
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
