import { describe, expect, it } from "vitest";

import { linkForWord, slashChoices } from "../src/features/notes/blocks";
import { readMarkdown, writeMarkdown, type NoteBlock } from "../src/features/notes/markdown";

const p = (text: string): NoteBlock => ({ type: "paragraph", children: [{ text }] });

// Markdown in, blocks read, Markdown written back (same as the input unless given).
const ROUND_TRIP: { name: string; md: string; blocks: NoteBlock[]; back?: string }[] = [
  { name: "empty text", md: "", blocks: [p("")] },
  { name: "blank text", md: "  \n \n", blocks: [p("")], back: "" },
  {
    name: "headings 1-3, four hashes stay text",
    md: "# One\n## Two\n### Three\n#### Four",
    blocks: [
      { type: "heading", level: 1, children: [{ text: "One" }] },
      { type: "heading", level: 2, children: [{ text: "Two" }] },
      { type: "heading", level: 3, children: [{ text: "Three" }] },
      p("#### Four"),
    ],
  },
  {
    name: "bulleted with - and *, numbered renumbered to 1.",
    md: "- a\n* b\n7. c",
    blocks: [
      { type: "list-item", ordered: false, children: [{ text: "a" }] },
      { type: "list-item", ordered: false, children: [{ text: "b" }] },
      { type: "list-item", ordered: true, children: [{ text: "c" }] },
    ],
    back: "- a\n- b\n1. c",
  },
  {
    name: "checklists with x and X, open; X written back small",
    md: "- [x] done\n* [X] also\n- [ ] open",
    blocks: [
      { type: "todo", checked: true, children: [{ text: "done" }] },
      { type: "todo", checked: true, children: [{ text: "also" }] },
      { type: "todo", checked: false, children: [{ text: "open" }] },
    ],
    back: "- [x] done\n- [x] also\n- [ ] open",
  },
  {
    name: "quote, divider with spaces, paragraph",
    md: "> said\n  ---  \nplain",
    blocks: [{ type: "quote", children: [{ text: "said" }] }, { type: "divider", children: [{ text: "" }] }, p("plain")],
    back: "> said\n---\nplain",
  },
  {
    name: "marks",
    md: "a ***bi*** **b** *i* z",
    blocks: [
      {
        type: "paragraph",
        children: [
          { text: "a " },
          { text: "bi", bold: true, italic: true },
          { text: " " },
          { text: "b", bold: true },
          { text: " " },
          { text: "i", italic: true },
          { text: " z" },
        ],
      },
    ],
  },
  {
    name: "web and mail links, marks inside the label",
    md: "see [**site**](https://x.org/a) or [me](mailto:me@x.org) or [old](http://y.org)",
    blocks: [
      {
        type: "paragraph",
        children: [
          { text: "see " },
          { text: "site", bold: true, link: "https://x.org/a" },
          { text: " or " },
          { text: "me", link: "mailto:me@x.org" },
          { text: " or " },
          { text: "old", link: "http://y.org" },
        ],
      },
    ],
  },
  {
    name: "script and file addresses stay plain text",
    md: "[click](javascript:alert(1)) [doc](file:///etc/passwd) [x](JavaScript:void)",
    blocks: [p("[click](javascript:alert(1)) [doc](file:///etc/passwd) [x](JavaScript:void)")],
  },
];

// Text the user typed, as blocks: written out and read back, it is the same text, not formatting.
const TYPED_AS_TEXT: [string, NoteBlock][] = [
  ["asterisks", p("2 * 3 * 4 and **not bold** and *not italic*")],
  ["a leading #", p("# not a heading")],
  ["a leading - and *", p("- not a list")],
  ["a leading * with a space", p("* not a list either")],
  ["a leading 1.", p("1. not numbered")],
  ["a leading >", p("> not a quote")],
  ["a leading check box", p("- [ ] not a to-do")],
  ["three dashes", p("---")],
  ["a web link written out", p("[site](https://x.org)")],
  ["backslashes, before marks and at the end", p("C:\\Users\\me \\* \\# x\\")],
  ["asterisks inside bold", { type: "paragraph", children: [{ text: "a*b", bold: true }, { text: " \\" }] }],
  ["an item that starts like a check box", { type: "list-item", ordered: false, children: [{ text: "[x] item" }] }],
  ["a numbered item with an asterisk", { type: "list-item", ordered: true, children: [{ text: "*one" }] }],
  ["a heading with a leading #", { type: "heading", level: 2, children: [{ text: "# tag" }] }],
  ["a to-do with a leading >", { type: "todo", checked: false, children: [{ text: "> later" }] }],
];

describe("notes Markdown", () => {
  it.each(TYPED_AS_TEXT)("keeps typed %s as text", (_name, block) => {
    const md = writeMarkdown([block]);
    expect(readMarkdown(md)).toEqual([block]);
  });

  it("writes escapes only where the text would read as formatting", () => {
    expect(writeMarkdown([p("plain 3.5 - x # y > z [a](javascript:x)")])).toBe("plain 3.5 - x # y > z [a](javascript:x)");
    expect(writeMarkdown([p("1. a *b*")])).toBe("1\\. a \\*b\\*");
  });

  it.each(ROUND_TRIP)("$name", ({ md, blocks, back }) => {
    const read = readMarkdown(md);
    expect(read).toEqual(blocks);
    expect(writeMarkdown(read)).toBe(back ?? md);
  });

  it("offers blocks by label or keyword start", () => {
    expect(slashChoices("che").map((c) => c.label)).toEqual(["Checklist"]);
    expect(slashChoices("list").map((c) => c.label)).toEqual(["Bulleted list", "Numbered list", "Checklist"]);
    expect(slashChoices("").length).toBe(8);
  });

  it.each([
    ["www.example.com.", { text: "www.example.com", url: "https://www.example.com" }],
    ["https://x.org/a?b=1),", { text: "https://x.org/a?b=1", url: "https://x.org/a?b=1" }],
    ["(http://a.b)", null],
    ["example.com", null],
    ["javascript:alert(1)", null],
  ])("links the typed word %s", (word, want) => {
    expect(linkForWord(word)).toEqual(want);
  });
});
