// A tunnel's row in the list, and the cells the detail page shows too.
import {
  Tunnel_State,
  TunlabService,
  TunnelUpdate_Action,
  type Node,
  type StatsEntry,
  type Tunnel,
} from "../gen/grpc_service_pb";
import { t, type Key } from "../i18n";
import { humanSize } from "../model";
import { said } from "../daemon-text";
import { publicAddress, type Health } from "../tunnel";
import { rpc } from "../connection";
import { CopyButton, pure, Switch, useAction } from "../components/ui";
import type { Dialog } from "./tunnel-forms";

export function stateText(s: Tunnel_State): string {
  const name = Tunnel_State[s];
  return name ? t(`ts_${name}` as Key) : String(s);
}

function traffic(e: StatsEntry | undefined): string {
  return e
    ? `↑ ${humanSize(Number(e.totalUl))} ↓ ${humanSize(Number(e.totalDl))} · ${t("connsN", { n: e.connections })}`
    : "-";
}

/** The state as the user needs it: a tunnel switched on that does not come up is failing, not "started". */
export function StateCell(props: { tunnel: Tunnel; health: Health; offline: boolean }) {
  const { tunnel: tn, health: h } = props;
  if (props.offline) {
    return (
      <div>
        <span class="state s-unknown" data-testid="tunnel-state" data-state="UNKNOWN">
          {t("stateUnknown")}
        </span>
      </div>
    );
  }
  const st = Tunnel_State[tn.state] ?? String(tn.state);
  // Switched on but not yet started (its configuration is being fetched) reads as starting, not idle.
  const label =
    h.kind === "failing"
      ? t("hFailing")
      : h.kind === "gave-up"
        ? t("hGaveUp")
        : h.kind === "starting"
          ? stateText(Tunnel_State.STARTED)
          : stateText(tn.state);
  return (
    <div>
      <span
        class={`state s-${h.kind === "failing" || h.kind === "gave-up" ? h.kind : st.toLowerCase()}`}
        data-testid="tunnel-state"
        data-state={st}
        data-health={h.kind}
      >
        {label}
      </span>
      {(h.kind === "failing" || h.kind === "gave-up") && (
        <div class="problem" data-testid="tunnel-problem">
          <small>{h.kind === "failing" ? t("attemptN", { n: h.attempts }) : t("gaveUpAfter", { n: h.attempts })}</small>
          {h.problem && (
            <small class="err" title={said(h.problem) !== h.problem ? h.problem : undefined}>
              {" "}
              {said(h.problem)}
            </small>
          )}
          {h.frpcSays && (
            <small class="err" data-testid="tunnel-frpc-says">
              frpc: {h.frpcSays}
            </small>
          )}
        </div>
      )}
    </div>
  );
}

export function Address(props: { tunnel: Tunnel; node: Node | undefined }) {
  const addr = publicAddress(props.tunnel, props.node);
  if (!addr) return <span class="muted">-</span>;
  return (
    <span class="addr">
      <code data-testid="tunnel-address">{addr}</code>
      <CopyButton text={addr} label={t("copyAddressOf", { name: props.tunnel.name })} testId="copy-address" />
    </span>
  );
}

export interface RowProps {
  tunnel: Tunnel;
  health: Health;
  node: Node | undefined;
  /** Its entry in the latest statistics sample. */
  stats: StatsEntry | undefined;
  offline: boolean;
  selected: boolean;
  open(d: Dialog): void;
  onSelect(id: number, v: boolean): void;
}

/**
 * Takes only what it shows, so that a new log record, which changes one
 * tunnel's health, renders that tunnel's row and no other.
 */
export const TunnelRow = pure(function TunnelRow(props: RowProps) {
  const { tunnel: tn, health: h } = props;
  const [busy, run] = useAction();
  const { offline } = props;
  const toggle = (enabled: boolean) =>
    void run(() =>
      rpc().call(TunlabService.method.updateTunnel, {
        action: TunnelUpdate_Action.Update,
        tunnel: { id: tn.id, enabled },
      }),
    );
  const act = (kind: Dialog["kind"], label: Key, cls?: string) => (
    <button
      type="button"
      class={cls}
      aria-label={`${t(label)}: ${tn.name}`}
      data-testid={`row-${kind}`}
      onClick={(e) => {
        // A choice from the menu closes it.
        const menu = (e.currentTarget as HTMLElement).closest("details");
        if (menu) menu.open = false;
        props.open({ kind, tunnel: tn } as Dialog);
      }}
    >
      {t(label)}
    </button>
  );
  return (
    <tr
      data-testid="tunnel-row"
      data-tunnel-id={tn.id}
      data-state={Tunnel_State[tn.state]}
      data-health={h.kind}
      class={offline ? "stale" : undefined}
    >
      <td class="sel">
        <input
          type="checkbox"
          checked={props.selected}
          aria-label={t("selectTunnel", { name: tn.name })}
          data-testid="tunnel-select"
          onChange={(e) => props.onSelect(tn.id, (e.currentTarget as HTMLInputElement).checked)}
        />
      </td>
      <td class="sw">
        <Switch
          checked={tn.enabled}
          disabled={busy}
          label={`${t("enabled")}: ${tn.name}`}
          testId="tunnel-switch"
          onChange={toggle}
        />
      </td>
      <th scope="row" class="name">
        <a href={`#/tunnels/${tn.id}`} data-testid="tunnel-name">
          {tn.name}
        </a>{" "}
        <small class="muted">#{tn.id}</small>
        {tn.note && <div class="muted small">{tn.note}</div>}
      </th>
      <td data-label={t("state")} class="st">
        <StateCell tunnel={tn} health={h} offline={offline} />
      </td>
      <td data-label={t("type")}>
        <span>{tn.type.toUpperCase()}</span>
      </td>
      <td data-label={t("node")} class="node">
        <span>{props.node ? props.node.name : `#${tn.node}`}</span>
      </td>
      <td data-label={t("publicAddress")}>
        <Address tunnel={tn} node={props.node} />
      </td>
      <td data-label={t("local")}>
        <span class="mono">
          {tn.localIp}:{tn.localPort}
        </span>
      </td>
      <td data-label={t("traffic")} class="traffic">
        <span data-testid="tunnel-traffic">{offline ? "-" : traffic(props.stats)}</span>
      </td>
      <td class="actions">
        <div>
          {act("edit", "edit")}
          {/* The rest in a menu: the row keeps one line of actions in either language. */}
          <details class="menu" data-testid="row-menu">
            <summary aria-label={`${t("more")}: ${tn.name}`}>{t("more")}</summary>
            <div>
              {act("move", "move")}
              {act("auth", "admitIp")}
              {act("delete", "delete", "danger")}
            </div>
          </details>
        </div>
      </td>
    </tr>
  );
});
