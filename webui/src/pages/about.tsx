import { useState } from "preact/hooks";
import { SoftwareUpdate_Status, TunlabService, type SoftwareUpdate } from "../gen/grpc_service_pb";
import { said } from "../daemon-text";
import { t, type Key } from "../i18n";
import { downloadPercent, humanSize, shownTime } from "../model";
import { confirmUpdate, errorText, rpc } from "../connection";
import { set, type AppState } from "../app-state";
import { Confirm, CopyButton, useAction, useAnswer } from "../components/ui";
import { TunlabStatus } from "../gen/status_pb";
import { isLoopbackHost } from "../launch";

function statusText(s: SoftwareUpdate_Status): string {
  const name = SoftwareUpdate_Status[s];
  return name ? t(`st_${name}` as Key) : String(s);
}

/** What a finished check found, in words; a failure's reason shows on its own. */
function checkAnswer(s: SoftwareUpdate): string {
  switch (s.status) {
    case SoftwareUpdate_Status.NoUpdate:
      return t("noUpdateFound");
    case SoftwareUpdate_Status.Downloading:
      return t("updateFoundDownloading");
    case SoftwareUpdate_Status.Ready:
      return t("updateDownloaded");
    default:
      return "";
  }
}

function UpdateFacts(props: { app: AppState; u: SoftwareUpdate | null }) {
  const { u } = props;
  const cfg = props.app.daemon.config;
  const { updaterProblem, updaterChecked } = props.app;
  return (
    <dl class="kv">
      <dt>{t("serviceVersion")}</dt>
      <dd data-testid="service-version">{u?.serviceVersion || "-"}</dd>
      <dt>{t("frpcVersion")}</dt>
      <dd data-testid="frpc-version">{u?.frpcVersion || "-"}</dd>
      <dt>{t("updateState")}</dt>
      <dd data-testid="update-state" data-status={u ? SoftwareUpdate_Status[u.status] : undefined}>
        {u ? statusText(u.status) : "-"}
        {cfg && cfg.updateInterval <= 0 && (
          <small class="muted">
            {" "}
            ({t("updateInterval")}: {t("off")})
          </small>
        )}
        <br />
        <small class="muted" data-testid="update-checked">
          {updaterChecked === null ? t("notCheckedYet") : t("lastChecked", { time: shownTime(updaterChecked) })}
        </small>
      </dd>
      {u?.status === SoftwareUpdate_Status.Failed && updaterProblem && (
        <>
          <dt>{t("failureReason")}</dt>
          <dd
            class="err"
            data-testid="update-failure"
            title={said(updaterProblem) !== updaterProblem ? updaterProblem : undefined}
          >
            {said(updaterProblem)}
          </dd>
        </>
      )}
      {u && u.status === SoftwareUpdate_Status.Downloading && u.downloadTotal > 0 && (
        <>
          <dt>{t("download")}</dt>
          <dd>
            <progress max={u.downloadTotal} value={u.downloadCompleted} data-testid="update-progress" />{" "}
            <span data-testid="update-percent">{downloadPercent(u.downloadCompleted, u.downloadTotal)}%</span>{" "}
            <small class="muted">
              {humanSize(u.downloadCompleted)} / {humanSize(u.downloadTotal)}
            </small>
          </dd>
        </>
      )}
      {u?.updateUrl && (
        <>
          <dt>{t("updateUrl")}</dt>
          <dd>
            <a href={u.updateUrl} target="_blank" rel="noopener noreferrer">
              {u.updateUrl}
            </a>
          </dd>
        </>
      )}
    </dl>
  );
}

