// Browser notifications, opt-in per browser: while the app is open in a
// background tab, a tunnel that fails or is given up, and the daemon going
// away, are told by the system; clicking one brings the tab back (and opens
// the tunnel). One per tunnel at a time: a newer one replaces it (its tag).
const KEY = "tunlab.desktopNotify";

export function desktopSupported(): boolean {
  return typeof Notification !== "undefined";
}

export function desktopEnabled(): boolean {
  try {
    return desktopSupported() && localStorage.getItem(KEY) === "1" && Notification.permission === "granted";
  } catch {
    return false;
  }
}

/** Switches them on (asking the browser's permission) or off; the outcome. */
export async function setDesktopEnabled(on: boolean): Promise<boolean> {
  try {
    if (!on || !desktopSupported()) {
      localStorage.removeItem(KEY);
      return false;
    }
    const granted = Notification.permission === "granted" || (await Notification.requestPermission()) === "granted";
    if (granted) localStorage.setItem(KEY, "1");
    else localStorage.removeItem(KEY);
    return granted;
  } catch {
    return false;
  }
}

/** Tells it the system's way when the tab is in the background; `hash` is where a click leads. */
export function notifyDesktop(title: string, body: string, tag: string, hash?: string): void {
  if (typeof document === "undefined" || !document.hidden || !desktopEnabled()) return;
  try {
    const n = new Notification(title, { body, tag, icon: "./icon.svg" });
    n.onclick = () => {
      window.focus();
      if (hash) location.hash = hash;
      n.close();
    };
  } catch {
    // some browsers allow them only from a service worker; the in-page notice still shows
  }
}
