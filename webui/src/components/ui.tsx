import { Component, type ComponentChildren, type ComponentType, type FunctionComponent, type JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { errorOriginal, errorText } from "../connection";
import { dismissToastsOf, toast } from "../app-state";
import { t } from "../i18n";

/**
 * Runs a daemon call, shows its failure as a notice that stays until it is
 * dismissed, and tracks it as busy. `words` may say in the user's terms what
 * failed, where the daemon's own text would only be a system message.
 */
let actionSeq = 0;

export function useAction(
  key?: string,
): [boolean, (fn: () => Promise<unknown>, done?: string, words?: string) => Promise<boolean>] {
  const [busy, setBusy] = useState(false);
  const [own] = useState(() => key ?? `action-${++actionSeq}`);
  const run = async (fn: () => Promise<unknown>, done?: string, words?: string) => {
    setBusy(true);
    try {
      await fn();
      dismissToastsOf(own);
      if (done) toast("success", done);
      return true;
    } catch (e) {
      toast("error", words ?? t("failed"), errorText(e), { original: errorOriginal(e), key: own });
      return false;
    } finally {
      setBusy(false);
    }
  };
  return [busy, run];
}

export function Switch(props: {
  checked: boolean;
  label: string;
  disabled?: boolean;
  testId?: string;
  onChange(v: boolean): void;
}) {
  return (
    <button
      type="button"
      role="switch"
      class="switch"
      aria-checked={props.checked}
      aria-label={props.label}
      title={props.label}
      disabled={props.disabled}
      data-testid={props.testId}
      onClick={() => props.onChange(!props.checked)}
    >
      <span class="knob" aria-hidden="true" />
    </button>
  );
}

/** A modal built on <dialog>, which keeps focus inside and closes on Escape. */
export function Modal(props: { title: string; onClose(): void; children: ComponentChildren; testId?: string }) {
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (d && !d.open) d.showModal?.();
    return () => d?.close?.();
  }, []);
  const onCancel = (e: JSX.TargetedEvent<HTMLDialogElement, Event>) => {
    e.preventDefault();
    props.onClose();
  };
  return (
    <dialog ref={ref} class="modal" aria-labelledby="modal-title" onCancel={onCancel} data-testid={props.testId}>
      <header>
        <h2 id="modal-title">{props.title}</h2>
        <button type="button" class="icon" aria-label={t("close")} onClick={props.onClose}>
          ×
        </button>
      </header>
      {props.children}
    </dialog>
  );
}

/** A question before an action that cannot be taken back. */
export function Confirm(props: {
  title: string;
  action: string;
  children: ComponentChildren;
  testId?: string;
  onConfirm(): void;
  onCancel(): void;
}) {
  return (
    <Modal title={props.title} onClose={props.onCancel} testId={props.testId}>
      <p>{props.children}</p>
      <div class="row end">
        <button type="button" autoFocus onClick={props.onCancel} data-testid="confirm-cancel">
          {t("cancel")}
        </button>
        <button type="button" class="danger" onClick={props.onConfirm} data-testid="confirm-ok">
          {props.action}
        </button>
      </div>
    </Modal>
  );
}

/** Copies a text, saying whether that worked. */
export function CopyButton(props: { text: string; label: string; testId?: string; small?: boolean }) {
  const [done, setDone] = useState<boolean | null>(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(props.text);
      setDone(true);
    } catch {
      setDone(false);
    }
    setTimeout(() => setDone(null), 2000);
  };
  return (
    <button
      type="button"
      class={props.small === false ? undefined : "small-btn"}
      aria-label={props.label}
      title={props.label}
      data-testid={props.testId}
      onClick={() => void copy()}
    >
      {done === null ? t("copy") : done ? t("copied") : t("copyFailed")}
    </button>
  );
}

/** Renders `Inner` again only when one of its props is another value (preact's own memo would bring its compat layer). */
export function pure<P extends object>(Inner: FunctionComponent<P>): ComponentType<P> {
  return class Pure extends Component<P> {
    shouldComponentUpdate(next: P): boolean {
      const prev = this.props as Record<string, unknown>;
      const now = next as Record<string, unknown>;
      for (const k in now) if (now[k] !== prev[k]) return true;
      for (const k in prev) if (!(k in now)) return true;
      return false;
    }
    render(p: P) {
      return <Inner {...p} />;
    }
  };
}

/**
 * The answer of a daemon call made while connected, asked again whenever
 * `deps` change or the connection comes back; null before the first answer
 * or when the call fails (an older daemon without the method).
 */
export function useAnswer<T>(open: boolean, ask: () => Promise<T>, deps: unknown[]): T | null {
  const [got, setGot] = useState<T | null>(null);
  useEffect(() => {
    if (!open) return;
    let live = true;
    ask()
      .then((v) => live && setGot(v))
      .catch(() => live && setGot(null));
    return () => {
      live = false;
    };
    // The caller names what the call depends on.
  }, [open, ...deps]);
  return got;
}
