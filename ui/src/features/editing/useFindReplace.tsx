// Find and replace in the transcript editor. The query and options last as long as the editor; hits
// show only while the bar is open.
import { useEffect, useMemo, useRef, useState } from "react";
import { Editor, Transforms } from "slate";

import type { ParagraphElement } from "./document";
import { FindBar, type FindState } from "./EditorTools";
import { clampIndex, findMatches, wrapNext, wrapPrevious, type Match } from "./find";

export interface FindReplaceDeps {
  editor: Editor;
  findOpen: boolean;
  readOnly: boolean;
  // Changes whenever the bar should take the focus.
  findFocus: number;
  onFindClose?(): void;
  // Whether the view follows playback; a hit brought to the centre stops that.
  follow: { current: boolean };
  // Brings a paragraph to the centre.
  centre(segmentId: number): void;
}

export function useFindReplace({ editor, findOpen, readOnly, findFocus, onFindClose, follow, centre }: FindReplaceDeps) {
  const [find, setFind] = useState<FindState>({ query: "", replacement: "", matchCase: false, wholeWord: false, index: 0 });
  const [textVersion, setTextVersion] = useState(0);
  const findLive = findOpen && find.query !== "";
  const findLiveRef = useRef(findLive);
  findLiveRef.current = findLive;
  const matches = useMemo<Match[]>(
    () =>
      findLive
        ? findMatches(
            (editor.children as ParagraphElement[]).map((p) => p.children.map((c) => c.text).join("")),
            find.query,
            { matchCase: find.matchCase, wholeWord: find.wholeWord },
          )
        : [],
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [editor, findLive, find.query, find.matchCase, find.wholeWord, textVersion],
  );
  const currentMatch = clampIndex(find.index, matches.length);
  const hitsByParagraph = useMemo(() => {
    const m = new Map<number, { start: number; end: number; current: boolean }[]>();
    matches.forEach((x, i) => m.set(x.paragraph, [...(m.get(x.paragraph) ?? []), { start: x.start, end: x.end, current: i === currentMatch }]));
    return m;
  }, [matches, currentMatch]);
  const currentHit = matches[currentMatch];
  const currentHitSegment = currentHit ? (editor.children[currentHit.paragraph] as ParagraphElement | undefined)?.segmentId : undefined;
  useEffect(() => {
    if (currentHitSegment === undefined) return;
    follow.current = false;
    centre(currentHitSegment);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentHitSegment, currentMatch, find.query]);
  const replaceAt = (list: readonly Match[]) => {
    Editor.withoutNormalizing(editor, () => {
      for (const m of [...list].sort((a, b) => b.paragraph - a.paragraph || b.start - a.start)) {
        const at = { anchor: { path: [m.paragraph, 0], offset: m.start }, focus: { path: [m.paragraph, 0], offset: m.end } };
        if (find.replacement === "") Transforms.delete(editor, { at });
        else Transforms.insertText(editor, find.replacement, { at });
      }
    });
  };
  const findBar = findOpen ? (
    <FindBar
      state={find}
      count={matches.length}
      editable={!readOnly}
      focusToken={findFocus}
      onChange={(patch) => setFind((f) => ({ ...f, ...patch }))}
      onNext={() => setFind((f) => ({ ...f, index: wrapNext(clampIndex(f.index, matches.length), matches.length) }))}
      onPrevious={() => setFind((f) => ({ ...f, index: wrapPrevious(clampIndex(f.index, matches.length), matches.length) }))}
      onReplace={() => {
        if (currentHit) replaceAt([currentHit]);
      }}
      onReplaceAll={() => {
        replaceAt(matches);
        setFind((f) => ({ ...f, index: 0 }));
      }}
      onClose={() => onFindClose?.()}
    />
  ) : null;
  return { findLiveRef, setTextVersion, hitsByParagraph, findBar };
}
