// Service origins, the page's acceptance of a service record, branding, and the connection
// to one service with its single lookup.
import { field } from "./json-value";

export const ORIGIN_RULE_MESSAGE = "Enter an HTTPS service address without a path, password, or query.";
const FALLBACK_BRAND = "Web Player";
const BRAND_NAME_LIMIT = 96;

export interface Branding {
  brand_name: string;
  logo_url: string | null;
  accent_color: string | null;
}

function originUrl(text: unknown): URL {
  if (typeof text !== "string") throw new Error(ORIGIN_RULE_MESSAGE);
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    throw new Error(ORIGIN_RULE_MESSAGE);
  }
  if (
    url.protocol !== "https:" ||
    url.username !== "" ||
    url.password !== "" ||
    url.pathname !== "/" ||
    url.search !== "" ||
    url.hash !== "" ||
    url.hostname === ""
  ) {
    throw new Error(ORIGIN_RULE_MESSAGE);
  }
  return url;
}

/** The origin ("https://host" with ":port" unless 443) of an acceptable service address. */
export function parseServiceOrigin(text: unknown): string {
  return originUrl(text).origin;
}

/** The panel's origin; its host must differ from the service's host, whatever the ports. */
export function parsePanelOrigin(panelOrigin: unknown, serviceOrigin: string): string {
  const panel = originUrl(panelOrigin);
  if (panel.hostname === new URL(serviceOrigin).hostname) throw new Error(ORIGIN_RULE_MESSAGE);
  return panel.origin;
}

/** The service host as a record's custom_domain must name it. */
export function serviceHost(serviceOrigin: string): string {
  const host = new URL(serviceOrigin).hostname.toLowerCase();
  return host.endsWith(".") ? host.slice(0, -1) : host;
}

/** The record's own conditions besides its panel origin. */
export function recordMatches(record: unknown, serviceOrigin: string): boolean {
  const name = field(record, "brand_name");
  return field(record, "custom_domain") === serviceHost(serviceOrigin) && typeof name === "string" && name.trim() !== "";
}

// Markup and control characters never reach the header: such a name is replaced as a whole.
const UNSAFE_NAME = /[<>\u0000-\u001f\u007f]/;
const ACCENT = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/;

function logoOf(value: unknown): string | null {
  if (typeof value !== "string" || !/^https:\/\//i.test(value)) return null;
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username !== "" || url.password !== "" || url.search !== "" || url.hash !== "") {
    return null;
  }
  return url.href;
}

export function makeBranding(record: unknown): Branding {
  const raw = field(record, "brand_name");
  const name = typeof raw === "string" ? raw.trim() : "";
  const accent = field(record, "accent_color");
  return {
    brand_name: name === "" || UNSAFE_NAME.test(name) ? FALLBACK_BRAND : name.slice(0, BRAND_NAME_LIMIT),
    logo_url: logoOf(field(record, "logo_url")),
    accent_color: typeof accent === "string" && ACCENT.test(accent) ? accent : null,
  };
}

export function applyBranding(
  branding: Branding,
  elements: { brandName: HTMLElement; brandLogo: HTMLImageElement },
  doc: Document = document,
): void {
  doc.title = branding.brand_name;
  elements.brandName.textContent = branding.brand_name;
  const logo = elements.brandLogo;
  if (branding.logo_url !== null) {
    if (branding.logo_url !== logo.getAttribute("src")) {
      logo.onerror = () => {
        logo.hidden = true;
      };
      logo.hidden = false;
      logo.src = branding.logo_url;
    }
  } else {
    logo.hidden = true;
    logo.removeAttribute("src");
  }
  const root = doc.documentElement.style;
  if (branding.accent_color !== null) root.setProperty("--brand-accent", branding.accent_color);
  else root.removeProperty("--brand-accent");
}

export interface ServiceConnectionHooks {
  /** Looks the origin up (the core's desktop_service); resolves with the record. */
  lookup(origin: string): Promise<unknown>;
  /** The lookup was accepted and the connection is still live. */
  accepted(panelOrigin: string, branding: Branding): void;
  /** The lookup failed, or the connection is being disposed. */
  failed(): void;
}

/** One connection to one service origin; it makes exactly one lookup. */
export class ServiceConnection {
  private disposed = false;

  constructor(
    readonly origin: string,
    private readonly hooks: ServiceConnectionHooks,
  ) {}

  async check(): Promise<void> {
    let panel: string;
    let branding: Branding;
    try {
      const record = await this.hooks.lookup(this.origin);
      panel = parsePanelOrigin(field(record, "panel_origin"), this.origin);
      if (!recordMatches(record, this.origin)) throw new Error("record refused");
      branding = makeBranding(record);
    } catch {
      if (!this.disposed) this.hooks.failed();
      return;
    }
    if (!this.disposed) this.hooks.accepted(panel, branding);
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.hooks.failed();
  }
}
