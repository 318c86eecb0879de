// What the app shows before it is connected: the password screen, notices
// and the language switch. This is all the first script holds; the
// connection and the pages load after it, while the user types.
import { useState } from "preact/hooks";
import { getLang, setLang, t } from "./i18n";
import { controlUrl, loadSaved, savedPasswordFor } from "./launch";
import { dismissToast, holdToasts, toast, type AppState } from "./app-state";
import { Field, inputValue, useNow } from "./components/form";
import type { Keep } from "./connection";
import { usePainted } from "./paint";

/** Connects once the connection code has loaded (at once when it already has). */
export async function connectLater(url: string, password: string, keep?: Keep): Promise<void> {
  let connection: typeof import("./connection");
  try {
    connection = await import("./connection");
  } catch {
    toast("error", t("loadFailed"));
    return;
  }
  connection.connect(url, password, keep);
}

/** Seconds left until a due time, counted down live. */
export function Countdown(props: { at: number }) {
  const now = useNow(1000);
  return <>{t("reconnectingIn", { s: Math.max(0, Math.ceil((props.at - now) / 1000)) })}</>;
}

export function problemText(p: AppState["conn"]["problem"]): string {
  switch (p) {
    case "wrong-password":
      return t("wrongPassword");
    case "unreachable":
      return t("unreachable");
    case "dropped":
      return t("dropped");
    case "protocol":
      return t("protocolError");
    default:
      return "";
  }
}

export function ConnectScreen(props: { app: AppState; initialHost: string }) {
  const saved = loadSaved(globalThis.localStorage);
  const [host, setHost] = useState(props.initialHost);
  const [hostError, setHostError] = useState("");
  const [password, setPassword] = useState(savedPasswordFor(saved, props.initialHost) ?? "");
  const [remember, setRemember] = useState(saved !== null);
  const { conn } = props.app;
  const trying = conn.status === "connecting" || conn.status === "authenticating";
  // A "wrong password" is about the one that was sent: editing the field makes it stale.
  const [editedSince, setEditedSince] = useState(false);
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
    setEditedSince(false);
    void connectLater(url, password, { session: { host, password }, remember });
  };
  const problem = conn.problem === "wrong-password" && editedSince ? "" : problemText(conn.problem);
  return (
    <main class="connect">
      <form class="card" onSubmit={submit} aria-labelledby="connect-title">
        <img src="./icon.svg" alt="" width={48} height={48} />
        {/* elementtiming: the browser tests read when the password screen was painted */}
        <h1 id="connect-title" elementtiming="password-screen">
          {t("connectTitle")}
        </h1>
        <Field id="host" label={t("daemonAddress")} error={hostError}>
          <input
            id="host"
            value={host}
            onInput={(e) => setHost(inputValue(e))}
            autoComplete="url"
            spellcheck={false}
            data-testid="host-input"
            required
            aria-invalid={!!hostError}
          />
        </Field>
        <Field id="password" label={t("password")}>
          <input
            id="password"
            type="password"
            value={password}
            onInput={(e) => {
              setPassword(inputValue(e));
              setEditedSince(true);
            }}
            autoComplete="current-password"
            data-testid="password-input"
            required
            autoFocus
          />
        </Field>
        <div class="check">
          <input
            id="remember"
            type="checkbox"
            checked={remember}
            onChange={(e) => setRemember((e.currentTarget as HTMLInputElement).checked)}
          />
          <label for="remember">{t("remember")}</label>
        </div>
        {/* Its place is kept while empty, so that the card does not jump when it appears. */}
        <p class="err problem-slot" role="alert">
          {problem && (
            <span data-testid={conn.problem === "wrong-password" ? "wrong-password" : "connect-error"}>
              {problem}
              {conn.status === "waiting" && (
                <>
                  {" "}
                  <Countdown at={conn.retryAt} />
                </>
              )}
            </span>
          )}
        </p>
        <button type="submit" class="primary" disabled={trying} data-testid="connect-button">
          {trying ? t("connecting") : t("connect")}
        </button>
        <LangButton />
      </form>
    </main>
  );
}

/**
 * Switches to the other language, named in its own script. That name comes
 * after the first paint: in English it needs the Chinese font, whose loading
 * would hold up the password screen. Its place is kept meanwhile.
 */
export function LangButton() {
  const [, force] = useState(0);
  const painted = usePainted();
  return (
    <button
      type="button"
      class="link"
      lang={getLang() === "zh" ? "en" : "zh"}
      data-testid="lang-switch"
      style={painted ? undefined : { visibility: "hidden" }}
      onClick={() => {
        setLang(getLang() === "zh" ? "en" : "zh");
        force((n) => n + 1);
        // everything reads t() at render time
        dispatchEvent(new Event("langchange"));
      }}
    >
      {painted && t("language")}
    </button>
  );
}

export function Toasts(props: { app: AppState }) {
  return (
    <div
      class="toasts"
      aria-live="polite"
      onMouseEnter={() => holdToasts(true)}
      onMouseLeave={() => holdToasts(false)}
      onFocusIn={() => holdToasts(true)}
      onFocusOut={() => holdToasts(false)}
    >
      {props.app.toasts.map((x) => (
        <div
          key={x.id}
          class={`toast ${x.kind}`}
          role={x.kind === "info" || x.kind === "success" ? "status" : "alert"}
          data-testid={`toast-${x.kind}`}
          title={x.original}
        >
          <strong>{x.title}</strong>
          {x.text && <span>{x.text}</span>}
          <button type="button" class="icon" aria-label={t("close")} onClick={() => dismissToast(x.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}
