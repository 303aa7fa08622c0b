// The page of the notes typing benchmark: `?editor=notes` shows the notes editor over a long
// Markdown document, `?editor=bare` a plain Slate editor holding the same lines as paragraphs.
import { useState } from "react";
import { createRoot } from "react-dom/client";
import { createEditor, type Descendant } from "slate";
import { withHistory } from "slate-history";
import { Editable, Slate, withReact } from "slate-react";

import { NotesEditor } from "../src/features/notes/NotesEditor";
import { readMarkdown } from "../src/features/notes/markdown";

const LINES = Number(new URLSearchParams(location.search).get("lines") ?? "2000");

// A meeting's notes: headings, bullets, to-dos, numbered items, quotes and paragraphs with marks.
function line(i: number): string {
  switch (i % 8) {
    case 0:
      return `## Topic ${i / 8 + 1}`;
    case 1:
      return `- Point ${i} about the **budget** and the *rollout*`;
    case 2:
      return `- [ ] Follow up on item ${i} with the team`;
    case 3:
      return `- [x] Done: item ${i} reviewed`;
    case 4:
      return `1. Step ${i} of the plan`;
    case 5:
      return `> Quote ${i}: we ship when it is ready`;
    case 6:
      return `Paragraph ${i} with a link to [the notes](https://example.org/${i}) and more text after it.`;
    default:
      return `Plain line ${i} of the meeting notes, long enough to wrap on a narrow window.`;
  }
}

const markdown = Array.from({ length: LINES }, (_, i) => line(i)).join("\n");

function Bare() {
  const [editor] = useState(() => withHistory(withReact(createEditor())));
  // The same lines as plain paragraphs holding the text each block shows.
  const [value] = useState(
    () =>
      readMarkdown(markdown).map((b) => ({
        type: "paragraph",
        children: [{ text: b.children.map((r) => r.text).join("") }],
      })) as unknown as Descendant[],
  );
  return (
    <Slate editor={editor} initialValue={value}>
      <Editable aria-label="Bare" className="notes-body" />
    </Slate>
  );
}

function Page() {
  const which = new URLSearchParams(location.search).get("editor");
  return which === "bare" ? <Bare /> : <NotesEditor label="Notes" markdown={markdown} onChange={() => {}} />;
}

createRoot(document.getElementById("root")!).render(<Page />);
document.body.dataset.ready = "1";
