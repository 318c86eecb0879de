// The connection to the daemon: its streams folded into the app's state
// (app-state.ts), the calls, and how the app connects, reconnects and leaves.
import { Log_Level, TunlabService, Tunnel_State, User_Status, type Log } from "./gen/grpc_service_pb";
import { CONNECTION_LOST, MuxClient, type Subscription } from "./proto/client";
import { RpcError } from "./proto/mux";
import { getLang, t } from "./i18n";
import { loadDaemonTexts, said } from "./daemon-text";
import { notifyDesktop } from "./desktop-notify";
import {
  applyStateUpdate,
  applyTunnelUpdate,
  BURST_MS,
  foldUpdaterCheck,
  foldUpdaterProblem,
  isAlert,
  pushLog,
  pushStats,
} from "./model";
import { HealthBook } from "./tunnel";
import { storeSaved, storeSession, type Saved } from "./launch";
import { dismissToastsOf, emptyDaemonState, emptyStats, IDLE, LOGIN_ACTION, set, state, toast } from "./app-state";

/**
 * A failure in words. The daemon's handler errors (code Unknown) are texts
 * written for users and pass unchanged, except those that are only a system
 * message (an opener's "exit status 3"); everything else is named by what it
 * means for the user.
 */
/** The daemon's own words behind errorText's, when that shows them translated. */
export function errorOriginal(e: unknown): string | undefined {
  return e instanceof RpcError && e.code === "Unknown" && errorText(e) !== e.message ? e.message : undefined;
}

export function errorText(e: unknown): string {
  if (!(e instanceof RpcError)) return t("errUnexpected");
  switch (e.code) {
    case "Unknown":
      if (/^(exit status -?\d+|signal: .*|exec: .*|fork\/exec .*|wait: .*)$/i.test(e.message)) return t("errSystem");
      if (e.message === "method not available for remote management") return t("errLocalOnly");
      return said(e.message);
    case "Unavailable":
      return t("errOffline");
    case "Unimplemented":
      return t("errUnsupported");
    case "PermissionDenied":
    case "Unauthenticated":
      return t("errLocalOnly");
    default:
      return t("errService", { code: e.code });
  }
}

let client: MuxClient | null = null;
let subs: Subscription[] = [];
let logSeq = 0;
// The statistics stream opens with its history, all at once; live samples follow a second apart.
let statsLast = 0;
let statsHistory = false;

/** What to keep once the daemon has accepted the password: nothing is stored before, so a mistyped one replaces nothing. */
export interface Keep {
  /** The tab's own copy, for reloads. */
  session: Saved;
  /** true: remember on this device; false: forget what was remembered; undefined: leave it. */
  remember?: boolean;
}

export function connect(url: string, password: string, keep?: Keep): void {
  disconnect();
  // The alerts' notices are put into words when they arrive: have the English ready by then.
  if (getLang() === "en") void loadDaemonTexts();
  const c = new MuxClient({ url, password });
  client = c;
  c.onState((conn) => {
    if (conn.verified && !state.conn.verified && keep) {
      // The first frame proves the password.
      storeSession(globalThis.sessionStorage, keep.session);
      if (keep.remember !== undefined) storeSaved(globalThis.localStorage, keep.remember ? keep.session : null);
      keep = undefined;
    }
    if (conn.problem === "wrong-password") storeSession(globalThis.sessionStorage, null);
    if (state.conn.status === "open" && conn.status !== "open") notifyDesktop(t("appName"), t("daemonGone"), "daemon");
    set({
      conn,
      everOpen: state.everOpen || conn.verified,
      installing: state.installing && !(conn.status === "open" && state.conn.status !== "open"),
    });
  });
  subs = [
    c.stream(
      TunlabService.method.streamUpdate,
      {},
      {
        onReset: () => set({ daemon: emptyDaemonState() }),
        onMessage: (u) => {
          if (u.user?.status === User_Status.LoggedIn) dismissToastsOf(LOGIN_ACTION);
          set({ daemon: applyStateUpdate(state.daemon, u) });
        },
        onError: (e) => toast("error", t("streamFailed"), errorText(e)),
      },
    ),
    c.stream(
      TunlabService.method.streamTunnels,
      {},
      {
        onReset: () => set({ tunnels: new Map(), tunnelsLoaded: false }),
        onMessage: (u) => {
          const tunnels = applyTunnelUpdate(state.tunnels, u);
          if (tunnels === state.tunnels && state.tunnelsLoaded) return;
          const tn = u.tunnel;
          const before = tn && state.tunnels.get(tn.id);
          if (
            tn &&
            before &&
            ((tn.enabled && !before.enabled) ||
              (tn.state === Tunnel_State.RUNNING && before.state !== Tunnel_State.RUNNING))
          ) {
            state.health?.restart(tn.name);
          }
          set({ tunnels, tunnelsLoaded: true });
        },
        onError: (e) => toast("error", t("streamFailed"), errorText(e)),
      },
    ),
    c.stream(
      TunlabService.method.streamLog,
      {},
      {
        // The backlog that follows tells the updater's problem again, if the daemon still has it.
        onReset: () => {
          state.health?.clear();
          set({ logs: [], logVersion: state.logVersion + 1, updaterProblem: null });
        },
        onMessage: (l) => onLog(l),
        onError: (e) => toast("error", t("streamFailed"), errorText(e)),
      },
    ),
    c.stream(
      TunlabService.method.streamStats,
      {},
      {
        onReset: () => {
          statsLast = performance.now();
          statsHistory = true;
          set({ stats: emptyStats(), statsError: null });
        },
        onMessage: (u) => {
          const now = performance.now();
          statsHistory &&= now - statsLast < BURST_MS;
          statsLast = now;
          set({ stats: pushStats(state.stats, u, now, statsHistory) });
        },
        onError: (e) => set({ statsError: errorText(e) }),
      },
    ),
  ];
  set({ host: url, everOpen: false, health: new HealthBook() });
  c.start();
}

