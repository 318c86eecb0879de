import { useEffect, useState } from "preact/hooks";
import { User_Status } from "../gen/grpc_service_pb";
import { locale, t } from "../i18n";
import { humanSize, rates } from "../model";
import { set, type AppState } from "../app-state";
import { LoginGate } from "../components/login";
import { rateText, TrafficCharts } from "../components/traffic";
import { markSeen } from "../notices-seen";

function UserCard(props: { app: AppState }) {
  const u = props.app.daemon.user;
  if (!u || u.status !== User_Status.LoggedIn) return <LoginGate app={props.app} />;
  const g = u.group;
  const expires = g && g.expires > 0n ? new Date(Number(g.expires) * 1000).toLocaleDateString(locale()) : "-";
  return (
    <section class="card user" aria-labelledby="user-title" data-testid="user-card">
      <h2 id="user-title">
        {/^https?:\/\//.test(u.avatar) && (
          <img src={u.avatar} alt="" width={40} height={40} referrerpolicy="no-referrer" />
        )}
        <span data-testid="user-card-name">{u.name}</span> <small class="muted">#{u.id}</small>
      </h2>
      <dl class="kv">
        <dt>{t("group")}</dt>
        <dd>
          {g?.name || "-"}{" "}
          {g ? (
            <small class="muted">
              ({t("level")} {g.level})
            </small>
          ) : null}
        </dd>
        <dt>{t("expires")}</dt>
        <dd>{g && g.expires > 0n ? expires : t("never")}</dd>
        <dt>{t("speed")}</dt>
        <dd>{u.speed || "-"}</dd>
        <dt>{t("tunnelCount")}</dt>
        {/* The service's figure is the most the account may have; the table holds what it has. */}
        <dd data-testid="user-tunnels">
          {props.app.tunnels.size}
          {u.tunnels > 0 ? ` / ${u.tunnels}` : ""}
        </dd>
        <dt>{t("realname")}</dt>
        <dd data-testid="user-realname">{u.realname > 0 ? t("yes") : t("no")}</dd>
        <dt>{t("traffic")}</dt>
        <dd data-testid="user-traffic">
          {u.traffic.length ? u.traffic.map((b) => humanSize(Number(b))).join(" / ") : "-"}
        </dd>
      </dl>
    </section>
  );
}

function Notices(props: { app: AppState }) {
  const list = props.app.daemon.notifications;
  // Shown here, so read: the menu's badge clears (the store is changed after the render, not during it).
  useEffect(() => {
    if (markSeen(list)) set({});
  }, [list]);
  if (list.length === 0) return null;
  return (
    <section class="card notices" aria-labelledby="notes-title" data-testid="notifications">
      <h2 id="notes-title">{t("notifications")}</h2>
      <ul>
        {list.map((n, i) => (
          <li key={i} class={`note ${n.type}`}>
            <strong>{n.title}</strong>
            <p>{n.content}</p>
          </li>
        ))}
      </ul>
    </section>
  );
}

function Traffic(props: { app: AppState }) {
  const { stats, tunnels, statsError } = props.app;
  const [sel, setSel] = useState<number | null>(null);
  const latest = stats.samples[stats.samples.length - 1];
  // Every switched-on tunnel, with zeros while it has sent nothing (or fails
  // to start), and whatever else the daemon has figures for.
  const ids = [...tunnels.values()].filter((tn) => tn.enabled).map((tn) => tn.id);
  if (latest) for (const id of Object.keys(latest.tunnels).map(Number)) if (!ids.includes(id)) ids.push(id);
  const chosen = sel !== null && ids.includes(sel) ? sel : null;
  const name = (id: number) => tunnels.get(id)?.name ?? `#${id}`;
  const recent = { samples: stats.samples.slice(-2), at: stats.at.slice(-2) };
  const perTunnel = ids.map((id) => ({ id, r: rates(recent, id)[recent.samples.length - 1] }));
  return (
    <section class="card" aria-labelledby="traffic-title">
      <div class="row between">
        <h2 id="traffic-title">{t("traffic")}</h2>
        {ids.length > 0 && !statsError && (
          <label class="inline">
            <span class="sr-only">{t("tunnels")}</span>
            <select
              data-testid="stats-tunnel"
              value={chosen === null ? "" : String(chosen)}
              onChange={(e) => {
                const v = (e.currentTarget as HTMLSelectElement).value;
                setSel(v === "" ? null : Number(v));
              }}
            >
              <option value="">{t("total")}</option>
              {ids.map((id) => (
                <option key={id} value={String(id)}>
                  {name(id)}
                </option>
              ))}
            </select>
          </label>
        )}
      </div>
      <TrafficCharts app={props.app} id={chosen} />
      {ids.length > 0 && !statsError && (
        <div class="scroll-x">
          <table class="table" data-testid="stats-table">
            <thead>
              <tr>
                <th scope="col">{t("name")}</th>
                <th scope="col">{t("upload")}</th>
                <th scope="col">{t("download")}</th>
                <th scope="col">{t("connections")}</th>
              </tr>
            </thead>
            <tbody>
              {perTunnel.map(({ id, r: x }) => {
                const e = latest?.tunnels[id] ?? { totalUl: 0n, totalDl: 0n, connections: 0 };
                return (
                  <tr key={id}>
                    <th scope="row">
                      <a href={`#/tunnels/${id}`}>{name(id)}</a>
                    </th>
                    <td>
                      {humanSize(Number(e.totalUl))} <small class="muted">{rateText(x?.ul ?? 0)}</small>
                    </td>
                    <td>
                      {humanSize(Number(e.totalDl))} <small class="muted">{rateText(x?.dl ?? 0)}</small>
                    </td>
                    <td>{e.connections}</td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

export function Overview(props: { app: AppState }) {
  return (
    <div class="stack">
      <Notices app={props.app} />
      <UserCard app={props.app} />
      <Traffic app={props.app} />
    </div>
  );
}
