// Entry: the hub connection, language, theme and desktop guards start before
// the first paint; the screens come in a second bundle.
import { HubClient, hubUrlFrom, nextFrame } from "./client/hubClient";
import { startLanguage } from "./i18n/language";
import { startTheme } from "./shell/theme";
import { installDesktopGuards } from "./shell/guards";
import { PRODUCT, showTitle } from "./shell/title";
import { APP_VERSION } from "./version";

startLanguage(window.location.search);
startTheme();
installDesktopGuards();
showTitle(PRODUCT);
// Until the About page shows it, the version the page was built as sits on its root element.
document.documentElement.dataset.version = APP_VERSION;

const client = new HubClient(hubUrlFrom(window.location.search), { frame: nextFrame });
client.start();

void import("./ui/App").then(({ mount }) => mount(client, document.getElementById("root")!));
