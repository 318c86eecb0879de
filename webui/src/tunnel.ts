// What the app derives about tunnels and nodes from what the daemon streams:
// the health of a tunnel (from its state and its own log records), its public
// address, which nodes a user may pick, and the checks made before a form is
// sent. Pure functions, tested on their own.
import { Log_Category, Log_Level, Tunnel_State, type Log, type Node, type Tunnel } from "./gen/grpc_service_pb";
import type { LogLine } from "./model";

export type HealthKind = "off" | "starting" | "running" | "stopping" | "failing" | "gave-up";

export interface Health {
  kind: HealthKind;
  /** Start attempts in the current series (failed ones, plus the one under way while failing). */
  attempts: number;
  /** The tunnel's latest warning or error in that series. */
  problem: string | null;
  /** frpc's own latest complaint in that series, when the latest one is the supervisor's: it tells why. */
  frpcSays?: string;
}

// The supervisor's texts that end a series: it switched the tunnel off
// after repeated failures or a fatal one, or a stop completed normally.
const GAVE_UP = new Set(["隧道持续启动失败, 已关闭该隧道", "由于出现严重错误, 已关闭该隧道"]);
const STOPPED = "frpc 已退出";

/** The supervisor logs as "Tunnel/<name>"; the tunnel's frpc writes under its bare name. */
export function isTunnelRecord(tn: Tunnel, l: LogLine["log"]): boolean {
  return l.source === `Tunnel/${tn.name}` || (l.category === Log_Category.Frpc && l.source === tn.name);
}

/** What a tunnel's own records since it was last switched on or running say of it. */
export interface HealthFold {
  crashes: number;
  problem: string | null;
  frpcSays?: string;
  gaveUp: boolean;
}

export const NO_RECORDS: HealthFold = { crashes: 0, problem: null, gaveUp: false };

/**
 * Folds one of the tunnel's records (`own` when its supervisor wrote it,
 * not its frpc). Every failed start is logged by the supervisor at Warn
 * with the reason, so those count the attempts; its Error saying it
 * switched the tunnel off is where it gave up.
 */
export function foldHealth(f: HealthFold, own: boolean, l: Log): HealthFold {
  if (own && l.data === STOPPED) return NO_RECORDS;
  if (own && GAVE_UP.has(l.data)) return { ...f, gaveUp: true, problem: f.problem ?? l.data };
  if (l.level < Log_Level.Warn) return f;
  // After giving up, a new complaint starts a new series: it was switched on again since.
  const base = f.gaveUp ? NO_RECORDS : f;
  return {
    crashes: base.crashes + (own && l.level === Log_Level.Warn ? 1 : 0),
    problem: l.data,
    frpcSays: own ? base.frpcSays : l.data,
    gaveUp: false,
  };
}

/** A tunnel's health from its state and the fold of its records. */
export function healthOf(tn: Tunnel, f: HealthFold): Health {
  const { crashes, problem, frpcSays, gaveUp } = f;
  const why = frpcSays !== undefined && frpcSays !== problem ? { frpcSays } : {};
  if (!tn.enabled) {
    if (gaveUp) return { kind: "gave-up", attempts: Math.max(crashes, 1), problem, ...why };
    return { kind: tn.state === Tunnel_State.STOPPING ? "stopping" : "off", attempts: 0, problem: null };
  }
  if (tn.state === Tunnel_State.RUNNING) return { kind: "running", attempts: 0, problem: null };
  if (tn.state === Tunnel_State.STOPPING) return { kind: "stopping", attempts: 0, problem: null };
  if (crashes > 0 || problem !== null) return { kind: "failing", attempts: crashes + 1, problem, ...why };
  return { kind: "starting", attempts: 1, problem: null };
}

/**
 * Reads a tunnel's health from its state and the log records after `from`
 * (the log sequence at which the app last saw it switched on or running),
 * all at once; the app keeps a HealthBook instead.
 */
export function tunnelHealth(tn: Tunnel, logs: LogLine[], from = 0): Health {
  const own = `Tunnel/${tn.name}`;
  let f = NO_RECORDS;
  for (const { seq, log } of logs) {
    if (seq > from && isTunnelRecord(tn, log)) f = foldHealth(f, log.source === own, log);
  }
  return healthOf(tn, f);
}

const SUPERVISOR = "Tunnel/";

/**
 * Every tunnel's fold, by name, kept up as records arrive: one record costs
 * one or two map look-ups, whatever the number of tunnels or lines.
 */
export class HealthBook {
  private folds = new Map<string, HealthFold>();
  // The last answer for each tunnel, kept while neither the tunnel nor its fold changes: the same object lets a row skip rendering.
  private read = new Map<string, { tn: Tunnel; fold: HealthFold; health: Health }>();

  add(l: Log): void {
    if (l.source.startsWith(SUPERVISOR)) this.fold(l.source.slice(SUPERVISOR.length), true, l);
    if (l.category === Log_Category.Frpc) this.fold(l.source, false, l);
  }

