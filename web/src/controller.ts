// The page controller: the page-wide state, the shared page operations, the service
// connection with its branding, "Change service" and the entry to the maker's web player.
import { invoke } from "./bridge";
import type { PageComponents, SportsWall } from "./components";
import type { PageElements } from "./dom";
import type { PanelSession } from "./panel";
import type { RecordingStatus } from "./recordings";
import { applyBranding, type Branding, parseServiceOrigin, ServiceConnection } from "./service";

export const SERVICE_KEY = "desktop.service.v1";

export const SENTENCES = {
  checking: "Checking service availability…",
  unavailable: "This service could not be confirmed. Live TV and recording have stopped.",
  badOrigin: "Enter the HTTPS origin supplied by your licensed player service.",
  makerPlayerFailed: "Could not open Zelto. Check your connection and select Open Zelto to retry.",
  stopUnconfirmed: "Could not confirm that the recording has stopped.",
} as const;

const DEFAULT_BRANDING: Branding = { brand_name: "Desktop Player", logo_url: null, accent_color: null };
const UNAVAILABLE_BRANDING: Branding = { brand_name: "Service Temporarily Unavailable", logo_url: null, accent_color: null };

export interface ConnectedService {
  tenant: string;
  panel?: string;
}

export class Page {
  currentService: ConnectedService | undefined;
  currentConnection: ServiceConnection | undefined;
  serviceActive = false;
  currentSession: PanelSession | undefined;
  signInAbort: AbortController | undefined;
  channelSelect: HTMLSelectElement | undefined;
  chooserTeardown: (() => void) | undefined;
  openWall: SportsWall | undefined;
  liveStop: (() => void) | undefined;
  liveCount = 0;
  busy = false;
  lastStatus: RecordingStatus | undefined;
  /** The reader that feeds `saved` its recording, destroyed by stopSaved. */
  savedPlayer: { destroy(): void } | undefined;
  savedName: string | undefined;
  savedGeneration = 0;
  libraryKey: { folder: string | null; list: string } | undefined;
  volumesKey: string | undefined;
  refreshRun: Promise<void> | undefined;
  pendingDelete: string | undefined;

  constructor(
    readonly el: PageElements,
    readonly components: PageComponents,
    readonly storage: Storage | undefined = safeLocalStorage(),
  ) {}

  showStatus(text: string): void {
    this.el.status.textContent = text;
  }

  /** Stops any running recording; never fails, a refusal only shows in the status line. */
  async stopRecording(): Promise<void> {
    try {
      await invoke("stop_recording");
    } catch {
      this.el.recStatus.textContent = SENTENCES.stopUnconfirmed;
    }
  }

  stopLive(): void {
    const wall = this.openWall;
    this.openWall = undefined;
    wall?.close();
    const stop = this.liveStop;
    this.liveStop = undefined;
    stop?.();
    this.liveCount = 0;
    this.el.live.hidden = true;
  }

  endSession(): void {
    this.currentSession = undefined;
    this.signInAbort?.abort();
    this.stopLive();
    const teardown = this.chooserTeardown;
    this.chooserTeardown = undefined;
    teardown?.();
    this.channelSelect = undefined;
    this.el.picker.replaceChildren();
    this.el.watch.hidden = true;
    this.el.login.hidden = true;
    this.el.pass.value = "";
  }

  updateControls(): void {
    const el = this.el;
    const recording = this.lastStatus?.active === true;
    const session = this.currentSession;
    const blocked = this.busy || !this.serviceActive || !session || session.channels.length === 0;
    el.play.disabled = blocked;
    el.wall.disabled = blocked;
    el.record.disabled = blocked || recording;
    el.stop.disabled = !recording;
    el.choose.disabled = recording;
    el.settings.disabled = this.busy;
    el.install.disabled = this.busy || recording;
  }

  applyBranding(branding: Branding): void {
    applyBranding(branding, this.el);
  }

  connectService(origin: string): void {
    const service: ConnectedService = { tenant: origin };
    this.currentService = service;
    this.el.nativeEntry.hidden = true;
    this.el.setup.hidden = true;
    this.el.settings.hidden = false;
    const connection = new ServiceConnection(origin, {
      lookup: (tenant) => invoke("desktop_service", { origin: tenant }),
      accepted: (panel, branding) => {
        service.panel = panel;
        this.applyBranding(branding);
        this.el.login.hidden = false;
        this.showStatus("");
        this.serviceActive = true;
        this.updateControls();
      },
      failed: () => this.serviceFailed(),
    });
    this.currentConnection = connection;
    this.showStatus(SENTENCES.checking);
    void connection.check();
  }

  /** A failed lookup or a disposed connection: everything that needs the service stops. */
  private serviceFailed(): void {
    this.endSession();
    void this.stopRecording();
    this.serviceActive = false;
    this.applyBranding(UNAVAILABLE_BRANDING);
    this.showStatus(SENTENCES.unavailable);
    this.updateControls();
  }

  /** The connect form: the typed origin is checked, stored and connected. */
  connectTyped(text: string): void {
    let origin: string;
    try {
      origin = parseServiceOrigin(text.trim());
      if (!this.storage) throw new Error("no storage");
      this.storage.setItem(SERVICE_KEY, JSON.stringify({ tenant: origin }));
    } catch {
      this.showStatus(SENTENCES.badOrigin);
      return;
    }
    this.connectService(origin);
  }

  /** Connects the stored service, if one is stored and usable; removes an unusable value. */
  connectStored(): void {
    let raw: string | null;
    try {
      raw = this.storage?.getItem(SERVICE_KEY) ?? null;
    } catch {
      return;
    }
    if (raw === null) return;
    let origin: string;
    try {
      const value: unknown = JSON.parse(raw);
      if (value === null || value === false || value === 0 || value === "") return;
      origin = parseServiceOrigin((value as { tenant?: unknown }).tenant);
    } catch {
      this.forgetStored();
      return;
    }
    this.el.tenant.value = origin;
    this.connectService(origin);
  }

  private forgetStored(): void {
    try {
      this.storage?.removeItem(SERVICE_KEY);
    } catch {
      // Nothing stored can be used then anyway.
    }
  }

  /** "Change service": forget the service, stop what depends on it and offer the form again. */
  async changeService(): Promise<void> {
    this.el.settings.disabled = true;
    const connection = this.currentConnection;
    this.currentConnection = undefined;
    connection?.dispose();
    await this.stopRecording();
    this.currentService = undefined;
    this.forgetStored();
    this.el.settings.hidden = true;
    this.el.setup.hidden = false;
    this.el.nativeEntry.hidden = false;
    this.applyBranding(DEFAULT_BRANDING);
    this.showStatus("");
  }

  disposeConnection(): void {
    this.currentConnection?.dispose();
  }

  async openMakerPlayer(): Promise<void> {
    this.el.nativeEntry.disabled = true;
    try {
      await invoke("open_native_player");
      this.showStatus("");
    } catch {
      this.showStatus(SENTENCES.makerPlayerFailed);
    }
    this.el.nativeEntry.disabled = false;
  }
}

function safeLocalStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}
