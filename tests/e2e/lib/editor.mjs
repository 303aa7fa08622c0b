// Helpers for driving the transcript editor from a test.

// Puts the caret (or a selection of `length` characters) at `offset` of a paragraph's text, as a
// click would, and lets the editor take the new selection.
export async function place(page, segmentId, offset, length = 0) {
  await page.locator(".transcript-editor").focus();
  await page.evaluate(
    ([id, at, n]) => {
      const text = document.querySelector(`article[data-segment-id="${id}"] .paragraph-text`);
      const walker = document.createTreeWalker(text, NodeFilter.SHOW_TEXT);
      const point = (off) => {
        let left = off;
        let last = null;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
          if (!node.parentElement.closest("[data-slate-string]")) continue;
          last = node;
          if (left <= node.length) return [node, left];
          left -= node.length;
        }
        return [last, last.length];
      };
      const [a, ao] = point(at);
      walker.currentNode = text;
      const [b, bo] = point(at + n);
      window.getSelection().setBaseAndExtent(a, ao, b, bo);
    },
    [segmentId, offset, length],
  );
  // The editor reads the selection from its change events, which it spaces out.
  await page.waitForTimeout(400);
}
