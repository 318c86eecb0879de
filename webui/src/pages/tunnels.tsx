// The tunnel list: its tools (search, filter, sort, bulk switching), the
// table, and the dialogs its rows open.
import { useCallback, useRef, useState } from "preact/hooks";
import { TunlabService, TunnelUpdate_Action, User_Status, type Tunnel } from "../gen/grpc_service_pb";
import { t } from "../i18n";
import { healthIn, type Health } from "../tunnel";
import { rpc } from "../connection";
import type { AppState } from "../app-state";
import { Modal, useAction } from "../components/ui";
import { inputValue } from "../components/form";
import { AuthForm, DeleteForm, MoveForm, nodeLabel, TunnelForm, type Dialog } from "./tunnel-forms";
import { TunnelRow } from "./tunnel-row";
import { TunnelDetail } from "./tunnel-detail";

export { stateText } from "./tunnel-row";

type SortKey = "id" | "name" | "state" | "node";
type Only = "" | "on" | "off" | "problem";
export const STATE_ORDER: Record<Health["kind"], number> = {
  failing: 0,
  "gave-up": 1,
  starting: 2,
  stopping: 3,
  running: 4,
  off: 5,
};

interface ListView {
  sort: SortKey;
  query: string;
  only: Only;
}

// Kept for the visit, like the log's filters; written by the controls' handlers only.
const kept: ListView = { sort: "id", query: "", only: "" };

export interface ListedTunnel {
  tunnel: Tunnel;
  health: Health;
}

/** The tunnels the view shows, in its order, each with its health read once. */
export function listTunnels(app: AppState, v: ListView): ListedTunnel[] {
  const needle = v.query.trim().toLowerCase();
  const node = (tn: Tunnel) => nodeLabel(app.daemon.nodes, tn.node);
  const list: ListedTunnel[] = [];
  for (const tn of app.tunnels.values()) {
    if (needle && ![tn.name, tn.note, tn.type, node(tn), String(tn.id)].some((x) => x.toLowerCase().includes(needle)))
      continue;
    if (v.only === "on" && !tn.enabled) continue;
    if (v.only === "off" && tn.enabled) continue;
    const health = healthIn(app.health, tn);
    if (v.only === "problem" && health.kind !== "failing" && health.kind !== "gave-up") continue;
    list.push({ tunnel: tn, health });
  }
  const byId = (a: ListedTunnel, b: ListedTunnel) => a.tunnel.id - b.tunnel.id;
  switch (v.sort) {
    case "name":
      return list.sort((a, b) => a.tunnel.name.localeCompare(b.tunnel.name));
    case "state":
      return list.sort((a, b) => STATE_ORDER[a.health.kind] - STATE_ORDER[b.health.kind] || byId(a, b));
    case "node":
      return list.sort((a, b) => node(a.tunnel).localeCompare(node(b.tunnel)) || byId(a, b));
    default:
      return list.sort(byId);
  }
}

function Dialogs(props: { app: AppState; dialog: Dialog | null; close(): void }) {
  const { app, dialog, close } = props;
  switch (dialog?.kind) {
    case "create":
      return (
        <Modal title={t("create")} onClose={close} testId="create-dialog">
          <TunnelForm app={app} onDone={close} />
        </Modal>
      );
    case "edit":
      return (
        <Modal title={`${t("edit")}: ${dialog.tunnel.name}`} onClose={close}>
          <TunnelForm app={app} tunnel={dialog.tunnel} onDone={close} />
        </Modal>
      );
    case "move":
      return (
        <Modal title={`${t("move")}: ${dialog.tunnel.name}`} onClose={close}>
          <MoveForm app={app} tunnel={dialog.tunnel} onDone={close} />
        </Modal>
      );
    case "auth":
      return (
        <Modal title={`${t("admitIp")}: ${dialog.tunnel.name}`} onClose={close} testId="auth-dialog">
          <AuthForm tunnel={dialog.tunnel} onDone={close} />
        </Modal>
      );
    case "delete":
      return (
        <Modal title={t("delete")} onClose={close}>
          <DeleteForm tunnel={dialog.tunnel} onDone={close} />
        </Modal>
      );
    default:
      return null;
  }
}

