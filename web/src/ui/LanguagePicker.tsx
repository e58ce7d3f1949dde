import { setLanguage } from "../i18n/language";
import { useDict, useLanguage } from "./hooks";

export function LanguagePicker() {
  const d = useDict();
  const lang = useLanguage();
  return (
    <div className="language-picker" role="group" aria-label={d.common.language}>
      <button type="button" lang="km" aria-pressed={lang === "km"} onClick={() => setLanguage("km")}>ខ្មែរ</button>
      <button type="button" lang="en" aria-pressed={lang === "en"} onClick={() => setLanguage("en")}>English</button>
    </div>
  );
}
