import { useEffect, useState } from "preact/hooks";
import { TunlabService, User_Status } from "./gen/grpc_service_pb";
import { getLang, setLang, t, type Key } from "./i18n";
import {
  controlUrl, defaultHost, loadSaved, loadSession, parseLaunch, savedPasswordFor, scrubbedUrl, startupTarget,
} from "./launch";
import { connect, dismissToast, retryNow, rpc, signOff, useApp, type AppState } from "./store";
import { Confirm, Field, inputValue, useAction, useNow } from "./components/ui";
import { LoginGate } from "./components/login";
import { Overview } from "./pages/overview";
import { Tunnels } from "./pages/tunnels";
import { LogPage } from "./pages/log";
import { Settings } from "./pages/settings";
import { About } from "./pages/about";

const PAGES = ["overview", "tunnels", "log", "settings", "about"] as const;
type Page = (typeof PAGES)[number];

/** The page and, for the tunnels page, the tunnel whose detail is open (#/tunnels/20). */
function routeFromHash(): { page: Page; id: number | null } {
  const [h, arg] = location.hash.replace(/^#\/?/, "").split("/");
  const page = (PAGES as readonly string[]).includes(h) ? (h as Page) : "overview";
  const id = page === "tunnels" && /^\d+$/.test(arg ?? "") ? Number(arg) : null;
  return { page, id };
}

/** Seconds left until a due time, counted down live. */
function Countdown(props: { at: number }) {
  const now = useNow(1000);
  return <>{t("reconnectingIn", { s: Math.max(0, Math.ceil((props.at - now) / 1000)) })}</>;
}

function problemText(p: AppState["conn"]["problem"]): string {
  switch (p) {
    case "wrong-password": return t("wrongPassword");
    case "unreachable": return t("unreachable");
    case "dropped": return t("dropped");
    case "protocol": return t("protocolError");
    default: return "";
  }
}

function ConnectScreen(props: { app: AppState; initialHost: string }) {
  const saved = loadSaved(globalThis.localStorage);
  const [host, setHost] = useState(props.initialHost);
  const [hostError, setHostError] = useState("");
  const [password, setPassword] = useState(savedPasswordFor(saved, props.initialHost) ?? "");
  const [remember, setRemember] = useState(saved !== null);
  const { conn } = props.app;
  const trying = conn.status === "connecting" || conn.status === "authenticating";
  const submit = (e: Event) => {
    e.preventDefault();
    if (!password) return;
    let url: string;
    try {
      url = controlUrl(host);
    } catch {
      setHostError(t("errAddress"));
      return;
    }
    setHostError("");
    connect(url, password, { session: { host, password }, remember });
  };
  const problem = problemText(conn.problem);
  return (
    <main class="connect">
      <form class="card" onSubmit={submit} aria-labelledby="connect-title">
        <img src="./icon.svg" alt="" width={48} height={48} />
        <h1 id="connect-title">{t("connectTitle")}</h1>
        <Field id="host" label={t("daemonAddress")} error={hostError}>
          <input id="host" value={host} onInput={(e) => setHost(inputValue(e))} autoComplete="url"
            spellcheck={false} data-testid="host-input" required aria-invalid={!!hostError} />
        </Field>
        <Field id="password" label={t("password")}>
          <input id="password" type="password" value={password} onInput={(e) => setPassword(inputValue(e))}
            autoComplete="current-password" data-testid="password-input" required autoFocus />
        </Field>
        <div class="check">
          <input id="remember" type="checkbox" checked={remember}
            onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)} />
          <label for="remember">{t("remember")}</label>
        </div>
        {problem && (
          <p class="err" role="alert" data-testid={conn.problem === "wrong-password" ? "wrong-password" : "connect-error"}>
            {problem}
            {conn.status === "waiting" && <> <Countdown at={conn.retryAt} /></>}
          </p>
        )}
        <button type="submit" class="primary" disabled={trying} data-testid="connect-button">
          {trying ? t("connecting") : t("connect")}
        </button>
        <LangButton />
      </form>
    </main>
  );
}

function LangButton() {
  const [, force] = useState(0);
  return (
    <button type="button" class="link" lang={getLang() === "zh" ? "en" : "zh"} data-testid="lang-switch"
      onClick={() => {
        setLang(getLang() === "zh" ? "en" : "zh");
        force((n) => n + 1);
        // everything reads t() at render time
        dispatchEvent(new Event("langchange"));
      }}>
      {t("language")}
    </button>
  );
}

function ConnBanner(props: { app: AppState }) {
  const { conn } = props.app;
  if (conn.status === "open") return null;
  // A daemon that went away to install an update is expected back.
  const why = props.app.installing ? t("updateInstalling") : problemText(conn.problem);
  return (
    <div class="banner" role="status" data-testid="connection-lost">
      <span>{conn.status === "waiting" ? <>{why} <span data-testid="reconnect-countdown"><Countdown at={conn.retryAt} /></span></> : t("connecting")}</span>
      <span class="muted-on-banner">{t("offlineShown")}</span>
      {conn.status === "waiting" && <button type="button" onClick={retryNow}>{t("reconnectNow")}</button>}
    </div>
  );
}

