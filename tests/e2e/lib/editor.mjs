// Helpers for driving the transcript editor from a test.

// Puts the caret (or a selection of `length` characters) at `offset` of a paragraph's text, as a
// click would, and lets the editor take the new selection. The editor reads the selection from its
// change events, which it spaces out; a render before it has read them (a save's answer arriving,
// say) puts its older selection back into the page. So the selection is set again until it holds.
export async function place(page, segmentId, offset, length = 0) {
  await page.locator(".transcript-editor").focus();
  for (let attempt = 0; attempt < 5; attempt++) {
    const held = await page.evaluate(
      async ([id, at, n]) => {
        const text = () => document.querySelector(`article[data-segment-id="${id}"] .paragraph-text`);
        // The text nodes of the paragraph's own strings, in order.
        const strings = () => {
          const walker = document.createTreeWalker(text(), NodeFilter.SHOW_TEXT);
          const out = [];
          for (let node = walker.nextNode(); node; node = walker.nextNode())
            if (node.parentElement.closest("[data-slate-string]")) out.push(node);
          return out;
        };
        const point = (off) => {
          let left = off;
          const nodes = strings();
          for (const node of nodes) {
            if (left <= node.length) return [node, left];
            left -= node.length;
          }
          const last = nodes[nodes.length - 1];
          return [last, last.length];
        };
        const offsetOf = (node, off) => {
          let before = 0;
          for (const n of strings()) {
            if (n === node) return before + off;
            before += n.length;
          }
          return -1;
        };
        const [a, ao] = point(at);
        const [b, bo] = point(at + n);
        window.getSelection().setBaseAndExtent(a, ao, b, bo);
        const [from, to] = [offsetOf(a, ao), offsetOf(b, bo)];
        for (const wait of [400, 150]) {
          await new Promise((r) => setTimeout(r, wait));
          const s = window.getSelection();
          if (offsetOf(s.anchorNode, s.anchorOffset) !== from || offsetOf(s.focusNode, s.focusOffset) !== to) return false;
        }
        return true;
      },
      [segmentId, offset, length],
    );
    if (held) return;
  }
  throw new Error(`the caret would not stay at ${offset} of paragraph ${segmentId}`);
}
