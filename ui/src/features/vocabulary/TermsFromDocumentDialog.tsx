// "Terms from <file>": the candidate terms of one document, ticked ones appended to the field.
import { useState } from "react";

import { Dialog } from "../../components/Dialog";
import { fileName } from "../../roots/main/files";
import { CandidatePicker, useCandidates } from "./CandidatePicker";
import { plural } from "./viewLogic";

export function TermsFromDocumentDialog({
  path,
  present,
  markUnwritable,
  onAdd,
  onClose,
}: {
  path: string;
  present: readonly string[];
  markUnwritable: boolean;
  onAdd(terms: string[]): void;
  onClose(): void;
}) {
  const name = fileName(path);
  const [exclude] = useState(() => [...present]);
  const [selected, setSelected] = useState<Set<string>>(new Set());
  const c = useCandidates(path, exclude);
  const ticked = c.shown.filter((x) => selected.has(x.term)).map((x) => x.term);
  return (
    <Dialog
      open
      wide
      onOpenChange={(o) => !o && onClose()}
      title={`Terms from ${name}`}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={ticked.length === 0}
            onClick={() => {
              onAdd(ticked);
              onClose();
            }}
          >
            Add {plural(ticked.length, "term")}
          </button>
        </>
      }
    >
      <CandidatePicker fileName={name} query={c.query} all={c.all} shown={c.shown} selected={selected} setSelected={setSelected} markUnwritable={markUnwritable} />
    </Dialog>
  );
}
