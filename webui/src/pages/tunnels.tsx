import { useState } from "preact/hooks";
import {
  Tunnel_State, TunlabService, TunnelUpdate_Action, type Node, type Tunnel,
} from "../gen/grpc_service_pb";
import { t } from "../i18n";
import { humanSize } from "../model";
import { rpc, type AppState } from "../store";
import { Field, inputValue, Modal, Switch, useAction } from "../components/ui";

const TYPES = ["tcp", "udp", "http", "https", "stcp", "xtcp"];

function stateName(s: Tunnel_State): string {
  return Tunnel_State[s] ?? String(s);
}

function nodeLabel(nodes: Map<number, Node>, id: number): string {
  const n = nodes.get(id);
  return n ? `${n.name} (#${id})` : `#${id}`;
}

function NodeSelect(props: { nodes: Map<number, Node>; value: number; onChange(id: number): void; id: string }) {
  const list = [...props.nodes.values()].sort((a, b) => a.id - b.id);
  return (
    <select id={props.id} value={String(props.value)} required data-testid={props.id}
      onChange={(e) => props.onChange(Number((e.currentTarget as HTMLSelectElement).value))}>
      <option value="0" disabled>{t("selectNode")}</option>
      {list.map((n) => (
        <option key={n.id} value={String(n.id)}>{n.name} (#{n.id}){n.description ? ` – ${n.description}` : ""}</option>
      ))}
    </select>
  );
}

type Dialog =
  | { kind: "create" }
  | { kind: "edit"; tunnel: Tunnel }
  | { kind: "move"; tunnel: Tunnel }
  | { kind: "auth"; tunnel: Tunnel }
  | { kind: "delete"; tunnel: Tunnel };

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
  const [busy, run] = useAction();
  const [reloading, runReload] = useAction();
  const put = (k: keyof typeof f) => (e: Event) =>
    setF({ ...f, [k]: k === "localPort" ? Number(inputValue(e)) : inputValue(e) });
  const submit = async (e: Event) => {
    e.preventDefault();
    const ok = await run(() => rpc().call(TunlabService.method.updateTunnel, edit
      // An edit sends node 0: a node here would make it a move.
      ? { action: TunnelUpdate_Action.Edit, tunnel: { id: edit.id, note: f.note, localIp: f.localIp, localPort: f.localPort, extra: f.extra } }
      : { action: TunnelUpdate_Action.Add, tunnel: { ...f } }), t("done"));
    if (ok) props.onDone();
  };
  return (
    <form onSubmit={submit} class="form" data-testid="tunnel-form">
      {!edit && (
        <>
          <Field id="tf-name" label={t("name")}>
            <input id="tf-name" value={f.name} onInput={put("name")} required data-testid="tf-name" />
          </Field>
          <Field id="tf-type" label={t("type")}>
            <input id="tf-type" value={f.type} onInput={put("type")} list="tf-types" required />
            <datalist id="tf-types">{TYPES.map((x) => <option key={x} value={x} />)}</datalist>
          </Field>
          <Field id="tf-node" label={t("node")}>
            <div class="row">
              <NodeSelect id="tf-node" nodes={props.app.daemon.nodes} value={f.node} onChange={(node) => setF({ ...f, node })} />
              <button type="button" disabled={reloading}
                onClick={() => void runReload(() => rpc().call(TunlabService.method.reloadNodes, { force: true }))}>
                {t("reloadNodes")}
              </button>
            </div>
          </Field>
        </>
      )}
      <div class="row">
        <Field id="tf-ip" label={t("localIp")}>
          <input id="tf-ip" value={f.localIp} onInput={put("localIp")} required data-testid="tf-ip" />
        </Field>
        <Field id="tf-port" label={t("localPort")}>
          <input id="tf-port" type="number" min={1} max={65535} value={f.localPort || ""} onInput={put("localPort")} required data-testid="tf-port" />
        </Field>
      </div>
      {!edit && (
        <Field id="tf-remote" label={t("remote")}>
          <input id="tf-remote" value={f.remote} onInput={put("remote")} />
        </Field>
      )}
      <Field id="tf-note" label={t("note")}>
        <input id="tf-note" value={f.note} onInput={put("note")} data-testid="tf-note" />
      </Field>
      <Field id="tf-extra" label={t("extra")}>
        <textarea id="tf-extra" rows={3} value={f.extra} onInput={put("extra")} spellcheck={false} />
      </Field>
      <div class="row end">
        <button type="button" onClick={props.onDone}>{t("cancel")}</button>
        <button type="submit" class="primary" disabled={busy || (!edit && f.node === 0)} data-testid="tf-save">{t("save")}</button>
      </div>
    </form>
  );
}

