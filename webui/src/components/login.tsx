import { useState } from "preact/hooks";
import { TunlabService, User_Status } from "../gen/grpc_service_pb";
import { t } from "../i18n";
import { rpc } from "../connection";
import { LOGIN_ACTION, type AppState } from "../app-state";
import { Field, inputValue } from "./form";
import { useAction } from "./ui";

export function LoginForm() {
  const [key, setKey] = useState("");
  const [busy, run] = useAction(LOGIN_ACTION);
  const submit = (e: Event) => {
    e.preventDefault();
    if (!key.trim()) return;
    void run(() => rpc().call(TunlabService.method.login, { token: key })).then((ok) => ok && setKey(""));
  };
  return (
    <form class="card login" onSubmit={submit} aria-labelledby="login-title">
      <h2 id="login-title">{t("loginTitle")}</h2>
      <Field id="access-key" label={t("accessKey")}>
        <input
          id="access-key"
          type="password"
          value={key}
          onInput={(e) => setKey(inputValue(e))}
          autoComplete="off"
          data-testid="access-key-input"
          required
        />
      </Field>
      <button type="submit" class="primary" disabled={busy} data-testid="login-button">
        {t("login")}
      </button>
    </form>
  );
}

export function LoginGate(props: { app: AppState }) {
  const st = props.app.daemon.user?.status;
  if (st === User_Status.Pending)
    return (
      <p class="muted" role="status">
        {t("loginPending")}
      </p>
    );
  if (st === User_Status.LoggedIn) return null;
  return <LoginForm />;
}
