// When the first screen has been painted. Work that can wait for it (loading
// the rest of the app, text that needs another script's font) waits, so the
// password screen shows as early as the browser can show it.
import { useEffect, useState } from "preact/hooks";

let painted = false;
const waiting: (() => void)[] = [];

function done(): void {
  if (painted) return;
  painted = true;
  for (const fn of waiting.splice(0)) fn();
}

if (typeof window !== "undefined") {
  // Browsers without paint timing, and a page shown in the background, wait at most this long.
  setTimeout(done, 500);
  try {
    const seen = new PerformanceObserver((list) => {
      if (list.getEntries().some((e) => e.name === "first-contentful-paint")) {
        seen.disconnect();
        done();
      }
    });
    seen.observe({ type: "paint", buffered: true });
  } catch {
    // no paint timing: the timer decides
  }
}

export function afterFirstPaint(fn: () => void): void {
  if (painted) fn();
  else waiting.push(fn);
}

export function usePainted(): boolean {
  const [now, setNow] = useState(painted);
  useEffect(() => {
    if (!now) afterFirstPaint(() => setNow(true));
  }, []);
  return now;
}