function MoveForm(props: { app: AppState; tunnel: Tunnel; onDone(): void }) {
  const [node, setNode] = useState(props.tunnel.node);
  const [busy, run] = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const ok = await run(() => rpc().call(TunlabService.method.updateTunnel, {
      action: TunnelUpdate_Action.Edit, tunnel: { id: props.tunnel.id, node },
    }), t("done"));
    if (ok) props.onDone();
  };
  return (
    <form onSubmit={submit} class="form">
      <Field id="mv-node" label={t("moveTo")}>
        <NodeSelect id="mv-node" nodes={props.app.daemon.nodes} value={node} onChange={setNode} />
      </Field>
      <div class="row end">
        <button type="button" onClick={props.onDone}>{t("cancel")}</button>
        <button type="submit" class="primary" disabled={busy || node === 0 || node === props.tunnel.node}>{t("move")}</button>
      </div>
    </form>
  );
}

function AuthForm(props: { tunnel: Tunnel; onDone(): void }) {
  const [ip, setIp] = useState("");
  const [busy, run] = useAction();
  const submit = async (e: Event) => {
    e.preventDefault();
    const ok = await run(() => rpc().call(TunlabService.method.authTunnel, { id: props.tunnel.id, ip: ip.trim() }), t("done"));
    if (ok) props.onDone();
  };
  return (
    <form onSubmit={submit} class="form">
      <Field id="auth-ip" label="IP" hint={t("admitIpHint")}>
        <input id="auth-ip" value={ip} onInput={(e) => setIp(inputValue(e))} required inputMode="decimal" data-testid="auth-ip" />
      </Field>
      <div class="row end">
        <button type="button" onClick={props.onDone}>{t("cancel")}</button>
        <button type="submit" class="primary" disabled={busy}>{t("admitIp")}</button>
      </div>
    </form>
  );
}

function DeleteForm(props: { tunnel: Tunnel; onDone(): void }) {
  const [busy, run] = useAction();
  const go = async () => {
    const ok = await run(() => rpc().call(TunlabService.method.updateTunnel, {
      action: TunnelUpdate_Action.Delete, tunnel: { id: props.tunnel.id },
    }), t("done"));
    if (ok) props.onDone();
  };
  return (
    <div class="form">
      <p>{t("confirmDelete", { name: props.tunnel.name })}</p>
      <div class="row end">
        <button type="button" onClick={props.onDone} autoFocus>{t("cancel")}</button>
        <button type="button" class="danger" disabled={busy} onClick={() => void go()} data-testid="confirm-delete">{t("delete")}</button>
      </div>
    </div>
  );
}

function traffic(app: AppState, id: number): string {
  const e = app.stats.samples[app.stats.samples.length - 1]?.tunnels[id];
  return e ? `↑ ${humanSize(Number(e.totalUl))} ↓ ${humanSize(Number(e.totalDl))} · ${e.connections}` : "-";
}

