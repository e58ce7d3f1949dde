import { useEffect, useRef, useState, type DragEvent } from "react";
import { Dialog } from "radix-ui";
import { translateHubText } from "../../../i18n/translate";
import { useDict } from "../../hooks";
import { addFiles, formatSize, limitProblem, totalSize } from "./fileList";
import "../../../styles/files.css";

interface Props {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  // Who the files go to, as the bar names them.
  to: string;
  // Offers and uploads the files; fails with a text for people.
  send: (files: File[], onProgress: (fraction: number) => void) => Promise<void>;
}

const carriesFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");

// A drop beside the dialog adds nothing and does not open the file in place of the page.
function refuseDrop(e: DragEvent) {
  if (!carriesFiles(e)) return;
  e.preventDefault();
  e.dataTransfer.dropEffect = "none";
}

// Each opening starts empty: files chosen before Cancel, Escape or a click
// outside must not reach the next targets, perhaps another class.
export function SendFilesDialog({ open, onOpenChange, to, send }: Props) {
  const d = useDict();
  const [files, setFiles] = useState<File[]>([]);
  const [progress, setProgress] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [wasOpen, setWasOpen] = useState(open);
  if (open !== wasOpen) {
    setWasOpen(open);
    if (!open) setFiles([]);
    setError(null);
  }
  const [dragDepth, setDragDepth] = useState(0);
  const chooser = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const uploading = progress !== null;
  const problem = limitProblem(files);
  const add = (added: Iterable<File>) => {
    if (uploading) return;
    setFiles((list) => addFiles(list, added));
    setError(null);
  };

  const submit = () => {
    if (uploading || files.length === 0 || problem) return;
    setError(null);
    setProgress(0);
    send(files, (fraction) => {
      if (mounted.current) setProgress(fraction);
    }).then(
      () => {
        if (!mounted.current) return;
        setProgress(null);
        setFiles([]);
        onOpenChange(false);
      },
      (failure: unknown) => {
        if (!mounted.current) return;
        setProgress(null);
        setError(translateHubText(d, failure instanceof Error ? failure.message : String(failure)));
      },
    );
  };

  // Dropping must always be taken here, or the browser would open the file in
  // place of the page; while uploading it adds nothing.
  const onDragOver = (e: DragEvent) => {
    if (!carriesFiles(e)) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = uploading ? "none" : "copy";
  };
  const onDrop = (e: DragEvent) => {
    setDragDepth(0);
    if (!carriesFiles(e)) return;
    e.preventDefault();
    add(Array.from(e.dataTransfer.files));
  };

  const percent = Math.round((progress ?? 0) * 100);
  const blockWhileUploading = (e: Event) => {
    if (uploading) e.preventDefault();
  };

  return (
    <Dialog.Root
      open={open}
      onOpenChange={(o) => {
        if (uploading && !o) return;
        onOpenChange(o);
      }}
    >
      <Dialog.Portal>
        <Dialog.Overlay className="bar-overlay" onDragOver={refuseDrop} onDrop={refuseDrop} />
        <Dialog.Content
          className="bar-dialog send-files"
          onEscapeKeyDown={blockWhileUploading}
          onPointerDownOutside={blockWhileUploading}
          onInteractOutside={blockWhileUploading}
          onDragOver={onDragOver}
          onDrop={onDrop}
        >
          <form
            onSubmit={(e) => {
              e.preventDefault();
              submit();
            }}
          >
            <Dialog.Title>{d.files.title}</Dialog.Title>
            <Dialog.Description className="muted">{d.bar.to(to)}</Dialog.Description>
            <div
              className={`drop-area${dragDepth > 0 && !uploading ? " dragging" : ""}`}
              onDragEnter={(e) => {
                if (carriesFiles(e)) setDragDepth((n) => n + 1);
              }}
              onDragLeave={(e) => {
                if (carriesFiles(e)) setDragDepth((n) => Math.max(0, n - 1));
              }}
            >
              <span>{d.files.drop}</span>
              <button type="button" disabled={uploading} onClick={() => chooser.current?.click()}>{d.files.choose}</button>
              <input
                ref={chooser}
                type="file"
                multiple
                hidden
                tabIndex={-1}
                aria-label={d.files.choose}
                onChange={(e) => {
                  const input = e.currentTarget;
                  add(Array.from(input.files ?? []));
                  // Emptied, so choosing the same file again still reports a change.
                  input.value = "";
                }}
              />
            </div>
            {files.length > 0 ? (
              <>
                <ul className="file-list">
                  {files.map((f) => (
                    <li key={`${f.name}\u0000${f.size}\u0000${f.lastModified}`}>
                      <span className="ellipsis" title={f.name}>{f.name}</span>
                      <span className="muted">{formatSize(f.size)}</span>
                      <button
                        type="button"
                        className="icon-button small"
                        aria-label={d.files.remove(f.name)}
                        title={d.files.remove(f.name)}
                        disabled={uploading}
                        onClick={() => {
                          setFiles((list) => list.filter((x) => x !== f));
                          setError(null);
                        }}
                      >
                        ✕
                      </button>
                    </li>
                  ))}
                </ul>
                <p className="muted">{d.files.summary(files.length, formatSize(totalSize(files)))}</p>
              </>
            ) : null}
            {problem ? <p className="field-error" role="alert">{d.files[problem]}</p> : null}
            {uploading ? (
              <div className="upload-progress">
                <span>{d.files.uploading}</span>
                <div
                  className="progress-track"
                  role="progressbar"
                  aria-label={d.files.uploading}
                  aria-valuemin={0}
                  aria-valuemax={100}
                  aria-valuenow={percent}
                >
                  <div className="progress-fill" style={{ width: `${percent}%` }} />
                </div>
                <span className="percent">{`${percent}%`}</span>
              </div>
            ) : (
              <p className="muted hint">{d.files.hint}</p>
            )}
            {error ? <p className="field-error" role="alert">{error}</p> : null}
            <div className="form-buttons">
              <Dialog.Close asChild>
                <button type="button" disabled={uploading}>{d.common.cancel}</button>
              </Dialog.Close>
              <button type="submit" className="primary" disabled={uploading || files.length === 0 || !!problem}>
                {d.files.send}
              </button>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
