import { Logo } from "../Logo";

const EYES_KM = "សូមមើលមកគ្រូ";
const EYES_EN = "Eyes on the teacher";
const FOOT_KM = "គ្រូបានចាក់សោកុំព្យូទ័រនេះ។ វានឹងដោះសោនៅពេលគ្រូរួចរាល់។";
const FOOT_EN = "Your teacher locked this PC. It unlocks when the teacher is ready.";

function LockIcon({ size }: { size: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round">
      <rect x="5" y="11" width="14" height="10" rx="2" />
      <path d="M8 11V8a4 4 0 0 1 8 0v3" />
    </svg>
  );
}

// What a locked student PC shows, drawn in the dark theme whatever the page's theme.
export function LockScreenPicture({ message, context, time, date, blank }: {
  message: string | null; context: string | null; time: string; date: string; blank: boolean;
}) {
  if (blank) {
    return (
      <div className="lock-screen blank" role="img" aria-label={`${EYES_KM} · ${EYES_EN}`}>
        <LockIcon size={28} />
      </div>
    );
  }
  return (
    <div className="lock-screen">
      <div className="lock-top">
        <span className="lock-date">{date}</span>
        <span className="lock-time">{time}</span>
      </div>
      <div className="lock-middle">
        <span className="lock-circle"><LockIcon size={40} /></span>
        {message ? (
          <p className={`lock-message${message.length > 80 ? " long" : ""}`}>{message}</p>
        ) : (
          <>
            <p className="lock-eyes" lang="km">{EYES_KM}</p>
            <p className="lock-eyes-en" lang="en">{EYES_EN}</p>
          </>
        )}
        {context ? <p className="lock-context">{context}</p> : null}
      </div>
      <div className="lock-foot">
        <p lang="km"><Logo size={16} /> {FOOT_KM}</p>
        <p lang="en" className="lock-foot-en">{FOOT_EN}</p>
      </div>
    </div>
  );
}

// The guide's preview: the picture drawn at 250 % and shown at 40 %, in a 16:9 box.
export function LockPreview({ date, context, caption }: { date: string; context: string; caption: string }) {
  return (
    <figure className="guide-figure wide">
      <div className="lock-preview">
        <div className="lock-preview-inner">
          <LockScreenPicture message={null} context={context} time="08:24" date={date} blank={false} />
        </div>
      </div>
      <figcaption className="muted small">{caption}</figcaption>
    </figure>
  );
}
