// The dialogs that create, edit, move, admit and delete a tunnel.
import { useState } from "preact/hooks";
import { TunlabService, TunnelUpdate_Action, type Node, type Tunnel } from "../gen/grpc_service_pb";
import { t } from "../i18n";
import { checkTunnel, isIP, nodeUsable, TUNNEL_TYPES, WEB_TYPES, type FieldErrors, type TunnelFields } from "../tunnel";
import { rpc } from "../connection";
import type { AppState } from "../app-state";
import { useAction } from "../components/ui";
import { Field, inputValue } from "../components/form";

export function userLevel(app: AppState): number {
  return app.daemon.user?.group?.level ?? 0;
}

export function nodeLabel(nodes: Map<number, Node>, id: number): string {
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

export type Dialog =
  | { kind: "create" }
  | { kind: "edit"; tunnel: Tunnel }
  | { kind: "move"; tunnel: Tunnel }
  | { kind: "auth"; tunnel: Tunnel }
  | { kind: "delete"; tunnel: Tunnel };

function errorOf(errors: FieldErrors, k: keyof FieldErrors): string | undefined {
  const e = errors[k];
  return e ? t(e) : undefined;
}

type Fields = TunnelFields & { note: string; extra: string };

/** What only a new tunnel chooses: an existing one keeps its name, type and node (a move changes the node). */
function NewTunnelFields(props: {
  app: AppState;
  f: Fields;
  setF(f: Fields): void;
  err(k: keyof FieldErrors): string | undefined;
}) {
  const { f, setF, err } = props;
  const [reloading, runReload] = useAction();
  const put = (k: "name") => (e: Event) => setF({ ...f, [k]: inputValue(e) });
  return (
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
  );
}

export function TunnelForm(props: { app: AppState; tunnel?: Tunnel; onDone(): void }) {
  const edit = props.tunnel;
  const [f, setF] = useState<Fields>({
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
      {!edit && <NewTunnelFields app={props.app} f={f} setF={setF} err={err} />}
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

export function MoveForm(props: { app: AppState; tunnel: Tunnel; onDone(): void }) {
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

export function AuthForm(props: { tunnel: Tunnel; onDone(): void }) {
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

export function DeleteForm(props: { tunnel: Tunnel; onDone(): void }) {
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
