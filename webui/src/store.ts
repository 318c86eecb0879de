// The app's single state: the connection, the daemon's streams folded into
// plain values, and short-lived notices. Components read it through useApp().
import { useEffect, useState } from "preact/hooks";
import {
  TunlabService, type Log, type Tunnel,
} from "./gen/grpc_service_pb";
import { CONNECTION_LOST, MuxClient, type ConnState, type Subscription } from "./proto/client";
import { RpcError } from "./proto/mux";
import {
  applyStateUpdate, applyTunnelUpdate, emptyDaemonState, foldUpdaterProblem, isAlert, pushLog, pushStats,
  type DaemonState, type LogLine, type StatsSeries,
} from "./model";

export interface Toast {
  id: number;
  kind: "info" | "error" | "alert";
  title: string;
  text: string;
}

export interface AppState {
  conn: ConnState;
  /** The daemon has answered on a connection to the current target. */
  everOpen: boolean;
  host: string;
  daemon: DaemonState;
  tunnels: Map<number, Tunnel>;
  tunnelsLoaded: boolean;
  stats: StatsSeries;
  statsError: string | null;
  logs: LogLine[];
  /** Bumped on every log change: the array itself is appended in place. */
  logVersion: number;
  /** The updater's latest Warn or Error text, kept apart from the log lines so clearing or capping them keeps it. */
  updaterProblem: string | null;
  /** An update was confirmed and the daemon is gone to install it; cleared when a connection opens again. */
  installing: boolean;
  toasts: Toast[];
}

let state: AppState = {
  conn: { status: "idle", problem: null, retryMs: 0, verified: false },
  everOpen: false,
  host: "",
  daemon: emptyDaemonState(),
  tunnels: new Map(),
  tunnelsLoaded: false,
  stats: { samples: [] },
  statsError: null,
  logs: [],
  logVersion: 0,
  updaterProblem: null,
  installing: false,
  toasts: [],
};

const listeners = new Set<() => void>();
let scheduled = false;

function set(patch: Partial<AppState>): void {
  state = { ...state, ...patch };
  // Snapshots arrive as bursts of frames; render once per frame, not per message.
  if (scheduled) return;
  scheduled = true;
  const flush = () => {
    scheduled = false;
    for (const l of listeners) l();
  };
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(flush);
  else setTimeout(flush, 0);
}

export function getState(): AppState {
  return state;
}

export function useApp(): AppState {
  const [, force] = useState(0);
  useEffect(() => {
    const l = () => force((n) => n + 1);
    listeners.add(l);
    return () => {
      listeners.delete(l);
    };
  }, []);
  return state;
}

let toastSeq = 0;
export function toast(kind: Toast["kind"], title: string, text = "", ms = 6000): void {
  const id = ++toastSeq;
  set({ toasts: state.toasts.concat([{ id, kind, title, text }]).slice(-5) });
  if (ms > 0) setTimeout(() => dismissToast(id), ms);
}

export function dismissToast(id: number): void {
  set({ toasts: state.toasts.filter((x) => x.id !== id) });
}

export function errorText(e: unknown): string {
  if (e instanceof RpcError) return e.code === "Unknown" ? e.message : `${e.code}: ${e.message}`;
  return e instanceof Error ? e.message : String(e);
}

let client: MuxClient | null = null;
let subs: Subscription[] = [];
let logSeq = 0;

export function connect(url: string, password: string): void {
  disconnect();
  const c = new MuxClient({ url, password });
  client = c;
  c.onState((conn) => set({
    conn,
    everOpen: state.everOpen || conn.verified,
    installing: state.installing && !(conn.status === "open" && state.conn.status !== "open"),
  }));
  subs = [
    c.stream(TunlabService.method.streamUpdate, {}, {
      onReset: () => set({ daemon: emptyDaemonState() }),
      onMessage: (u) => set({ daemon: applyStateUpdate(state.daemon, u) }),
      onError: (e) => toast("error", "StreamUpdate", errorText(e)),
    }),
    c.stream(TunlabService.method.streamTunnels, {}, {
      onReset: () => set({ tunnels: new Map(), tunnelsLoaded: false }),
      onMessage: (u) => {
        const tunnels = applyTunnelUpdate(state.tunnels, u);
        if (tunnels !== state.tunnels || !state.tunnelsLoaded) set({ tunnels, tunnelsLoaded: true });
      },
      onError: (e) => toast("error", "StreamTunnels", errorText(e)),
    }),
    c.stream(TunlabService.method.streamLog, {}, {
      // The backlog that follows tells the updater's problem again, if the daemon still has it.
      onReset: () => set({ logs: [], logVersion: state.logVersion + 1, updaterProblem: null }),
      onMessage: (l) => onLog(l),
      onError: (e) => toast("error", "StreamLog", errorText(e)),
    }),
    c.stream(TunlabService.method.streamStats, {}, {
      onReset: () => set({ stats: { samples: [] }, statsError: null }),
      onMessage: (u) => set({ stats: pushStats(state.stats, u) }),
      onError: (e) => set({ statsError: errorText(e) }),
    }),
  ];
  set({ host: url, everOpen: false });
  c.start();
}

function onLog(l: Log): void {
  // Alerts are meant for whoever watches right now; the daemon keeps none.
  if (isAlert(l)) {
    toast("alert", l.source, l.data, 10000);
    return;
  }
  if (!l.data && !l.source && l.time === 0n) return; // keep-alive
  pushLog(state.logs, { seq: ++logSeq, log: l });
  set({ logVersion: state.logVersion + 1, updaterProblem: foldUpdaterProblem(state.updaterProblem, l) });
}

/** The daemon announces no clearing, so the lines shown here go with it. */
export function clearLocalLog(): void {
  state.logs.length = 0;
  set({ logVersion: state.logVersion + 1 });
}

export function disconnect(): void {
  for (const s of subs) s.cancel();
  subs = [];
  client?.stop();
  client = null;
  set({
    conn: { status: "idle", problem: null, retryMs: 0, verified: false },
    daemon: emptyDaemonState(), tunnels: new Map(), tunnelsLoaded: false,
    stats: { samples: [] }, statsError: null, logs: [], logVersion: state.logVersion + 1,
    updaterProblem: null, installing: false,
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

/** The connected client; calls fail with "not connected" otherwise. */
export function rpc(): MuxClient {
  if (!client) throw new RpcError("Unavailable", "not connected");
  return client;
}
