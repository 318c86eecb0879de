// The root: the password screen until the daemon has answered, then the
// connected app, whose code loads in the background meanwhile.
import { useEffect, useState } from "preact/hooks";
import { getLang, setLang, t } from "./i18n";
import { controlUrl, defaultHost, loadSaved, loadSession, parseLaunch, scrubbedUrl, startupTarget } from "./launch";
import { useApp } from "./app-state";
import { connectLater, ConnectScreen, Toasts } from "./connect";
import { afterFirstPaint } from "./paint";

type WorkspaceView = typeof import("./workspace").Workspace;
let Workspace: WorkspaceView | null = null;

/** Loads the connected app; a failed load (a newer build replaced it, say) is tried again on the next call. */
let loading: Promise<void> | null = null;
function loadWorkspace(): Promise<void> {
  loading ??= import("./workspace").then(
    (m) => {
      Workspace = m.Workspace;
    },
    (e: unknown) => {
      loading = null;
      throw e;
    },
  );
  return loading;
}

export function App() {
  const app = useApp();
  const [initialHost] = useState(
    () => parseLaunch(location.search).host ?? loadSession(globalThis.sessionStorage)?.host ?? defaultHost(location),
  );
  const [, force] = useState(0);
  const [loadFailed, setLoadFailed] = useState(false);

  useEffect(() => {
    const onLang = () => force((n) => n + 1);
    addEventListener("langchange", onLang);
    setLang(getLang(), false);
    afterFirstPaint(
      () =>
        void loadWorkspace().then(
          () => force((n) => n + 1),
          () => setLoadFailed(true),
        ),
    );
    const launch = parseLaunch(location.search);
    if (launch.host || launch.token) history.replaceState(null, "", scrubbedUrl(location));
    const target = startupTarget(
      launch,
      defaultHost(location),
      loadSession(globalThis.sessionStorage),
      loadSaved(globalThis.localStorage),
    );
    if (target) {
      try {
        void connectLater(controlUrl(target.host), target.password, { session: target });
      } catch {
        // a malformed host: the form shows it for correction
      }
    }
    return () => removeEventListener("langchange", onLang);
  }, []);

  const connected = app.conn.status !== "idle" && app.conn.status !== "stopped" && app.everOpen;
  useEffect(() => {
    if (!connected) document.title = `${t("connectTitle")} · ${t("appName")}`;
  });
  if (!connected) {
    return (
      <>
        <ConnectScreen app={app} initialHost={initialHost} />
        <Toasts app={app} />
      </>
    );
  }
  if (!Workspace) {
    return (
      <main class="connect">
        {loadFailed ? (
          <p class="err" role="alert">
            {t("loadFailed")}{" "}
            <button type="button" onClick={() => location.reload()}>
              {t("reload")}
            </button>
          </p>
        ) : (
          <p role="status">{t("loading")}</p>
        )}
      </main>
    );
  }
  return <Workspace app={app} />;
}
