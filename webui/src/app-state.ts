// The app's single state: the connection, the daemon's streams folded into
// plain values, and short-lived notices. Components read it through useApp().
// This module carries no protocol code, so the password screen, which needs
// only this, shows before the rest of the app has loaded.
import { useEffect, useState } from "preact/hooks";
import type { Tunnel } from "./gen/grpc_service_pb";
import type { ConnState } from "./proto/client";
import type { DaemonState, LogLine, StatsSeries } from "./model";
import type { HealthBook } from "./tunnel";

export function emptyDaemonState(): DaemonState {
  return { nodes: new Map(), notifications: [] };
}

export function emptyStats(): StatsSeries {
  return { samples: [], at: [], history: [] };
}

export interface Toast {
  id: number;
  kind: "info" | "success" | "error" | "alert";
  title: string;
  text: string;
  /** The daemon's own words, when the title or text are their translation. */
  original?: string;
  key?: string;
}

export interface AppState {
  conn: ConnState;
  /** The daemon has answered on a connection to the current target. */
  everOpen: boolean;
  host: string;
  daemon: DaemonState;
  tunnels: Map<number, Tunnel>;
  tunnelsLoaded: boolean;
  /** Each tunnel's health, folded from its log records since it was last seen switched on or running. */
  health: HealthBook | null;
  stats: StatsSeries;
  statsError: string | null;
  logs: LogLine[];
  /** Bumped on every log change: the array itself is appended in place. */
  logVersion: number;
  /** The updater's latest Warn or Error text, kept apart from the log lines so clearing or capping them keeps it. */
  updaterProblem: string | null;
  /** When the updater was last seen to finish a check, in milliseconds; null before any. */
  updaterChecked: number | null;
  /** An update was confirmed and the daemon is gone to install it; cleared when a connection opens again. */
  installing: boolean;
  toasts: Toast[];
}

export const IDLE: AppState["conn"] = { status: "idle", problem: null, retryMs: 0, retryAt: 0, verified: false };

export let state: AppState = {
  conn: IDLE,
  everOpen: false,
  host: "",
  daemon: emptyDaemonState(),
  tunnels: new Map(),
  tunnelsLoaded: false,
  health: null,
  stats: emptyStats(),
  statsError: null,
  logs: [],
  logVersion: 0,
  updaterProblem: null,
  updaterChecked: null,
  installing: false,
  toasts: [],
};

const listeners = new Set<() => void>();
let scheduled = false;

export function set(patch: Partial<AppState>): void {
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

/** A failed login's notice goes once a login works, by the form or not. */
export const LOGIN_ACTION = "login";

let toastSeq = 0;
// While the pointer or the focus is on the notices, none of them leaves.
let held = false;

export interface ToastOptions {
  /** How long it stays; 0 keeps it until dismissed. Errors stay by default, the rest about 5 s. */
  ms?: number;
  /** The daemon's own words, when the title or text are their translation. */
  original?: string;
  /** The action it belongs to: that action's success takes it away. */
  key?: string;
}

export function toast(kind: Toast["kind"], title: string, text = "", opts: ToastOptions = {}): void {
  const ms = opts.ms ?? (kind === "error" ? 0 : 5000);
  // The same notice again is not stacked: the one shown stays, with its time started anew.
  const same = state.toasts.find((x) => x.kind === kind && x.title === title && x.text === text);
  const id = same?.id ?? ++toastSeq;
  if (!same) {
    const next = { id, kind, title, text, original: opts.original, key: opts.key };
    set({ toasts: state.toasts.concat([next]).slice(-5) });
  }
  if (ms > 0) expireLater(id, ms);
}

const deadlines = new Map<number, number>();
function expireLater(id: number, ms: number): void {
  const due = Date.now() + ms;
  deadlines.set(id, due);
  const check = () => {
    if (deadlines.get(id) !== due) return; // shown again since: a later timer owns it
    if (held) {
      setTimeout(check, 1000);
      return;
    }
    deadlines.delete(id);
    dismissToast(id);
  };
  setTimeout(check, ms);
}

export function holdToasts(v: boolean): void {
  held = v;
}

export function dismissToast(id: number): void {
  deadlines.delete(id);
  if (state.toasts.some((x) => x.id === id)) set({ toasts: state.toasts.filter((x) => x.id !== id) });
}

/** The action succeeded: its earlier failure is no longer news. */
export function dismissToastsOf(key: string): void {
  if (state.toasts.some((x) => x.key === key)) set({ toasts: state.toasts.filter((x) => x.key !== key) });
}
