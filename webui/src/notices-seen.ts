// Which of the service's notices this browser has shown: the menu's badge
// counts the others. A notice is known by its title and text (they have no id).
import type { Notification } from "./gen/grpc_service_pb";

const KEY = "tunlab.seenNotices";
// More than the service ever sends at once; the oldest are forgotten first.
const KEEP = 200;

export function noticeKey(n: Notification): string {
  return `${n.type}\u0000${n.title}\u0000${n.content}`;
}

let seen: Set<string> | null = null;

function load(): Set<string> {
  if (seen) return seen;
  try {
    const v: unknown = JSON.parse(localStorage.getItem(KEY) ?? "[]");
    seen = new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []);
  } catch {
    seen = new Set();
  }
  return seen;
}

export function unreadCount(list: Notification[]): number {
  const s = load();
  return list.filter((n) => !s.has(noticeKey(n))).length;
}

/** Marks the notices as seen; true when one of them was not. */
export function markSeen(list: Notification[]): boolean {
  const s = load();
  const fresh = list.map(noticeKey).filter((k) => !s.has(k));
  if (fresh.length === 0) return false;
  for (const k of fresh) s.add(k);
  const all = [...s].slice(-KEEP);
  seen = new Set(all);
  try {
    localStorage.setItem(KEY, JSON.stringify(all));
  } catch {
    // not remembered past this visit then
  }
  return true;
}