function UserMenu(props: { app: AppState }) {
  const u = props.app.daemon.user;
  const [busy, run] = useAction();
  const [asking, setAsking] = useState(false);
  if (!u || u.status !== User_Status.LoggedIn) {
    return u?.status === User_Status.Pending ? <span class="muted">{t("loginPending")}</span> : null;
  }
  const running = [...props.app.tunnels.values()].filter((x) => x.enabled).length;
  return (
    <div class="user-menu">
      <span class="user-name" data-testid="user-name">{u.name}</span>
      <button type="button" disabled={busy || props.app.conn.status !== "open"} data-testid="logout-button"
        onClick={() => setAsking(true)}>{t("logout")}</button>
      {asking && (
        <Confirm title={t("logout")} action={t("logout")} testId="confirm-logout" onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void run(() => rpc().call(TunlabService.method.logout, {}));
          }}>
          {t("confirmLogout", { n: running })}
        </Confirm>
      )}
    </div>
  );
}

function Toasts(props: { app: AppState }) {
  return (
    <div class="toasts" aria-live="polite">
      {props.app.toasts.map((x) => (
        <div key={x.id} class={`toast ${x.kind}`} role={x.kind === "info" ? "status" : "alert"} data-testid={`toast-${x.kind}`}>
          <strong>{x.title}</strong>
          {x.text && <span>{x.text}</span>}
          <button type="button" class="icon" aria-label={t("close")} onClick={() => dismissToast(x.id)}>×</button>
        </div>
      ))}
    </div>
  );
}

export function App() {
  const app = useApp();
  const [route, setRoute] = useState(routeFromHash);
  const { page } = route;
  const [initialHost] = useState(() => parseLaunch(location.search).host ?? loadSession(globalThis.sessionStorage)?.host
    ?? defaultHost(location));
  const [, force] = useState(0);

  useEffect(() => {
    const onHash = () => setRoute(routeFromHash());
    const onLang = () => force((n) => n + 1);
    addEventListener("hashchange", onHash);
    addEventListener("langchange", onLang);
    setLang(getLang(), false);
    const launch = parseLaunch(location.search);
    if (launch.host || launch.token) history.replaceState(null, "", scrubbedUrl(location));
    const target = startupTarget(launch, defaultHost(location), loadSession(globalThis.sessionStorage),
      loadSaved(globalThis.localStorage));
    if (target) {
      try {
        connect(controlUrl(target.host), target.password, { session: target });
      } catch {
        // a malformed host: the form shows it for correction
      }
    }
    return () => {
      removeEventListener("hashchange", onHash);
      removeEventListener("langchange", onLang);
    };
  }, []);

  const connected = app.conn.status !== "idle" && app.conn.status !== "stopped" && app.everOpen;
  useEffect(() => {
    document.title = connected ? `${t(page as Key)} · ${t("appName")}` : `${t("connectTitle")} · ${t("appName")}`;
  });
  if (!connected) {
    return <><ConnectScreen app={app} initialHost={initialHost} /><Toasts app={app} /></>;
  }
  const loggedIn = app.daemon.user?.status === User_Status.LoggedIn;
  const notes = app.daemon.notifications.length;
  const offline = app.conn.status !== "open";
  return (
    <>
      <a class="skip" href="#main" onClick={(e) => { e.preventDefault(); document.getElementById("main")?.focus(); }}>{t("skip")}</a>
      <header class="top">
        <span class="brand"><img src="./icon.svg" alt="" width={24} height={24} />{t("appName")}</span>
        <nav aria-label={t("menu")}>
          {PAGES.map((p) => (
            <a key={p} href={`#/${p}`} aria-current={p === page ? "page" : undefined} data-testid={`nav-${p}`}>
              {t(p)}{p === "overview" && notes > 0 && <span class="badge" aria-label={t("notifications")}>{notes}</span>}
            </a>
          ))}
        </nav>
        <div class="top-right">
          <UserMenu app={app} />
          <LangButton />
          <button type="button" class="link" data-testid="disconnect-button" onClick={() => signOff()}>{t("disconnect")}</button>
        </div>
      </header>
      <ConnBanner app={app} />
      <main id="main" tabIndex={-1} class={offline ? "offline" : undefined} data-offline={offline ? "" : undefined}>
        <h1 class="page-title">{t(page)}</h1>
        {/* While the connection is down nothing here is current, and nothing could be sent. */}
        <fieldset class="plain" disabled={offline}>
          {page === "overview" && <Overview app={app} />}
          {page === "tunnels" && (loggedIn || app.tunnels.size > 0 ? <Tunnels app={app} detail={route.id} /> : <LoginGate app={app} />)}
          {page === "log" && <LogPage app={app} />}
          {page === "settings" && <Settings app={app} />}
          {page === "about" && <About app={app} />}
        </fieldset>
      </main>
      <Toasts app={app} />
    </>
  );
}