function ListTools(props: {
  view: ListView;
  setView(v: ListView): void;
  chosen: Tunnel[];
  busy: boolean;
  switchAll(enabled: boolean): void;
}) {
  const { view, setView, chosen, busy } = props;
  const n = chosen.length;
  return (
    <div class="row wrap list-tools">
      <label class="inline">
        <span class="sr-only">{t("search")}</span>
        <input
          type="search"
          placeholder={t("searchTunnels")}
          value={view.query}
          onInput={(e) => setView({ ...view, query: inputValue(e) })}
          data-testid="tunnel-search"
        />
      </label>
      <label class="inline">
        {t("show")}
        <select
          value={view.only}
          data-testid="tunnel-only"
          onChange={(e) => setView({ ...view, only: (e.currentTarget as HTMLSelectElement).value as Only })}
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
          value={view.sort}
          data-testid="tunnel-sort"
          onChange={(e) => setView({ ...view, sort: (e.currentTarget as HTMLSelectElement).value as SortKey })}
        >
          <option value="id">ID</option>
          <option value="name">{t("name")}</option>
          <option value="state">{t("state")}</option>
          <option value="node">{t("node")}</option>
        </select>
      </label>
      {n > 0 && (
        <span class="row bulk" role="group" aria-label={t("selectedN", { n })} data-testid="bulk-actions">
          <span>{t("selectedN", { n })}</span>
          <button type="button" disabled={busy} data-testid="bulk-start" onClick={() => props.switchAll(true)}>
            {t("startSelected")}
          </button>
          <button type="button" disabled={busy} data-testid="bulk-stop" onClick={() => props.switchAll(false)}>
            {t("stopSelected")}
          </button>
        </span>
      )}
    </div>
  );
}

export function TunnelTable(props: {
  app: AppState;
  list: ListedTunnel[];
  selected: Set<number>;
  setSelected(s: Set<number>): void;
  open(d: Dialog): void;
}) {
  const { app, list, selected, setSelected } = props;
  // The same function on every render, as the rows are memoised; it reads the selection when called.
  const latest = useRef(selected);
  latest.current = selected;
  const select = useCallback(
    (id: number, v: boolean) => {
      const next = new Set(latest.current);
      if (v) next.add(id);
      else next.delete(id);
      setSelected(next);
    },
    [setSelected],
  );
  const offline = app.conn.status !== "open";
  const sample = app.stats.samples[app.stats.samples.length - 1];
  const all = list.every((x) => selected.has(x.tunnel.id));
  return (
    <div class="scroll-x">
      <table class="table tunnels">
        <thead>
          <tr>
            <th scope="col" class="sel">
              <input
                type="checkbox"
                aria-label={t("selectAll")}
                data-testid="select-all"
                checked={all}
                onChange={(e) =>
                  setSelected(
                    (e.currentTarget as HTMLInputElement).checked ? new Set(list.map((x) => x.tunnel.id)) : new Set(),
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
          {list.map(({ tunnel: tn, health }) => (
            <TunnelRow
              key={tn.id}
              tunnel={tn}
              health={health}
              node={app.daemon.nodes.get(tn.node)}
              stats={sample?.tunnels[tn.id]}
              offline={offline}
              open={props.open}
              selected={selected.has(tn.id)}
              onSelect={select}
            />
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function Tunnels(props: { app: AppState; detail: number | null }) {
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [busy, run] = useAction();
  const [view, setViewState] = useState<ListView>({ ...kept });
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const setView = (v: ListView) => {
    Object.assign(kept, v);
    setViewState(v);
  };
  const { app } = props;
  const close = () => setDialog(null);
  const dialogs = <Dialogs app={app} dialog={dialog} close={close} />;
  const detail = props.detail !== null ? app.tunnels.get(props.detail) : undefined;
  if (detail)
    return (
      <>
        <TunnelDetail app={app} tunnel={detail} />
        {dialogs}
      </>
    );
  const list = listTunnels(app, view);
  const chosen = list.filter((x) => selected.has(x.tunnel.id)).map((x) => x.tunnel);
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
      <ListTools view={view} setView={setView} chosen={chosen} busy={busy} switchAll={switchAll} />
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
        <TunnelTable app={app} list={list} selected={selected} setSelected={setSelected} open={setDialog} />
      )}
      {dialogs}
    </section>
  );
}
