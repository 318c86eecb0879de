// Pure state transitions for the daemon's streams, kept apart from the UI so
// their rules can be tested on their own.
import {
  Log_Category,
  Log_Level,
  TunnelUpdate_Action,
  type Log,
  type Node,
  type Notification,
  type ServiceConfig,
  type SoftwareUpdate,
  type StateUpdate,
  type StatsUpdate,
  type Tunnel,
  type TunnelUpdate,
  type User,
} from "./gen/grpc_service_pb";
import { locale } from "./i18n";

export interface DaemonState {
  user?: User;
  nodes: Map<number, Node>;
  config?: ServiceConfig;
  update?: SoftwareUpdate;
  notifications: Notification[];
}

/** Applies the parts a StateUpdate carries; one with none is a keep-alive. */
export function applyStateUpdate(s: DaemonState, u: StateUpdate): DaemonState {
  if (!u.user && !u.nodes && !u.config && !u.update && !u.notifications) return s;
  const next = { ...s };
  if (u.user) next.user = u.user;
  if (u.nodes) {
    next.nodes = new Map(Object.entries(u.nodes.nodes).map(([k, n]) => [Number(k), n]));
  }
  if (u.config) next.config = u.config;
  if (u.update) next.update = u.update;
  if (u.notifications) next.notifications = u.notifications.notifications;
  return next;
}

/** Returns the same map when nothing changed (keep-alives), else a new one. */
export function applyTunnelUpdate(m: Map<number, Tunnel>, u: TunnelUpdate): Map<number, Tunnel> {
  switch (u.action) {
    case TunnelUpdate_Action.Clear:
      return m.size === 0 ? m : new Map();
    case TunnelUpdate_Action.Add:
    case TunnelUpdate_Action.Update: {
      if (!u.tunnel) return m;
      const next = new Map(m);
      next.set(u.tunnel.id, u.tunnel);
      return next;
    }
    case TunnelUpdate_Action.Delete: {
      if (!u.tunnel || !m.has(u.tunnel.id)) return m;
      const next = new Map(m);
      next.delete(u.tunnel.id);
      return next;
    }
    default:
      return m;
  }
}

export interface LogLine {
  seq: number;
  log: Log;
}

/** The daemon's default backlog; the app keeps no more lines than that. */
export const LOG_CAP = 4096;

/** Appends in place and drops the oldest lines beyond the cap. */
export function pushLog(lines: LogLine[], line: LogLine, cap = LOG_CAP): LogLine[] {
  lines.push(line);
  if (lines.length > cap) lines.splice(0, lines.length - cap);
  return lines;
}

export function isAlert(l: Log): boolean {
  return l.category === Log_Category.Alert;
}

/** The log source of the daemon's updater. */
export const UPDATER_SOURCE = "Updater";

/**
 * Folds one log record into what the updater last complained about. The
 * update state has no error field: every failed check or download is told
 * only by a Warn or Error record of the updater, the latest of which
 * explains a Failed state.
 */
export function foldUpdaterProblem(prev: string | null, l: Log): string | null {
  return l.source === UPDATER_SOURCE && l.level >= Log_Level.Warn ? l.data : prev;
}

// The updater's records that end a check: tasks found, or the check failed. A
// check that finds nothing leaves no record; the app knows of those only when
// it asked itself.
const CHECKED = /^(获取到 \d+ 个更新任务|更新检查失败: )/;

/** Folds one log record into when the updater was last seen to finish a check (milliseconds). */
export function foldUpdaterCheck(prev: number | null, l: Log): number | null {
  return l.source === UPDATER_SOURCE && CHECKED.test(l.data) ? Math.max(prev ?? 0, Number(l.time) * 1000) : prev;
}

/** Whole percent of a download; 100 only once every byte is in. */
export function downloadPercent(completed: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.max(0, Math.floor((completed * 100) / total)));
}

export interface LogFilter {
  minLevel: number;
  text: string;
  /** A tunnel's name: its supervisor's records and its frpc's lines. */
  tunnel?: string;
  /** Only lines up to this sequence (the log is paused there). */
  upTo?: number;
}

export function filterLogs(lines: LogLine[], f: LogFilter): LogLine[] {
  const needle = f.text.trim().toLowerCase();
  const own = f.tunnel ? `Tunnel/${f.tunnel}` : "";
  return lines.filter(
    ({ seq, log }) =>
      log.level >= f.minLevel &&
      (f.upTo === undefined || seq <= f.upTo) &&
      (!f.tunnel || log.source === own || (log.category === Log_Category.Frpc && log.source === f.tunnel)) &&
      (!needle || log.data.toLowerCase().includes(needle) || log.source.toLowerCase().includes(needle)),
  );
}

function two(n: number): string {
  return String(n).padStart(2, "0");
}

