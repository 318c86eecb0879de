import { useState } from "preact/hooks";
import {
  Tunnel_State,
  TunlabService,
  TunnelUpdate_Action,
  User_Status,
  type Node,
  type Tunnel,
} from "../gen/grpc_service_pb";
import { t, type Key } from "../i18n";
import { humanSize } from "../model";
import {
  checkTunnel,
  isIP,
  nodeUsable,
  publicAddress,
  tunnelHealth,
  TUNNEL_TYPES,
  WEB_TYPES,
  type FieldErrors,
  type Health,
} from "../tunnel";
import { rpc } from "../connection";
import type { AppState } from "../app-state";
import { CopyButton, Modal, Switch, useAction } from "../components/ui";
import { Field, inputValue } from "../components/form";
import { TrafficCharts } from "../components/traffic";
import { LogView } from "./log";

export function stateText(s: Tunnel_State): string {
  const name = Tunnel_State[s];
  return name ? t(`ts_${name}` as Key) : String(s);
}

function userLevel(app: AppState): number {
  return app.daemon.user?.group?.level ?? 0;
}

function nodeLabel(nodes: Map<number, Node>, id: number): string {
  const n = nodes.get(id);
  return n ? n.name : `#${id}`;
}

function NodeSelect(props: {
  nodes: Map<number, Node>;
  level: number;
  value: number;
  onChange(id: number): void;
  id: string;
  invalid?: boolean;
}) {
  const list = [...props.nodes.values()].sort((a, b) => a.id - b.id);
  return (
    <select
      id={props.id}
      value={String(props.value)}
      required
      data-testid={props.id}
      aria-invalid={props.invalid}
      aria-describedby={props.invalid ? `${props.id}-err` : undefined}
      onChange={(e) => props.onChange(Number((e.currentTarget as HTMLSelectElement).value))}
    >
      <option value="0" disabled>
        {t("selectNode")}
      </option>
      {list.map((n) => {
        const usable = nodeUsable(n, props.level);
        const facts = [n.band, n.vip > 0 ? t("vipLevel", { n: n.vip }) : "", usable ? "" : t("nodeTooHigh")].filter(
          Boolean,
        );
        return (
          <option key={n.id} value={String(n.id)} disabled={!usable} data-node-id={n.id}>
            {n.name}
            {facts.length ? ` · ${facts.join(" · ")}` : ""}
          </option>
        );
      })}
    </select>
  );
}

type Dialog =
  | { kind: "create" }
  | { kind: "edit"; tunnel: Tunnel }
  | { kind: "move"; tunnel: Tunnel }
  | { kind: "auth"; tunnel: Tunnel }
  | { kind: "delete"; tunnel: Tunnel };

function errorOf(errors: FieldErrors, k: keyof FieldErrors): string | undefined {
  const e = errors[k];
  return e ? t(e) : undefined;
}

