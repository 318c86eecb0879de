// One tunnel's page: its facts, the states the daemon saw it go through, its traffic and its log.
import type { Tunnel } from "../gen/grpc_service_pb";
import { TunlabStatus, type TunnelStatus } from "../gen/status_pb";
import { said } from "../daemon-text";
import { rpc } from "../connection";
import { useAnswer } from "../components/ui";
import { t } from "../i18n";
import { healthIn } from "../tunnel";
import { shownTime } from "../model";
import type { AppState } from "../app-state";
import { TrafficCharts } from "../components/traffic";
import { LogView } from "./log";
import { Address, StateCell, stateText } from "./tunnel-row";

/**
 * What the daemon keeps of the tunnel (its restarts, its changes of state
 * and their times): asked again whenever the tunnel changes state or the
 * connection comes back. Null until the first answer, or when the daemon
 * has no status service.
 */
function useDaemonView(app: AppState, tn: Tunnel): TunnelStatus | null {
  const list = useAnswer(app.conn.status === "open", () => rpc().call(TunlabStatus.method.listTunnels, {}), [
    tn.id,
    tn.state,
    tn.enabled,
  ]);
  return list?.tunnels.find((x) => x.tunnel?.id === tn.id) ?? null;
}

function DaemonFacts(props: { view: TunnelStatus }) {
  const v = props.view;
  const at = (sec: bigint) => shownTime(Number(sec) * 1000);
  return (
    <>
      {v.runningSince > 0n && (
        <>
          <dt>{t("runningSince")}</dt>
          <dd data-testid="running-since">{at(v.runningSince)}</dd>
        </>
      )}
      <dt>{t("stateSince")}</dt>
      <dd data-testid="state-since">{v.stateSince > 0n ? at(v.stateSince) : "-"}</dd>
      <dt>{t("restarts")}</dt>
      <dd data-testid="restarts">{v.restarts}</dd>
      {v.lastProblem && (
        <>
          <dt>{t("lastProblem")}</dt>
          <dd data-testid="last-problem">
            <time>{at(v.lastProblem.time)}</time>{" "}
            <span title={said(v.lastProblem.text) !== v.lastProblem.text ? v.lastProblem.text : undefined}>
              {said(v.lastProblem.text)}
            </span>
          </dd>
        </>
      )}
    </>
  );
}

export function TunnelDetail(props: { app: AppState; tunnel: Tunnel }) {
  const tn = props.tunnel;
  const h = healthIn(props.app.health, tn);
  const view = useDaemonView(props.app, tn);
  const hist = view?.history ?? [];
  const node = props.app.daemon.nodes.get(tn.node);
  return (
    <section class="card" aria-labelledby="detail-title" data-testid="tunnel-detail">
      <div class="row between">
        <h2 id="detail-title">
          {tn.name} <small class="muted">#{tn.id}</small>
        </h2>
        <a href="#/tunnels" data-testid="back-to-list">
          {t("backToList")}
        </a>
      </div>
      <dl class="kv">
        <dt>{t("state")}</dt>
        <dd>
          <StateCell tunnel={tn} health={h} offline={props.app.conn.status !== "open"} />
        </dd>
        {view && <DaemonFacts view={view} />}
        <dt>{t("publicAddress")}</dt>
        <dd>
          <Address tunnel={tn} node={node} />
        </dd>
        <dt>{t("type")}</dt>
        <dd>{tn.type.toUpperCase()}</dd>
        <dt>{t("node")}</dt>
        <dd>{node ? `${node.name}${node.band ? ` · ${node.band}` : ""}` : `#${tn.node}`}</dd>
        <dt>{t("local")}</dt>
        <dd class="mono">
          {tn.localIp}:{tn.localPort}
        </dd>
        {tn.note && (
          <>
            <dt>{t("note")}</dt>
            <dd>{tn.note}</dd>
          </>
        )}
      </dl>
      <h3>{t("stateHistory")}</h3>
      <p class="muted small">{t("historyByDaemon")}</p>
      {hist.length === 0 ? (
        <p class="muted">-</p>
      ) : (
        <ol class="history" data-testid="state-history" tabIndex={0} aria-label={t("stateHistory")}>
          {hist
            .slice()
            .reverse()
            .map((c, i) => (
              <li key={i}>
                <time>{shownTime(Number(c.time) * 1000)}</time> {stateText(c.state)}
              </li>
            ))}
        </ol>
      )}
      <h3>{t("traffic")}</h3>
      <TrafficCharts app={props.app} id={tn.id} />
      <h3>{t("log")}</h3>
      <LogView app={props.app} tunnel={tn.name} height="20rem" />
    </section>
  );
}
