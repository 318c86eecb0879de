// Where the app finds the daemon: the address that the `webui` command or the
// protocol handler opened, typed-in values, or the page's own origin.

/** Where the daemon's control WebSocket listens. */
export const CONTROL_PATH = "/launcher/control";

export interface LaunchParams {
  host: string | null;
  token: string | null;
}

/**
 * Reads ?host=…&token=…, or ?connect=web+tunlabl://connect?host=…&token=…
 * as the protocol handler delivers it.
 */
export function parseLaunch(search: string): LaunchParams {
  let q = new URLSearchParams(search);
  const handed = q.get("connect");
  if (handed) {
    const i = handed.indexOf("?");
    q = new URLSearchParams(i >= 0 ? handed.slice(i + 1) : "");
  }
  return { host: q.get("host") || null, token: q.get("token") || null };
}

/** The page's address without the secrets it was opened with. */
export function scrubbedUrl(loc: { pathname: string; search: string; hash: string }): string {
  const q = new URLSearchParams(loc.search);
  for (const k of ["token", "host", "connect", "install"]) q.delete(k);
  const rest = q.toString();
  return loc.pathname + (rest ? `?${rest}` : "") + loc.hash;
}

export function defaultHost(loc: { protocol: string; host: string }): string {
  return `${loc.protocol === "https:" ? "wss:" : "ws:"}//${loc.host}`;
}

/** The WebSocket address for a host given as ws(s)://, http(s):// or bare host:port. */
export function controlUrl(host: string): string {
  let h = host.trim();
  if (/^https?:\/\//i.test(h)) h = h.replace(/^http/i, "ws");
  else if (!/^wss?:\/\//i.test(h)) h = `ws://${h}`;
  const u = new URL(h);
  if (u.pathname === "/" || u.pathname === "") u.pathname = CONTROL_PATH;
  return u.toString();
}

const SAVED_KEY = "tunlab.saved";
/** The tab's own copy, so that a reload reconnects without asking again. */
const SESSION_KEY = "tunlab.session";

export interface Saved {
  host: string;
  password: string;
}

export function loadSaved(storage: Pick<Storage, "getItem"> | undefined, key = SAVED_KEY): Saved | null {
  try {
    const v = JSON.parse(storage?.getItem(key) ?? "null") as Saved | null;
    if (v && typeof v.host === "string" && typeof v.password === "string") return v;
  } catch {
    // ignore a damaged entry
  }
  return null;
}

export function storeSaved(
  storage: Pick<Storage, "setItem" | "removeItem"> | undefined,
  s: Saved | null,
  key = SAVED_KEY,
): void {
  try {
    if (s) storage?.setItem(key, JSON.stringify(s));
    else storage?.removeItem(key);
  } catch {
    // storage blocked: nothing remembered
  }
}

/**
 * A remembered password is only offered to the address it was saved for, so
 * a link naming another host cannot make the app answer that host's challenge
 * with it.
 */
export function savedPasswordFor(saved: Saved | null, host: string): string | null {
  return saved && saved.host === host ? saved.password : null;
}

/** The details this tab connected with (session storage: gone with the tab). */
export const loadSession = (storage: Pick<Storage, "getItem"> | undefined) => loadSaved(storage, SESSION_KEY);
export const storeSession = (storage: Pick<Storage, "setItem" | "removeItem"> | undefined, s: Saved | null) =>
  storeSaved(storage, s, SESSION_KEY);

/**
 * Where a page that opens without a password in its address connects to:
 * the tab's own details first (a reload), then what this device remembers
 * for that host.
 */
export function startupTarget(
  launch: LaunchParams,
  fallbackHost: string,
  session: Saved | null,
  saved: Saved | null,
): Saved | null {
  if (launch.token) return { host: launch.host ?? fallbackHost, password: launch.token };
  if (session && (!launch.host || launch.host === session.host)) return session;
  const host = launch.host ?? fallbackHost;
  const password = savedPasswordFor(saved, host);
  return password ? { host, password } : null;
}

/** Loopback addresses: the page and the service then share one machine. */
export function isLoopbackHost(url: string): boolean {
  let h: string;
  try {
    h = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  h = h.replace(/^\[|\]$/g, "");
  return h === "localhost" || h.endsWith(".localhost") || h === "::1" || /^127\.\d+\.\d+\.\d+$/.test(h);
}
