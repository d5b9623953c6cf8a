// Reading values of untrusted JSON answers (the panel's, the service directory's): any shape
// may arrive, so nothing here assumes one or throws.

/** One or more ASCII digits and nothing else. */
export const DIGITS = /^[0-9]+$/;

/** The value under `key` of an object; undefined for anything that is no object. */
export function field(value: unknown, key: string): unknown {
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>)[key] : undefined;
}

/** A value as text: absent or null as the empty text, one whose conversion throws as well. */
export function textOf(value: unknown): string {
  if (value === undefined || value === null) return "";
  try {
    return String(value);
  } catch {
    return "";
  }
}
