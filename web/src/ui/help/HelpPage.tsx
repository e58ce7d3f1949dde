import { useDict } from "../hooks";
import "../../styles/admin.css";

// The guide's place; its tabs and pictures come with the help guide.
export function HelpPage() {
  const d = useDict();
  return (
    <div className="page help-page">
      <h1>{d.sidebar.help}</h1>
    </div>
  );
}
