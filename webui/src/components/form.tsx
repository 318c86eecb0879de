// The small pieces of forms that the password screen needs too; they carry
// nothing of the connection, so they load with the first script.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";

export function Field(props: {
  label: string;
  hint?: string;
  error?: string;
  children: ComponentChildren;
  id: string;
}) {
  return (
    <div class={"field" + (props.error ? " invalid" : "")}>
      <label for={props.id}>{props.label}</label>
      {props.children}
      {props.hint && <small id={`${props.id}-hint`}>{props.hint}</small>}
      {props.error && (
        <small class="err" role="alert" id={`${props.id}-err`}>
          {props.error}
        </small>
      )}
    </div>
  );
}

export function Check(props: {
  id: string;
  label: string;
  checked: boolean;
  disabled?: boolean;
  hint?: string;
  onChange(v: boolean): void;
}) {
  return (
    <div class="check">
      <input
        id={props.id}
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
      <label for={props.id}>{props.label}</label>
      {props.hint && <small>{props.hint}</small>}
    </div>
  );
}

/** The clock, re-read every `ms` while the component is shown. */
export function useNow(ms: number): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    const h = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(h);
  }, [ms]);
  return now;
}

export function inputValue(e: Event): string {
  return (e.currentTarget as HTMLInputElement).value;
}
