import { useState } from "preact/hooks";
import { TunlabService, type ServiceConfig } from "../gen/grpc_service_pb";
import { t } from "../i18n";
import { DAY, intervalProblem } from "../model";
import { rpc } from "../connection";
import type { AppState } from "../app-state";
import { useAction } from "../components/ui";
import { Check, Field, inputValue } from "../components/form";
import { desktopEnabled, desktopSupported, setDesktopEnabled } from "../desktop-notify";

const LEVELS = ["trace", "debug", "info", "warn", "error"];
const KEY_SET = "SET";

interface Form {
  bypassProxy: boolean;
  updateInterval: number;
  remoteManagement: boolean;
  remoteKey: string;
  frpcForceTls: boolean;
  frpcLogLevel: string;
  frpcTrafficOpt: number;
}

function formOf(c: ServiceConfig): Form {
  return {
    bypassProxy: c.bypassProxy,
    updateInterval: c.updateInterval,
    remoteManagement: c.remoteManagement,
    remoteKey: "",
    frpcForceTls: c.frpcForceTls,
    frpcLogLevel: c.frpcLogLevel,
    frpcTrafficOpt: c.frpcTrafficOpt,
  };
}

const WEEK = 7 * DAY;
type Every = "off" | "daily" | "weekly" | "custom";

function everyOf(seconds: number): Every {
  return seconds <= 0 ? "off" : seconds === DAY ? "daily" : seconds === WEEK ? "weekly" : "custom";
}

function IntervalField(props: {
  seconds: number;
  onChange(seconds: number): void;
  /** The user's choice, while there is one: custom hours may equal a day. */
  every: Every | null;
  setEvery(e: Every): void;
}) {
  const every = props.every ?? everyOf(props.seconds);
  const setEvery = props.setEvery;
  const problem = every === "custom" ? intervalProblem(props.seconds) : "";
  const error = problem ? t(problem) : "";
  const hours = Number.isFinite(props.seconds) ? props.seconds / 3600 : NaN;
  const choose = (e: Every) => {
    setEvery(e);
    if (e !== "custom") props.onChange(e === "off" ? 0 : e === "daily" ? DAY : WEEK);
  };
  return (
    <>
      <Field id="s-every" label={t("updateInterval")}>
        <select
          id="s-every"
          value={every}
          data-testid="setting-update_every"
          onChange={(e) => choose((e.currentTarget as HTMLSelectElement).value as Every)}
        >
          <option value="off">{t("off")}</option>
          <option value="daily">{t("daily")}</option>
          <option value="weekly">{t("weekly")}</option>
          <option value="custom">{t("customHours")}</option>
        </select>
      </Field>
      {every === "custom" && (
        <Field id="s-interval" label={t("intervalHours")} hint={t("updateIntervalHint")} error={error}>
          <input
            id="s-interval"
            type="number"
            step="any"
            min={24}
            value={Number.isNaN(hours) ? "" : String(hours)}
            data-testid="setting-update_interval"
            aria-describedby="s-interval-hint"
            aria-invalid={problem !== ""}
            onInput={(e) => {
              const v = inputValue(e).trim();
              props.onChange(v === "" ? NaN : Math.round(Number(v) * 3600));
            }}
          />
        </Field>
      )}
    </>
  );
}

/** The app's own settings, kept in this browser. */
export function BrowserSettings() {
  const [on, setOn] = useState(desktopEnabled());
  const [denied, setDenied] = useState(false);
  if (!desktopSupported()) return null;
  return (
    <section class="card form settings" aria-labelledby="browser-title">
      <h2 id="browser-title">{t("thisBrowser")}</h2>
      <Check
        id="b-notify"
        label={t("desktopNotify")}
        hint={denied ? t("desktopDenied") : t("desktopNotifyHint")}
        checked={on}
        onChange={(v) =>
          void setDesktopEnabled(v).then((got) => {
            setOn(got);
            setDenied(v && !got);
          })
        }
      />
    </section>
  );
}