// The daemon's alerts name the tunnel in their title: "隧道 <name> 被关闭".
const ALERT_TUNNEL = /^隧道 (.+) (?:被关闭|启动失败)$/;
const FRESH_MS = 30_000;

function tunnelHash(name: string): string | undefined {
  for (const tn of state.tunnels.values()) if (tn.name === name) return `#/tunnels/${tn.id}`;
  return undefined;
}

function onLog(l: Log): void {
  // Alerts are meant for whoever watches right now; the daemon keeps none.
  if (isAlert(l)) {
    const title = said(l.source);
    const text = said(l.data);
    const original = title !== l.source || text !== l.data ? `${l.source}: ${l.data}` : undefined;
    // A failure stays until dismissed; a tunnel that came up is news for a moment.
    if (l.level >= Log_Level.Warn) {
      toast("alert", title, text, { ms: 0, original });
      const name = ALERT_TUNNEL.exec(l.source)?.[1];
      if (name) notifyDesktop(title, text, `tunnel-${name}`, tunnelHash(name));
    } else toast("success", title, text, { original });
    return;
  }
  if (!l.data && !l.source && l.time === 0n) return; // keep-alive
  // A failed start, as it happens (not when a backlog tells of old ones).
  if (l.level === Log_Level.Warn && l.source.startsWith("Tunnel/") && Number(l.time) * 1000 > Date.now() - FRESH_MS) {
    const name = l.source.slice("Tunnel/".length);
    notifyDesktop(t("tunnelFailing", { name }), said(l.data), `tunnel-${name}`, tunnelHash(name));
  }
  pushLog(state.logs, { seq: ++logSeq, log: l });
  state.health?.add(l);
  set({
    logVersion: state.logVersion + 1,
    updaterProblem: foldUpdaterProblem(state.updaterProblem, l),
    updaterChecked: foldUpdaterCheck(state.updaterChecked, l),
  });
}

/** The daemon announces no clearing, so the lines shown here go with it. */
export function clearLocalLog(): void {
  state.logs.length = 0;
  state.health?.clear();
  set({ logVersion: state.logVersion + 1 });
}

export function disconnect(): void {
  for (const s of subs) s.cancel();
  subs = [];
  client?.stop();
  client = null;
  set({
    conn: IDLE,
    daemon: emptyDaemonState(),
    tunnels: new Map(),
    tunnelsLoaded: false,
    health: new HealthBook(),
    stats: emptyStats(),
    statsError: null,
    logs: [],
    logVersion: state.logVersion + 1,
    updaterProblem: null,
    updaterChecked: null,
    installing: false,
  });
}

/**
 * Confirms the ready update. One that installs in place stops the daemon,
 * whose answer may not get out before its connection goes: losing the
 * connection on the way counts as its start. One with an update page only
 * opens that page on the daemon's machine and stops nothing.
 */
export async function confirmUpdate(inPlace: boolean): Promise<void> {
  try {
    await rpc().call(TunlabService.method.confirmUpdate, {});
  } catch (e) {
    if (!inPlace || !(e instanceof RpcError && e.message === CONNECTION_LOST)) throw e;
  }
  if (inPlace) set({ installing: true });
}

export function retryNow(): void {
  client?.retryNow();
}

/** Leaves the service on purpose: this tab forgets how it connected. */
export function signOff(): void {
  storeSession(globalThis.sessionStorage, null);
  disconnect();
}

// A tab that comes back into view, or a network that returns, tries at once
// instead of waiting out the back-off.
if (typeof document !== "undefined") {
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") retryNow();
  });
  addEventListener("online", () => retryNow());
}

/** The connected client; calls fail with "not connected" otherwise. */
export function rpc(): MuxClient {
  if (!client) throw new RpcError("Unavailable", "not connected");
  return client;
}
