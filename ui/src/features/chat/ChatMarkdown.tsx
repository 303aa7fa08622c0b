// An answer of the language model as Markdown with tables and the other extended syntax. Raw HTML
// is never rendered and the tree is sanitised; links show as text with their address as tooltip
// (nothing is followed); markers in the text become buttons through `render`.
import { Children, createElement, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import rehypeSanitize from "rehype-sanitize";
import remarkGfm from "remark-gfm";

import type { Piece } from "./markers";

export type PieceRenderer = (pieces: Piece[], key: string) => ReactNode[];

function transform(children: ReactNode, split: (text: string) => Piece[], render: PieceRenderer, prefix: string): ReactNode {
  return Children.map(children, (child, i) => {
    if (typeof child === "string") {
      const pieces = split(child);
      if (pieces.length === 1 && typeof pieces[0] === "string") return child;
      return render(pieces, `${prefix}${i}`);
    }
    return child;
  });
}

// Elements whose own text may hold markers; code keeps everything as typed.
const TEXT_ELEMENTS = ["p", "li", "td", "th", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "em", "del"] as const;

export function ChatMarkdown({ text, split, render }: { text: string; split(text: string): Piece[]; render: PieceRenderer }) {
  const components: Components = {
    a: ({ href, children }) => (
      <span className="md-link" title={href ?? undefined}>
        {children}
      </span>
    ),
    img: ({ alt }) => <span className="md-link">{alt ?? ""}</span>,
  };
  const table = components as Record<string, unknown>;
  for (const tag of TEXT_ELEMENTS) {
    table[tag] = ({ node: _node, children, ...rest }: { node?: unknown; children?: ReactNode } & Record<string, unknown>) =>
      createElement(tag, rest, transform(children, split, render, tag));
  }
  return (
    <div className="chat-markdown">
      <ReactMarkdown remarkPlugins={[remarkGfm]} rehypePlugins={[rehypeSanitize]} components={components} skipHtml>
        {text}
      </ReactMarkdown>
    </div>
  );
}