/** A record's time as local "YYYY-MM-DD hh:mm:ss" (or without the year, for the screen). */
export function logTime(sec: bigint, withYear = false): string {
  const d = new Date(Number(sec) * 1000);
  const date = `${two(d.getMonth() + 1)}-${two(d.getDate())}`;
  return `${withYear ? `${d.getFullYear()}-` : ""}${date} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** A time for the screen, in the app's language: the time of day, with the date when not today. */
export function shownTime(ms: number, now = Date.now()): string {
  const d = new Date(ms);
  return d.toDateString() === new Date(now).toDateString()
    ? d.toLocaleTimeString(locale())
    : d.toLocaleString(locale());
}

/** The lines as plain text, one record a line, for copying and saving. */
export function logText(lines: LogLine[]): string {
  return (
    lines
      .map(({ log }) => `${logTime(log.time, true)} [${Log_Level[log.level] ?? log.level}] ${log.source}: ${log.data}`)
      .join("\n") + (lines.length ? "\n" : "")
  );
}

export interface Rate {
  ul: number;
  dl: number;
  conns: number;
}

export interface StatsSeries {
  /** One entry per sample (the daemon takes one a second), oldest first. */
  samples: StatsUpdate[];
  /** When each sample arrived, in milliseconds of the app's clock. */
  at: number[];
  /** Which samples came with the history sent on subscribing, all at once: their arrival says nothing of their spacing. */
  history?: boolean[];
}

export const STATS_KEEP = 300;
/** Spacing of the daemon's samples, assumed for those that arrive together (the history sent on subscribing). */
const NOMINAL_MS = 1000;
/** Samples that follow the opening of the stream, or each other, closer than this are its history. */
export const BURST_MS = 250;

export function pushStats(s: StatsSeries, u: StatsUpdate, at: number, history = false): StatsSeries {
  const samples = s.samples.concat([u]);
  const times = s.at.concat([at]);
  const hist = (s.history ?? []).concat([history]);
  const drop = Math.max(0, samples.length - STATS_KEEP);
  return { samples: samples.slice(drop), at: times.slice(drop), history: hist.slice(drop) };
}

/** Seconds between each sample and the one before it (the first counts as one interval). */
export function intervals(s: StatsSeries): number[] {
  const hist = s.history ?? [];
  return s.at.map((t, i) => {
    if (i === 0 || hist[i]) return NOMINAL_MS / 1000;
    const dt = t - s.at[i - 1];
    // The first live sample after the history: when the last of those was taken is not known.
    if (dt <= 0 || (hist[i - 1] && dt < BURST_MS)) return NOMINAL_MS / 1000;
    return dt / 1000;
  });
}

/** Each sample's time in seconds relative to the newest (0), for a chart's x axis. */
export function sampleTimes(s: StatsSeries): number[] {
  const dts = intervals(s);
  const xs = new Array<number>(dts.length);
  let x = 0;
  for (let i = dts.length - 1; i >= 0; i--) {
    xs[i] = Math.round(x * 10) / 10;
    x -= dts[i];
  }
  return xs;
}

/**
 * Rates per second for one tunnel (or all, id null) between consecutive
 * samples, over the time that really passed between their arrivals: a
 * sample that came late must not double the next one's rate. Totals that
 * shrink (frpc restarted) count as a fresh start.
 */
export function rates(s: StatsSeries, id: number | null): Rate[] {
  const dts = intervals(s);
  return s.samples.map((cur, i) => {
    const prev = i > 0 ? s.samples[i - 1] : undefined;
    const ids = id === null ? Object.keys(cur.tunnels).map(Number) : [id];
    const r: Rate = { ul: 0, dl: 0, conns: 0 };
    for (const tid of ids) {
      const c = cur.tunnels[tid];
      if (!c) continue;
      const p = prev?.tunnels[tid];
      r.conns += c.connections;
      if (!p) continue;
      const ul = Number(c.totalUl - p.totalUl);
      const dl = Number(c.totalDl - p.totalDl);
      r.ul += (ul >= 0 ? ul : Number(c.totalUl)) / dts[i];
      r.dl += (dl >= 0 ? dl : Number(c.totalDl)) / dts[i];
    }
    return r;
  });
}

export function humanSize(n: number): string {
  const units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
  let v = n;
  let i = 0;
  while (Math.abs(v) >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v.toFixed(0) : v.toFixed(v >= 100 ? 0 : v >= 10 ? 1 : 2)} ${units[i]}`;
}

export const DAY = 86400;
const MAX_SECONDS = 2147483647;

/**
 * Why the service would not keep these seconds as they are, or "". It
 * stores 1 to 86399 as a day, so the app refuses them rather than send a
 * value that silently changes.
 */
export function intervalProblem(seconds: number): "" | "errInterval" | "errIntervalShort" {
  if (!Number.isInteger(seconds) || seconds < 0 || seconds > MAX_SECONDS) return "errInterval";
  if (seconds > 0 && seconds < DAY) return "errIntervalShort";
  return "";
}