function TunnelRow(props: { app: AppState; tunnel: Tunnel; open(d: Dialog): void }) {
  const tn = props.tunnel;
  const [busy, run] = useAction();
  const toggle = (enabled: boolean) =>
    void run(() => rpc().call(TunlabService.method.updateTunnel, {
      action: TunnelUpdate_Action.Update, tunnel: { id: tn.id, enabled },
    }));
  const st = stateName(tn.state);
  return (
    <tr data-testid="tunnel-row" data-tunnel-id={tn.id} data-state={st}>
      <td>
        <Switch checked={tn.enabled} disabled={busy} label={`${t("enabled")}: ${tn.name}`}
          testId="tunnel-switch" onChange={toggle} />
      </td>
      <th scope="row">
        <span data-testid="tunnel-name">{tn.name}</span> <small class="muted">#{tn.id}</small>
        {tn.note && <div class="muted small">{tn.note}</div>}
      </th>
      <td><span class={`state s-${st.toLowerCase()}`} data-testid="tunnel-state">{st}</span>
        <small class="muted" title={t("frpcState")} data-testid="tunnel-frpc-state"> {tn.frpcState}</small></td>
      <td>{tn.type}</td>
      <td>{nodeLabel(props.app.daemon.nodes, tn.node)}</td>
      <td class="mono">{tn.localIp}:{tn.localPort}{tn.remote && <> → {tn.remote}</>}</td>
      <td data-testid="tunnel-traffic">{traffic(props.app, tn.id)}</td>
      <td class="actions"><div>
        <button type="button" onClick={() => props.open({ kind: "edit", tunnel: tn })}>{t("edit")}</button>
        <button type="button" onClick={() => props.open({ kind: "move", tunnel: tn })}>{t("move")}</button>
        <button type="button" onClick={() => props.open({ kind: "auth", tunnel: tn })}>{t("admitIp")}</button>
        <button type="button" class="danger" onClick={() => props.open({ kind: "delete", tunnel: tn })}>{t("delete")}</button>
      </div></td>
    </tr>
  );
}

export function Tunnels(props: { app: AppState }) {
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [busy, run] = useAction();
  const list = [...props.app.tunnels.values()].sort((a, b) => a.id - b.id);
  const close = () => setDialog(null);
  return (
    <section class="card" aria-labelledby="tunnels-title">
      <div class="row between">
        <h2 id="tunnels-title">{t("tunnels")}</h2>
        <div class="row">
          <button type="button" disabled={busy} data-testid="reload-tunnels"
            onClick={() => void run(() => rpc().call(TunlabService.method.reloadTunnels, {}), t("done"))}>{t("reload")}</button>
          <button type="button" class="primary" data-testid="create-tunnel" onClick={() => setDialog({ kind: "create" })}>{t("create")}</button>
        </div>
      </div>
      {!props.app.tunnelsLoaded ? <p class="muted">{t("loading")}</p>
        : list.length === 0 ? <p class="muted" data-testid="no-tunnels">{t("noTunnels")}</p>
        : (
          <div class="scroll-x">
            <table class="table tunnels">
              <thead>
                <tr>
                  <th scope="col">{t("enabled")}</th><th scope="col">{t("name")}</th><th scope="col">{t("state")}</th>
                  <th scope="col">{t("type")}</th><th scope="col">{t("node")}</th><th scope="col">{t("local")}</th><th scope="col">{t("traffic")}</th>
                  <th scope="col">{t("actions")}</th>
                </tr>
              </thead>
              <tbody>
                {list.map((tn) => <TunnelRow key={tn.id} app={props.app} tunnel={tn} open={setDialog} />)}
              </tbody>
            </table>
          </div>
        )}
      {dialog?.kind === "create" && <Modal title={t("create")} onClose={close}><TunnelForm app={props.app} onDone={close} /></Modal>}
      {dialog?.kind === "edit" && <Modal title={`${t("edit")}: ${dialog.tunnel.name}`} onClose={close}><TunnelForm app={props.app} tunnel={dialog.tunnel} onDone={close} /></Modal>}
      {dialog?.kind === "move" && <Modal title={`${t("move")}: ${dialog.tunnel.name}`} onClose={close}><MoveForm app={props.app} tunnel={dialog.tunnel} onDone={close} /></Modal>}
      {dialog?.kind === "auth" && <Modal title={`${t("admitIp")}: ${dialog.tunnel.name}`} onClose={close}><AuthForm tunnel={dialog.tunnel} onDone={close} /></Modal>}
      {dialog?.kind === "delete" && <Modal title={t("delete")} onClose={close}><DeleteForm tunnel={dialog.tunnel} onDone={close} /></Modal>}
    </section>
  );
}
