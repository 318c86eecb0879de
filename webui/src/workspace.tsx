// The app once it is connected: the top bar, the connection banner and the
// pages. Loaded after the password screen is shown.
import { useEffect, useState } from "preact/hooks";
import { TunlabService, User_Status } from "./gen/grpc_service_pb";
import { t, type Key } from "./i18n";
import { retryNow, rpc, signOff } from "./connection";
import type { AppState } from "./app-state";
import { Confirm, useAction } from "./components/ui";
import { LoginGate } from "./components/login";
import { Overview } from "./pages/overview";
import { Tunnels } from "./pages/tunnels";
import { LogPage } from "./pages/log";
import { BrowserSettings, Settings } from "./pages/settings";
import { About } from "./pages/about";
import { Countdown, LangButton, problemText, Toasts } from "./connect";
import { unreadCount } from "./notices-seen";

const PAGES = ["overview", "tunnels", "log", "settings", "about"] as const;
type Page = (typeof PAGES)[number];

/** The page and, for the tunnels page, the tunnel whose detail is open (#/tunnels/20). */
function routeFromHash(): { page: Page; id: number | null } {
  const [h, arg] = location.hash.replace(/^#\/?/, "").split("/");
  const page = (PAGES as readonly string[]).includes(h) ? (h as Page) : "overview";
  const id = page === "tunnels" && /^\d+$/.test(arg ?? "") ? Number(arg) : null;
  return { page, id };
}

function ConnBanner(props: { app: AppState }) {
  const { conn } = props.app;
  if (conn.status === "open") return null;
  // A daemon that went away to install an update is expected back.
  const why = props.app.installing ? t("updateInstalling") : problemText(conn.problem);
  return (
    <div class="banner" role="status" data-testid="connection-lost">
      <span>
        {conn.status === "waiting" ? (
          <>
            {why}{" "}
            <span data-testid="reconnect-countdown">
              <Countdown at={conn.retryAt} />
            </span>
          </>
        ) : (
          t("connecting")
        )}
      </span>
      <span class="muted-on-banner">{t("offlineShown")}</span>
      {conn.status === "waiting" && (
        <button type="button" onClick={retryNow}>
          {t("reconnectNow")}
        </button>
      )}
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
      <span class="user-name" data-testid="user-name">
        {u.name}
      </span>
      <button
        type="button"
        disabled={busy || props.app.conn.status !== "open"}
        data-testid="logout-button"
        onClick={() => setAsking(true)}
      >
        {t("logout")}
      </button>
      {asking && (
        <Confirm
          title={t("logout")}
          action={t("logout")}
          testId="confirm-logout"
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            void run(() => rpc().call(TunlabService.method.logout, {}));
          }}
        >
          {t("confirmLogout", { n: running })}
        </Confirm>
      )}
    </div>
  );
}

/** The connected app; the root (app.tsx) shows it once the daemon has answered. */
export function Workspace(props: { app: AppState }) {
  const { app } = props;
  const [route, setRoute] = useState(routeFromHash);
  const { page } = route;
  useEffect(() => {
    const onHash = () => setRoute(routeFromHash());
    addEventListener("hashchange", onHash);
    return () => removeEventListener("hashchange", onHash);
  }, []);
  useEffect(() => {
    document.title = `${t(page as Key)} · ${t("appName")}`;
  });
  const loggedIn = app.daemon.user?.status === User_Status.LoggedIn;
  const notes = unreadCount(app.daemon.notifications);
  const offline = app.conn.status !== "open";
  return (
    <>
      <a
        class="skip"
        href="#main"
        onClick={(e) => {
          e.preventDefault();
          document.getElementById("main")?.focus();
        }}
      >
        {t("skip")}
      </a>
      <header class="top">
        <span class="brand">
          <img src="./icon.svg" alt="" width={24} height={24} />
          {t("appName")}
        </span>
        <nav aria-label={t("menu")}>
          {PAGES.map((p) => (
            <a key={p} href={`#/${p}`} aria-current={p === page ? "page" : undefined} data-testid={`nav-${p}`}>
              {t(p)}
              {p === "overview" && notes > 0 && (
                <span class="badge" aria-label={t("unreadNotices", { n: notes })} data-testid="notice-badge">
                  {notes}
                </span>
              )}
            </a>
          ))}
        </nav>
        <div class="top-right">
          <UserMenu app={app} />
          <LangButton />
          <button type="button" class="link" data-testid="disconnect-button" onClick={() => signOff()}>
            {t("disconnect")}
          </button>
        </div>
      </header>
      <ConnBanner app={app} />
      <main id="main" tabIndex={-1} class={offline ? "offline" : undefined} data-offline={offline ? "" : undefined}>
        <h1 class="page-title">{t(page)}</h1>
        {/* While the connection is down nothing here is current, and nothing could be sent. */}
        <fieldset class="plain" disabled={offline}>
          {page === "overview" && <Overview app={app} />}
          {page === "tunnels" &&
            (loggedIn || app.tunnels.size > 0 ? <Tunnels app={app} detail={route.id} /> : <LoginGate app={app} />)}
          {page === "log" && <LogPage app={app} />}
          {page === "settings" && (
            <div class="stack">
              <Settings app={app} />
              <BrowserSettings />
            </div>
          )}
          {page === "about" && <About app={app} />}
        </fieldset>
      </main>
      <Toasts app={app} />
    </>
  );
}
