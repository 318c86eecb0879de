import { useEffect, useState } from "preact/hooks";
import { User_Status } from "./gen/grpc_service_pb";
import { getLang, setLang, t } from "./i18n";
import { controlUrl, defaultHost, loadSaved, parseLaunch, savedPasswordFor, scrubbedUrl, storeSaved } from "./launch";
import { connect, disconnect, dismissToast, retryNow, rpc, useApp, type AppState } from "./store";
import { TunlabService } from "./gen/grpc_service_pb";
import { Field, inputValue, useAction } from "./components/ui";
import { LoginGate } from "./components/login";
import { Overview } from "./pages/overview";
import { Tunnels } from "./pages/tunnels";
import { LogPage } from "./pages/log";
import { Settings } from "./pages/settings";
import { About } from "./pages/about";

const PAGES = ["overview", "tunnels", "log", "settings", "about"] as const;
type Page = (typeof PAGES)[number];

function pageFromHash(): Page {
  const h = location.hash.replace(/^#\/?/, "");
  return (PAGES as readonly string[]).includes(h) ? (h as Page) : "overview";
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
      return;
    }
    storeSaved(globalThis.localStorage, remember ? { host, password } : null);
    connect(url, password);
  };
  const problem = problemText(conn.problem);
  return (
    <main class="connect">
      <form class="card" onSubmit={submit} aria-labelledby="connect-title">
        <img src="./icon.svg" alt="" width={48} height={48} />
        <h1 id="connect-title">{t("connectTitle")}</h1>
        <Field id="host" label={t("daemonAddress")}>
          <input id="host" value={host} onInput={(e) => setHost(inputValue(e))} autoComplete="url"
            spellcheck={false} data-testid="host-input" required />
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
            {conn.status === "waiting" && <> {t("reconnectingIn", { s: Math.round(conn.retryMs / 1000) })}</>}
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
  const text = conn.status === "waiting"
    ? `${why} ${t("reconnectingIn", { s: Math.round(conn.retryMs / 1000) })}`
    : t("connecting");
  return (
    <div class="banner" role="status" data-testid="connection-lost">
      {text}
      {conn.status === "waiting" && <button type="button" onClick={retryNow}>{t("reconnectNow")}</button>}
    </div>
  );
}

function UserMenu(props: { app: AppState }) {
  const u = props.app.daemon.user;
  const [busy, run] = useAction();
  if (!u || u.status !== User_Status.LoggedIn) {
    return u?.status === User_Status.Pending ? <span class="muted">{t("loginPending")}</span> : null;
  }
  return (
    <div class="user-menu">
      <span class="user-name" data-testid="user-name">{u.name}</span>
      <button type="button" disabled={busy} data-testid="logout-button"
        onClick={() => void run(() => rpc().call(TunlabService.method.logout, {}))}>{t("logout")}</button>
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
  const [page, setPage] = useState<Page>(pageFromHash());
  const [initialHost] = useState(() => parseLaunch(location.search).host ?? defaultHost(location));
  const [, force] = useState(0);

  useEffect(() => {
    const onHash = () => setPage(pageFromHash());
    const onLang = () => force((n) => n + 1);
    addEventListener("hashchange", onHash);
    addEventListener("langchange", onLang);
    setLang(getLang());
    const launch = parseLaunch(location.search);
    if (launch.host || launch.token) history.replaceState(null, "", scrubbedUrl(location));
    const host = launch.host ?? defaultHost(location);
    const password = launch.token ?? savedPasswordFor(loadSaved(globalThis.localStorage), host);
    if (password) {
      try {
        connect(controlUrl(host), password);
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
  if (!connected) {
    return <><ConnectScreen app={app} initialHost={initialHost} /><Toasts app={app} /></>;
  }
  const loggedIn = app.daemon.user?.status === User_Status.LoggedIn;
  const notes = app.daemon.notifications.length;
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
          <button type="button" class="link" data-testid="disconnect-button" onClick={() => disconnect()}>{t("disconnect")}</button>
        </div>
      </header>
      <ConnBanner app={app} />
      <main id="main" tabIndex={-1}>
        {page === "overview" && <Overview app={app} />}
        {page === "tunnels" && (loggedIn || app.tunnels.size > 0 ? <Tunnels app={app} /> : <LoginGate app={app} />)}
        {page === "log" && <LogPage app={app} />}
        {page === "settings" && <Settings app={app} />}
        {page === "about" && <About app={app} />}
      </main>
      <Toasts app={app} />
    </>
  );
}