  /** The tunnel was switched on or seen running: its health counts from here. */
  restart(name: string): void {
    this.folds.delete(name);
  }

  clear(): void {
    this.folds.clear();
    this.read.clear();
  }

  of(tn: Tunnel): Health {
    const fold = this.folds.get(tn.name) ?? NO_RECORDS;
    const last = this.read.get(tn.name);
    if (last && last.tn === tn && last.fold === fold) return last.health;
    const health = healthOf(tn, fold);
    this.read.set(tn.name, { tn, fold, health });
    return health;
  }

  private fold(name: string, own: boolean, l: Log): void {
    this.folds.set(name, foldHealth(this.folds.get(name) ?? NO_RECORDS, own, l));
  }
}

/** Types whose public side is a domain name rather than a port. */
export const WEB_TYPES = new Set(["http", "https"]);
export const TUNNEL_TYPES = ["tcp", "udp", "http", "https", "stcp", "xtcp"] as const;
/** Types reached through a visitor's own frpc: they have no public address. */
const PRIVATE_TYPES = new Set(["stcp", "xtcp"]);

/** Where the tunnel is reached from outside: node host and remote port, or its domain. */
export function publicAddress(tn: Tunnel, node: Node | undefined): string | null {
  const remote = tn.remote.trim();
  if (!remote || PRIVATE_TYPES.has(tn.type)) return null;
  if (WEB_TYPES.has(tn.type)) return `${tn.type}://${remote}`;
  if (!node?.host) return null;
  const host = node.host.includes(":") && !node.host.startsWith("[") ? `[${node.host}]` : node.host;
  return `${host}:${remote}`;
}

/** A node with a VIP level above the user's group level cannot take the user's tunnels. */
export function nodeUsable(node: Node, userLevel: number): boolean {
  return node.vip <= 0 || userLevel >= node.vip;
}

export function isIPv4(s: string): boolean {
  const parts = s.split(".");
  return (
    parts.length === 4 &&
    parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255 && (p === "0" || !p.startsWith("0")))
  );
}

export function isIPv6(s: string): boolean {
  if (!/^[0-9a-fA-F:.]+$/.test(s) || s.split("::").length > 2) return false;
  let groups = s.split(":");
  const last = groups[groups.length - 1];
  let need = 8;
  if (last.includes(".")) {
    if (!isIPv4(last)) return false;
    groups = groups.slice(0, -1);
    need = 6;
  }
  const compressed = s.includes("::");
  const filled = groups.filter((g) => g !== "");
  if (!filled.every((g) => /^[0-9a-fA-F]{1,4}$/.test(g))) return false;
  if (compressed) return filled.length < need;
  return groups.length === need && filled.length === need;
}

export function isIP(s: string): boolean {
  return isIPv4(s) || isIPv6(s);
}

const HOSTNAME =
  /^(?=.{1,253}$)([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;

export function isPort(n: number): boolean {
  return Number.isInteger(n) && n >= 1 && n <= 65535;
}

export interface TunnelFields {
  name: string;
  type: string;
  node: number;
  localIp: string;
  localPort: number;
  remote: string;
}

export type FieldErrors = Partial<Record<keyof TunnelFields, ErrorKey>>;
export type ErrorKey =
  "errRequired" | "errName" | "errType" | "errNode" | "errNodeVip" | "errHost" | "errPort" | "errDomain";

/**
 * The checks a tunnel form passes before it is sent; `nodes` and `level`
 * only matter for a new tunnel, whose node is chosen here.
 */
export function checkTunnel(f: TunnelFields, isNew: boolean, nodes: Map<number, Node>, level: number): FieldErrors {
  const e: FieldErrors = {};
  if (isNew) {
    if (!f.name.trim()) e.name = "errRequired";
    else if (/[\s[\]]/.test(f.name.trim())) e.name = "errName"; // it names a section of frpc's configuration
    if (!(TUNNEL_TYPES as readonly string[]).includes(f.type)) e.type = "errType";
    const node = nodes.get(f.node);
    if (!node) e.node = "errNode";
    else if (!nodeUsable(node, level)) e.node = "errNodeVip";
    const remote = f.remote.trim();
    if (WEB_TYPES.has(f.type)) {
      if (!HOSTNAME.test(remote) || !remote.includes(".")) e.remote = "errDomain";
    } else if (remote && !isPort(Number(remote))) {
      e.remote = "errPort";
    }
  }
  const ip = f.localIp.trim();
  if (!ip) e.localIp = "errRequired";
  // All digits and dots is meant as an IPv4 address, not a host name.
  else if (!isIP(ip) && (!HOSTNAME.test(ip) || /^[\d.]+$/.test(ip))) e.localIp = "errHost";
  if (!isPort(f.localPort)) e.localPort = "errPort";
  return e;
}

/** A tunnel's health as the app's book has it (none yet: as if it had no records). */
export function healthIn(book: HealthBook | null, tn: Tunnel): Health {
  return book ? book.of(tn) : healthOf(tn, NO_RECORDS);
}
