import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { NotesEditor } from "../src/features/notes/NotesEditor";

afterEach(cleanup);

describe("notes editor", () => {
  it("numbers each numbered item after the numbered items directly before it, and draws every block kind", () => {
    render(<NotesEditor label="Notes" markdown={"1. a\n7. b\n- c\n1. d\n# H\n- [x] done\n> q\n---\n[site](https://x.org) and [bad](javascript:x)"} />);
    const box = screen.getByRole("textbox", { name: "Notes" });
    expect([...box.querySelectorAll(".nb-numbered")].map((e) => e.getAttribute("data-number"))).toEqual(["1.", "2.", "1."]);
    expect(box.querySelector("h1")?.textContent).toBe("H");
    expect(box.querySelector(".notes-todo-done input")).toHaveProperty("checked", true);
    expect(box.querySelector("blockquote")?.textContent).toBe("q");
    expect(box.querySelector("hr")).not.toBeNull();
    expect([...box.querySelectorAll("a")].map((a) => a.getAttribute("href"))).toEqual(["https://x.org"]);
    expect(box.textContent).toContain("[bad](javascript:x)");
  });

  it("shows the placeholder on the empty document only and hides the toolbar when read-only", async () => {
    render(
      <>
        <NotesEditor markdown="" placeholder="Empty text" />
        <NotesEditor markdown="# " placeholder="Empty heading" readOnly />
      </>,
    );
    // Both placeholders are decided together, a moment after the first draw.
    expect(await screen.findByText("Empty text")).toBeTruthy();
    expect(screen.queryByText("Empty heading")).toBeNull();
    expect(screen.getAllByRole("toolbar", { name: "Formatting" })).toHaveLength(1);
  });
});
