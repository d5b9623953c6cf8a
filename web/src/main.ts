// The page's script module: builds the controller, installs the handlers and starts the page.
import "./style.css";
import { runAction, stopAndSave } from "./actions";
import { channelChooser } from "./chooser";
import { Page } from "./controller";
import { pageElements } from "./dom";
import { startLivePlayer } from "./live-player";
import { definePresentationControls } from "./presentation";
import {
  checkForUpdate,
  chooseFolder,
  confirmDeleteClosed,
  installUpdate,
  refreshRecordings,
} from "./recordings";
import { signIn, signOut } from "./signin";
import { openSportsWall } from "./wall";

const REFRESH_INTERVAL_MS = 2_500;

definePresentationControls();

const page = new Page(pageElements(), { startLivePlayer, channelChooser, openSportsWall });
const el = page.el;

el.setup.addEventListener("submit", (event) => {
  event.preventDefault();
  page.connectTyped(el.tenant.value);
});
el.settings.addEventListener("click", () => void page.changeService());
el.nativeEntry.addEventListener("click", () => void page.openMakerPlayer());
el.login.addEventListener("submit", (event) => {
  event.preventDefault();
  void signIn(page);
});
el.logout.addEventListener("click", () => void signOut(page));
el.play.addEventListener("click", () => void runAction(page, "watch"));
el.record.addEventListener("click", () => void runAction(page, "record"));
el.wall.addEventListener("click", () => void runAction(page, "wall"));
el.stopLive.addEventListener("click", () => page.stopLive());
el.stop.addEventListener("click", () => void stopAndSave(page));
el.choose.addEventListener("click", () => void chooseFolder(page));
el.install.addEventListener("click", () => void installUpdate(page));
el.confirmDelete.addEventListener("close", () => void confirmDeleteClosed(page));

page.connectStored();
if (!page.currentService) void page.openMakerPlayer();
setInterval(() => void refreshRecordings(page), REFRESH_INTERVAL_MS);
window.addEventListener("focus", () => void refreshRecordings(page));
window.addEventListener("pagehide", () => page.disposeConnection());
void checkForUpdate(page);
void refreshRecordings(page);
