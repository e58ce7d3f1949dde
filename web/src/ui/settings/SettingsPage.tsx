import type { ClientState } from "../../client/hubClient";
import type { UserView } from "../../client/protocol";
import { TeachersSection } from "../accounts/TeachersSection";
import { useDict } from "../hooks";
import "../../styles/admin.css";

// Holds the accounts for admins until the full Settings page lands.
export function SettingsPage({ state, user }: { state: ClientState; user: UserView }) {
  const d = useDict();
  return (
    <div className="page settings-page">
      <h1>{d.settings.title}</h1>
      {user.role === "admin" ? <TeachersSection me={user} users={state.users} /> : null}
    </div>
  );
}