function UpdateCard(props: { app: AppState }) {
  const live = props.app.daemon.update;
  const [checked, setChecked] = useState<SoftwareUpdate | null>(null);
  const [busy, run] = useAction();
  // The daemon's last answer to a check or confirmation, in words; "" for
  // none, where a plain "done" would mislead (nothing may have downloaded).
  // It holds for the state it was given in: a check's "downloading" is stale once the download ends.
  const [answer, setAnswer] = useState<{ text: string; status?: SoftwareUpdate_Status }>({ text: "" });
  const ask = (fn: () => Promise<{ text: string; status?: SoftwareUpdate_Status }>) =>
    void run(async () => {
      setAnswer({ text: "" });
      try {
        setAnswer(await fn());
      } catch (e) {
        setAnswer({ text: errorText(e) });
        throw e;
      }
    });
  const u = live ?? checked;
  const shownAnswer = answer.status === undefined || answer.status === u?.status ? answer.text : "";
  const { installing } = props.app;
  return (
    <section class="card" aria-labelledby="about-title">
      <h2 id="about-title">{t("versions")}</h2>
      <UpdateFacts app={props.app} u={u ?? null} />
      {/* The daemon keeps the last notes after a failure too; they describe
          the update on offer only while it downloads or is ready. */}
      {u?.releaseNote &&
        (u.status === SoftwareUpdate_Status.Downloading || u.status === SoftwareUpdate_Status.Ready) && (
          <>
            <h3>{t("releaseNote")}</h3>
            <pre class="note-text" data-testid="release-note">
              {u.releaseNote}
            </pre>
          </>
        )}
      <div class="row wrap">
        <button
          type="button"
          disabled={busy || installing}
          data-testid="check-update"
          onClick={() =>
            ask(async () => {
              const s = await rpc().call(TunlabService.method.checkUpdate, {});
              setChecked(s);
              set({ updaterChecked: Date.now() });
              return { text: checkAnswer(s), status: s.status };
            })
          }
        >
          {t("checkUpdate")}
        </button>
        <button
          type="button"
          class="primary"
          disabled={busy || installing || u?.status !== SoftwareUpdate_Status.Ready}
          data-testid="confirm-update"
          onClick={() => {
            // One installed in place says so until the daemon is back; a "done" would outlive that.
            const inPlace = !u?.updateUrl;
            ask(async () => {
              await confirmUpdate(inPlace);
              return { text: inPlace ? "" : t("done") };
            });
          }}
        >
          {t("confirmUpdate")}
        </button>
      </div>
      {installing ? (
        <p role="status" data-testid="update-installing">
          {t("updateInstalling")} {t("reconnectsItself")}
        </p>
      ) : (
        shownAnswer && (
          <p class="muted" role="status" data-testid="update-answer">
            {shownAnswer}
          </p>
        )
      )}
    </section>
  );
}

function PathRow(props: { label: string; path: string; testId: string }) {
  return (
    <>
      <dt>{props.label}</dt>
      <dd class="addr">
        <code data-testid={props.testId}>{props.path || "-"}</code>
        {props.path && (
          <CopyButton text={props.path} label={`${t("copy")}: ${props.label}`} testId={`copy-${props.testId}`} />
        )}
      </dd>
    </>
  );
}

function ServiceCard(props: { app: AppState }) {
  const [busy, run] = useAction();
  const [askStop, setAskStop] = useState(false);
  // Where the daemon keeps its files, from its status service.
  const status = useAnswer(props.app.conn.status === "open", () => rpc().call(TunlabStatus.method.getStatus, {}), []);
  return (
    <section class="card" aria-labelledby="service-title">
      <h2 id="service-title">{t("serviceMachine")}</h2>
      {status && (
        <dl class="kv">
          <PathRow label={t("workingDir")} path={status.workingDir} testId="working-dir" />
          <PathRow label={t("logFile")} path={status.logFile} testId="log-file" />
        </dl>
      )}
      <div class="row wrap">
        {/* The folder opens on the service's machine: useful only when that is the one in front of the user. */}
        {isLoopbackHost(props.app.host) && (
          <button
            type="button"
            disabled={busy}
            data-testid="open-cwd"
            onClick={() => void run(() => rpc().call(TunlabService.method.openCWD, {}), undefined, t("errOpenCwd"))}
          >
            {t("openCwd")}
          </button>
        )}
        <button type="button" class="danger" onClick={() => setAskStop(true)} data-testid="shutdown">
          {t("shutdown")}
        </button>
      </div>
      {askStop && (
        <Confirm
          title={t("shutdown")}
          action={t("shutdown")}
          onCancel={() => setAskStop(false)}
          onConfirm={() => {
            setAskStop(false);
            void run(() => rpc().call(TunlabService.method.shutdown, {}));
          }}
        >
          {t("confirmShutdown")}
        </Confirm>
      )}
    </section>
  );
}

export function About(props: { app: AppState }) {
  return (
    <div class="stack">
      <UpdateCard app={props.app} />
      <ServiceCard app={props.app} />
    </div>
  );
}