function TunnelForm(props: { app: AppState; tunnel?: Tunnel; onDone(): void }) {
  const edit = props.tunnel;
  const [f, setF] = useState({
    name: edit?.name ?? "",
    type: edit?.type ?? "tcp",
    node: edit?.node ?? 0,
    localIp: edit?.localIp ?? "127.0.0.1",
    localPort: edit?.localPort ?? 0,
    remote: edit?.remote ?? "",
    note: edit?.note ?? "",
    extra: edit?.extra ?? "",
  });
  const [shown, setShown] = useState(false);
  const [busy, run] = useAction();
  const [reloading, runReload] = useAction();
  const errors = checkTunnel(f, !edit, props.app.daemon.nodes, userLevel(props.app));
  const err = (k: keyof FieldErrors) => (shown ? errorOf(errors, k) : undefined);
  const put = (k: keyof typeof f) => (e: Event) =>
    setF({ ...f, [k]: k === "localPort" ? Number(inputValue(e)) : inputValue(e) });
  const submit = async (e: Event) => {
    e.preventDefault();
    setShown(true);
    if (Object.keys(errors).length > 0) {
      const first = (e.currentTarget as HTMLFormElement).querySelector<HTMLElement>("[aria-invalid=true]");
      first?.focus();
      return;
    }
    const ok = await run(
      () =>
        rpc().call(
          TunlabService.method.updateTunnel,
          edit
            ? // An edit sends node 0: a node here would make it a move.
              {
                action: TunnelUpdate_Action.Edit,
                tunnel: {
                  id: edit.id,
                  note: f.note,
                  localIp: f.localIp.trim(),
                  localPort: f.localPort,
                  extra: f.extra,
                },
              }
            : {
                action: TunnelUpdate_Action.Add,
                tunnel: { ...f, name: f.name.trim(), localIp: f.localIp.trim(), remote: f.remote.trim() },
              },
        ),
      t("done"),
    );
    if (ok) props.onDone();
  };
  const web = WEB_TYPES.has(f.type);
  return (
    <form onSubmit={submit} class="form" data-testid="tunnel-form" noValidate>
      {!edit && (
        <>
          <Field id="tf-name" label={t("name")} error={err("name")}>
            <input
              id="tf-name"
              value={f.name}
              onInput={put("name")}
              required
              data-testid="tf-name"
              aria-invalid={!!err("name")}
            />
          </Field>
          <Field id="tf-type" label={t("type")} error={err("type")}>
            <select
              id="tf-type"
              value={f.type}
              data-testid="tf-type"
              onChange={(e) => setF({ ...f, type: (e.currentTarget as HTMLSelectElement).value })}
            >
              {TUNNEL_TYPES.map((x) => (
                <option key={x} value={x}>
                  {x.toUpperCase()}
                </option>
              ))}
            </select>
          </Field>
          <Field id="tf-node" label={t("node")} error={err("node")}>
            <div class="row wrap-sm">
              <NodeSelect
                id="tf-node"
                nodes={props.app.daemon.nodes}
                level={userLevel(props.app)}
                value={f.node}
                invalid={!!err("node")}
                onChange={(node) => setF({ ...f, node })}
              />
              <button
                type="button"
                disabled={reloading}
                data-testid="reload-nodes"
                onClick={() => void runReload(() => rpc().call(TunlabService.method.reloadNodes, { force: true }))}
              >
                {t("reloadNodes")}
              </button>
            </div>
          </Field>
        </>
      )}
      <div class="row wrap-sm">
        <Field id="tf-ip" label={t("localIp")} error={err("localIp")}>
          <input
            id="tf-ip"
            value={f.localIp}
            onInput={put("localIp")}
            required
            data-testid="tf-ip"
            aria-invalid={!!err("localIp")}
          />
        </Field>
        <Field id="tf-port" label={t("localPort")} error={err("localPort")}>
          <input
            id="tf-port"
            type="number"
            min={1}
            max={65535}
            value={f.localPort || ""}
            onInput={put("localPort")}
            required
            data-testid="tf-port"
            aria-invalid={!!err("localPort")}
          />
        </Field>
      </div>
      {!edit && (
        <Field
          id="tf-remote"
          label={web ? t("domain") : t("remotePort")}
          hint={web ? t("domainHint") : t("remotePortHint")}
          error={err("remote")}
        >
          <input
            id="tf-remote"
            value={f.remote}
            onInput={put("remote")}
            data-testid="tf-remote"
            aria-invalid={!!err("remote")}
            inputMode={web ? "url" : "numeric"}
            aria-describedby="tf-remote-hint"
          />
        </Field>
      )}
      <Field id="tf-note" label={t("note")}>
        <input id="tf-note" value={f.note} onInput={put("note")} data-testid="tf-note" />
      </Field>
      <Field id="tf-extra" label={t("extra")}>
        <textarea id="tf-extra" rows={3} value={f.extra} onInput={put("extra")} spellcheck={false} />
      </Field>
      <div class="row end">
        <button type="button" onClick={props.onDone}>
          {t("cancel")}
        </button>
        <button type="submit" class="primary" disabled={busy} data-testid="tf-save">
          {t("save")}
        </button>
      </div>
    </form>
  );
}

function MoveForm(props: { app: AppState; tunnel: Tunnel; onDone(): void }) {
  const [node, setNode] = useState(props.tunnel.node);
  const [busy, run] = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const ok = await run(
      () =>
        rpc().call(TunlabService.method.updateTunnel, {
          action: TunnelUpdate_Action.Edit,
          tunnel: { id: props.tunnel.id, node },
        }),
      t("done"),
    );
    if (ok) props.onDone();
  };
  return (
    <form onSubmit={submit} class="form">
      <Field id="mv-node" label={t("moveTo")}>
        <NodeSelect
          id="mv-node"
          nodes={props.app.daemon.nodes}
          level={userLevel(props.app)}
          value={node}
          onChange={setNode}
        />
      </Field>
      <div class="row end">
        <button type="button" onClick={props.onDone}>
          {t("cancel")}
        </button>
        <button type="submit" class="primary" disabled={busy || node === 0 || node === props.tunnel.node}>
          {t("move")}
        </button>
      </div>
    </form>
  );
}