export function Settings(props: { app: AppState }) {
  const cfg = props.app.daemon.config;
  // The user's edits, while there are any; otherwise the form follows the daemon's values.
  const [edited, setEdited] = useState<Form | null>(null);
  const [every, setEvery] = useState<Every | null>(null);
  const [busy, run] = useAction();
  if (!cfg) return <p class="muted">{t("loading")}</p>;
  const form = edited ?? formOf(cfg);
  const dirty = edited !== null;
  const upd = (p: Partial<Form>) => setEdited({ ...form, ...p });
  const keySet = cfg.remoteManagementKey === KEY_SET;
  const keyError = form.remoteKey.length > 0 && form.remoteKey.length < 8 ? t("remoteKeyShort") : "";
  // 0 turns checks off; a negative number would too, but reads as a mistake.
  const intervalBad = intervalProblem(form.updateInterval) !== "";
  const save = async (e: Event) => {
    e.preventDefault();
    if (keyError || intervalBad) return;
    const ok = await run(
      () =>
        rpc().call(TunlabService.method.updateConfig, {
          bypassProxy: form.bypassProxy,
          updateInterval: form.updateInterval,
          remoteManagement: form.remoteManagement,
          // "SET" (or nothing) keeps the stored key; only a new password replaces it.
          remoteManagementKey: form.remoteKey || (keySet ? KEY_SET : ""),
          frpcForceTls: form.frpcForceTls,
          frpcLogLevel: form.frpcLogLevel,
          frpcTrafficOpt: form.frpcTrafficOpt,
          remoteMgmtAllowConfig: cfg.remoteMgmtAllowConfig,
          remoteMgmtAllowUpdate: cfg.remoteMgmtAllowUpdate,
        }),
      t("saved"),
    );
    if (ok) {
      setEdited(null);
      setEvery(null);
    }
  };
  return (
    <form class="card form settings" onSubmit={save} aria-labelledby="settings-title">
      <h2 id="settings-title">{t("serviceSettings")}</h2>
      <Check
        id="s-bypass"
        label={t("bypassProxy")}
        checked={form.bypassProxy}
        onChange={(v) => upd({ bypassProxy: v })}
      />
      <IntervalField
        seconds={form.updateInterval}
        onChange={(updateInterval) => upd({ updateInterval })}
        every={every}
        setEvery={setEvery}
      />
      <fieldset>
        <legend>{t("remoteManagement")}</legend>
        <Check
          id="s-remote"
          label={t("remoteManagement")}
          checked={form.remoteManagement}
          onChange={(v) => upd({ remoteManagement: v })}
        />
        <Field
          id="s-key"
          label={t("remoteKey")}
          hint={keySet ? t("remoteKeySet") : t("remoteKeyUnset")}
          error={keyError}
        >
          <input
            id="s-key"
            type="password"
            autoComplete="new-password"
            value={form.remoteKey}
            placeholder={keySet ? "••••••••" : ""}
            data-testid="setting-remote_management_key"
            aria-describedby="s-key-hint"
            aria-invalid={!!keyError}
            onInput={(e) => upd({ remoteKey: inputValue(e) })}
          />
        </Field>
        <Check
          id="s-allow-config"
          label={t("allowConfig")}
          checked={cfg.remoteMgmtAllowConfig}
          disabled
          hint={t("readOnlyWhere")}
          onChange={() => {}}
        />
        <Check
          id="s-allow-update"
          label={t("allowUpdate")}
          checked={cfg.remoteMgmtAllowUpdate}
          disabled
          hint={t("readOnlyWhere")}
          onChange={() => {}}
        />
      </fieldset>
      <fieldset>
        <legend>frpc</legend>
        <Check
          id="s-tls"
          label={t("frpcForceTls")}
          checked={form.frpcForceTls}
          onChange={(v) => upd({ frpcForceTls: v })}
        />
        <Field id="s-level" label={t("frpcLogLevel")}>
          <select
            id="s-level"
            value={form.frpcLogLevel}
            data-testid="setting-frpc_log_level"
            onChange={(e) => upd({ frpcLogLevel: (e.currentTarget as HTMLSelectElement).value })}
          >
            {LEVELS.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
        </Field>
        <Field id="s-traffic" label={t("frpcTrafficOpt")} hint={t("frpcTrafficOptHint")}>
          <input
            id="s-traffic"
            aria-describedby="s-traffic-hint"
            type="number"
            step={1}
            value={String(form.frpcTrafficOpt)}
            onInput={(e) => upd({ frpcTrafficOpt: Math.trunc(Number(inputValue(e))) || 0 })}
          />
        </Field>
      </fieldset>
      <div class="row end">
        <button
          type="button"
          disabled={!dirty && every === null}
          onClick={() => {
            setEdited(null);
            setEvery(null);
          }}
        >
          {t("cancel")}
        </button>
        <button type="submit" class="primary" disabled={busy || !!keyError || intervalBad} data-testid="settings-save">
          {t("save")}
        </button>
      </div>
    </form>
  );
}
