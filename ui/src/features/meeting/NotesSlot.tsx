// The meeting view's notes: the Markdown notes editor, given the text it starts with; the owner
// re-creates it (a new key) when the text is replaced from outside.
import { NotesEditor } from "../notes/NotesEditor";

export interface NotesSlotProps {
  value: string;
  onChange(md: string): void;
  readOnly: boolean;
  autoFocus: boolean;
  placeholder: string;
}

// The slot takes the width the panels beside it leave, whatever its text: the notes column neither
// shrinks to its text nor moves as the user types.
export function NotesSlot({ value, onChange, readOnly, autoFocus, placeholder }: NotesSlotProps) {
  return (
    <div className="notes-slot" data-testid="notes-slot">
      <NotesEditor
        label="Meeting notes"
        testId="meeting-notes"
        markdown={value}
        onChange={onChange}
        readOnly={readOnly}
        autoFocus={autoFocus}
        placeholder={placeholder}
      />
    </div>
  );
}