function AuthForm(props: { tunnel: Tunnel; onDone(): void }) {
  const [ip, setIp] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, run] = useAction();
  const bad = !isIP(ip.trim());
  const submit = async (e: Event) => {
    e.preventDefault();
    setShown(true);
    if (bad) return;
    const ok = await run(
      () => rpc().call(TunlabService.method.authTunnel, { id: props.tunnel.id, ip: ip.trim() }),
      t("done"),
    );
    if (ok) props.onDone();
  };
  const error = shown && bad ? t(ip.trim() ? "errIp" : "errRequired") : undefined;
  return (
    <form onSubmit={submit} class="form" noValidate>
      <Field id="auth-ip" label={t("ipAddress")} hint={t("admitIpHint")} error={error}>
        <input
          id="auth-ip"
          value={ip}
          onInput={(e) => setIp(inputValue(e))}
          required
          data-testid="auth-ip"
          aria-invalid={!!error}
          aria-describedby="auth-ip-hint"
          autoComplete="off"
          spellcheck={false}
        />
      </Field>
      <div class="row end">
        <button type="button" onClick={props.onDone}>
          {t("cancel")}
        </button>
        <button type="submit" class="primary" disabled={busy} data-testid="auth-save">
          {t("admitIp")}
        </button>
      </div>
    </form>
  );
}

function DeleteForm(props: { tunnel: Tunnel; onDone(): void }) {
  const [busy, run] = useAction();
  const go = async () => {
    const ok = await run(
      () =>
        rpc().call(TunlabService.method.updateTunnel, {
          action: TunnelUpdate_Action.Delete,
          tunnel: { id: props.tunnel.id },
        }),
      t("done"),
    );
    if (ok) props.onDone();
  };
  return (
    <div class="form">
      <p>{t("confirmDelete", { name: props.tunnel.name })}</p>
      <div class="row end">
        <button type="button" onClick={props.onDone} autoFocus>
          {t("cancel")}
        </button>
        <button type="button" class="danger" disabled={busy} onClick={() => void go()} data-testid="confirm-delete">
          {t("delete")}
        </button>
      </div>
    </div>
  );
}

function traffic(app: AppState, id: number): string {
  const e = app.stats.samples[app.stats.samples.length - 1]?.tunnels[id];
  return e ? `↑ ${humanSize(Number(e.totalUl))} ↓ ${humanSize(Number(e.totalDl))} · ${e.connections}` : "-";
}

