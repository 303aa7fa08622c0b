// The meeting view's notes field until the Markdown notes editor takes its place: plain Markdown
// text in, every change out. The owner re-creates it (a new key) when the text is replaced.
import { useEffect, useRef } from "react";

export interface NotesSlotProps {
  value: string;
  onChange(md: string): void;
  readOnly: boolean;
  autoFocus: boolean;
  placeholder: string;
}

export function NotesSlot({ value, onChange, readOnly, autoFocus, placeholder }: NotesSlotProps) {
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (autoFocus) area.current?.focus();
  }, [autoFocus]);
  return (
    <textarea
      ref={area}
      className="notes-slot"
      aria-label="Meeting notes"
      data-testid="meeting-notes"
      defaultValue={value}
      readOnly={readOnly}
      placeholder={placeholder}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}
