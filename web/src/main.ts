// Entry: the hub connection, language, theme and desktop guards start before
// the first paint; the screens come in a second bundle.
import { HubClient, hubUrlFrom } from "./client/hubClient";
import { startLanguage } from "./i18n/language";
import { startTheme } from "./shell/theme";
import { installDesktopGuards } from "./shell/guards";
import { PRODUCT, showTitle } from "./shell/title";

startLanguage(window.location.search);
startTheme();
installDesktopGuards();
showTitle(PRODUCT);

const client = new HubClient(hubUrlFrom(window.location.search));
client.start();

void import("./ui/App").then(({ mount }) => mount(client, document.getElementById("root")!));