/** The state as the user needs it: a tunnel switched on that does not come up is failing, not "started". */
function StateCell(props: { tunnel: Tunnel; health: Health; offline: boolean }) {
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
          {h.problem && <small class="err"> {h.problem}</small>}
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

function Address(props: { app: AppState; tunnel: Tunnel }) {
  const addr = publicAddress(props.tunnel, props.app.daemon.nodes.get(props.tunnel.node));
  if (!addr) return <span class="muted">-</span>;
  return (
    <span class="addr">
      <code data-testid="tunnel-address">{addr}</code>
      <CopyButton text={addr} label={t("copyAddressOf", { name: props.tunnel.name })} testId="copy-address" />
    </span>
  );
}

function TunnelRow(props: {
  app: AppState;
  tunnel: Tunnel;
  open(d: Dialog): void;
  selected: boolean;
  onSelect(v: boolean): void;
}) {
  const tn = props.tunnel;
  const [busy, run] = useAction();
  const offline = props.app.conn.status !== "open";
  const toggle = (enabled: boolean) =>
    void run(() =>
      rpc().call(TunlabService.method.updateTunnel, {
        action: TunnelUpdate_Action.Update,
        tunnel: { id: tn.id, enabled },
      }),
    );
  const h = tunnelHealth(tn, props.app.logs, props.app.runFrom.get(tn.id) ?? 0);
  const act = (kind: Dialog["kind"], label: Key, cls?: string) => (
    <button
      type="button"
      class={cls}
      aria-label={`${t(label)}: ${tn.name}`}
      data-testid={`row-${kind}`}
      onClick={() => props.open({ kind, tunnel: tn } as Dialog)}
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
          onChange={(e) => props.onSelect((e.currentTarget as HTMLInputElement).checked)}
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
      <td data-label={t("node")}>
        <span>{nodeLabel(props.app.daemon.nodes, tn.node)}</span>
      </td>
      <td data-label={t("publicAddress")}>
        <Address app={props.app} tunnel={tn} />
      </td>
      <td data-label={t("local")}>
        <span class="mono">
          {tn.localIp}:{tn.localPort}
        </span>
      </td>
      <td data-label={t("traffic")}>
        <span data-testid="tunnel-traffic">{offline ? "-" : traffic(props.app, tn.id)}</span>
      </td>
      <td class="actions">
        <div>
          {act("edit", "edit")}
          {act("move", "move")}
          {act("auth", "admitIp")}
          {act("delete", "delete", "danger")}
        </div>
      </td>
    </tr>
  );
}

type SortKey = "id" | "name" | "state" | "node";
const STATE_ORDER: Record<Health["kind"], number> = {
  failing: 0,
  "gave-up": 1,
  starting: 2,
  stopping: 3,
  running: 4,
  off: 5,
};

// Kept for the visit, like the log's filters.
const view = { sort: "id" as SortKey, query: "", only: "" as "" | "on" | "off" | "problem" };

function TunnelDetail(props: { app: AppState; tunnel: Tunnel }) {
  const tn = props.tunnel;
  const h = tunnelHealth(tn, props.app.logs, props.app.runFrom.get(tn.id) ?? 0);
  const hist = props.app.history.get(tn.id) ?? [];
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
        <dt>{t("publicAddress")}</dt>
        <dd>
          <Address app={props.app} tunnel={tn} />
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
      {hist.length === 0 ? (
        <p class="muted">-</p>
      ) : (
        <ol class="history" data-testid="state-history" tabIndex={0} aria-label={t("stateHistory")}>
          {hist
            .slice()
            .reverse()
            .map((c, i) => (
              <li key={i}>
                <time>{new Date(c.at).toLocaleTimeString()}</time> {stateText(c.state)}{" "}
                <small class="muted">({c.enabled ? t("switchedOn") : t("switchedOff")})</small>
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

export function Tunnels(props: { app: AppState; detail: number | null }) {
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [busy, run] = useAction();
  const [sort, setSort] = useState<SortKey>(view.sort);
  const [query, setQuery] = useState(view.query);
  const [only, setOnly] = useState(view.only);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  Object.assign(view, { sort, query, only });
  const { app } = props;
  const close = () => setDialog(null);
  const health = (tn: Tunnel) => tunnelHealth(tn, app.logs, app.runFrom.get(tn.id) ?? 0);
  const needle = query.trim().toLowerCase();
  const list = [...app.tunnels.values()]
    .filter(
      (tn) =>
        !needle ||
        [tn.name, tn.note, tn.type, nodeLabel(app.daemon.nodes, tn.node), String(tn.id)].some((x) =>
          x.toLowerCase().includes(needle),
        ),
    )
    .filter(
      (tn) =>
        only === "" ||
        (only === "on" ? tn.enabled : only === "off" ? !tn.enabled : ["failing", "gave-up"].includes(health(tn).kind)),
    )
    .sort((a, b) => {
      switch (sort) {
        case "name":
          return a.name.localeCompare(b.name);
        case "state":
          return STATE_ORDER[health(a).kind] - STATE_ORDER[health(b).kind] || a.id - b.id;
        case "node":
          return nodeLabel(app.daemon.nodes, a.node).localeCompare(nodeLabel(app.daemon.nodes, b.node)) || a.id - b.id;
        default:
          return a.id - b.id;
      }
    });
  const chosen = list.filter((tn) => selected.has(tn.id));
  const switchAll = (enabled: boolean) =>
    void run(async () => {
      for (const tn of chosen) {
        if (tn.enabled !== enabled) {
          await rpc().call(TunlabService.method.updateTunnel, {
            action: TunnelUpdate_Action.Update,
            tunnel: { id: tn.id, enabled },
          });
        }
      }
      setSelected(new Set());
    }, t("done"));
  const select = (id: number, v: boolean) => {
    const next = new Set(selected);
    if (v) next.add(id);
    else next.delete(id);
    setSelected(next);
  };
  const detail = props.detail !== null ? app.tunnels.get(props.detail) : undefined;
  const dialogs = (
    <>
      {dialog?.kind === "create" && (
        <Modal title={t("create")} onClose={close} testId="create-dialog">
          <TunnelForm app={app} onDone={close} />
        </Modal>
      )}
      {dialog?.kind === "edit" && (
        <Modal title={`${t("edit")}: ${dialog.tunnel.name}`} onClose={close}>
          <TunnelForm app={app} tunnel={dialog.tunnel} onDone={close} />
        </Modal>
      )}
      {dialog?.kind === "move" && (
        <Modal title={`${t("move")}: ${dialog.tunnel.name}`} onClose={close}>
          <MoveForm app={app} tunnel={dialog.tunnel} onDone={close} />
        </Modal>
      )}
      {dialog?.kind === "auth" && (
        <Modal title={`${t("admitIp")}: ${dialog.tunnel.name}`} onClose={close} testId="auth-dialog">
          <AuthForm tunnel={dialog.tunnel} onDone={close} />
        </Modal>
      )}
      {dialog?.kind === "delete" && (
        <Modal title={t("delete")} onClose={close}>
          <DeleteForm tunnel={dialog.tunnel} onDone={close} />
        </Modal>
      )}
    </>
  );
  if (detail)
    return (
      <>
        {<TunnelDetail app={app} tunnel={detail} />}
        {dialogs}
      </>
    );
  const loggedIn = app.daemon.user?.status === User_Status.LoggedIn;
  return (
    <section class="card" aria-labelledby="tunnels-title">
      <div class="row between">
        <h2 id="tunnels-title">
          {t("yourTunnels")} <small class="muted">{app.tunnels.size}</small>
        </h2>
        <div class="row wrap">
          <button
            type="button"
            disabled={busy || !loggedIn}
            data-testid="reload-tunnels"
            onClick={() => void run(() => rpc().call(TunlabService.method.reloadTunnels, {}), t("done"))}
          >
            {t("reload")}
          </button>
          <button
            type="button"
            class="primary"
            data-testid="create-tunnel"
            onClick={() => setDialog({ kind: "create" })}
          >
            {t("create")}
          </button>
        </div>
      </div>
      <div class="row wrap list-tools">
        <label class="inline">
          <span class="sr-only">{t("search")}</span>
          <input
            type="search"
            placeholder={t("searchTunnels")}
            value={query}
            onInput={(e) => setQuery(inputValue(e))}
            data-testid="tunnel-search"
          />
        </label>
        <label class="inline">
          {t("show")}
          <select
            value={only}
            data-testid="tunnel-only"
            onChange={(e) => setOnly((e.currentTarget as HTMLSelectElement).value as typeof only)}
          >
            <option value="">{t("showAll")}</option>
            <option value="on">{t("showOn")}</option>
            <option value="off">{t("showOff")}</option>
            <option value="problem">{t("showProblems")}</option>
          </select>
        </label>
        <label class="inline">
          {t("sortBy")}
          <select
            value={sort}
            data-testid="tunnel-sort"
            onChange={(e) => setSort((e.currentTarget as HTMLSelectElement).value as SortKey)}
          >
            <option value="id">ID</option>
            <option value="name">{t("name")}</option>
            <option value="state">{t("state")}</option>
            <option value="node">{t("node")}</option>
          </select>
        </label>
        {chosen.length > 0 && (
          <span
            class="row bulk"
            role="group"
            aria-label={t("selectedN", { n: chosen.length })}
            data-testid="bulk-actions"
          >
            <span>{t("selectedN", { n: chosen.length })}</span>
            <button type="button" disabled={busy} data-testid="bulk-start" onClick={() => switchAll(true)}>
              {t("startSelected")}
            </button>
            <button type="button" disabled={busy} data-testid="bulk-stop" onClick={() => switchAll(false)}>
              {t("stopSelected")}
            </button>
          </span>
        )}
      </div>
      {!app.tunnelsLoaded ? (
        <p class="muted">{t("loading")}</p>
      ) : app.tunnels.size === 0 ? (
        <p class="muted" data-testid="no-tunnels">
          {t("noTunnels")}
        </p>
      ) : list.length === 0 ? (
        <p class="muted" data-testid="no-tunnel-match">
          {t("noTunnelMatch")}
        </p>
      ) : (
        <div class="scroll-x">
          <table class="table tunnels">
            <thead>
              <tr>
                <th scope="col" class="sel">
                  <input
                    type="checkbox"
                    aria-label={t("selectAll")}
                    data-testid="select-all"
                    checked={chosen.length === list.length}
                    onChange={(e) =>
                      setSelected(
                        (e.currentTarget as HTMLInputElement).checked ? new Set(list.map((x) => x.id)) : new Set(),
                      )
                    }
                  />
                </th>
                <th scope="col">{t("enabled")}</th>
                <th scope="col">{t("name")}</th>
                <th scope="col">{t("state")}</th>
                <th scope="col">{t("type")}</th>
                <th scope="col">{t("node")}</th>
                <th scope="col">{t("publicAddress")}</th>
                <th scope="col">{t("local")}</th>
                <th scope="col">{t("traffic")}</th>
                <th scope="col">{t("actions")}</th>
              </tr>
            </thead>
            <tbody>
              {list.map((tn) => (
                <TunnelRow
                  key={tn.id}
                  app={app}
                  tunnel={tn}
                  open={setDialog}
                  selected={selected.has(tn.id)}
                  onSelect={(v) => select(tn.id, v)}
                />
              ))}
            </tbody>
          </table>
        </div>
      )}
      {dialogs}
    </section>
  );
}
