// Pieces shared by the transcript chat panel and the ask-anything view: the message list with its
// "Thinking…" placeholder and the thread-history rows.
import { Loader2, Trash2 } from "lucide-react";
import { useEffect, useRef, type ReactNode } from "react";

import { ChatMarkdown, type PieceRenderer } from "./ChatMarkdown";
import type { Piece } from "./markers";
import { awaitingFirstDelta, messageCountText, threadDate, type ChatMessage, type ThreadSummary } from "./turn";

import "./chat.css";

export function MessageList({
  messages,
  pending,
  split,
  render,
  actions,
  empty,
  footer,
}: {
  messages: ChatMessage[];
  pending: boolean;
  split(text: string): Piece[];
  render: PieceRenderer;
  // Under each finished answer; gets the answer and its index in the list.
  actions?(message: ChatMessage, index: number): ReactNode;
  empty?: ReactNode;
  footer?: ReactNode;
}) {
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => {
    end.current?.scrollIntoView?.({ behavior: "smooth", block: "end" });
  }, [messages, pending]);
  const thinking = awaitingFirstDelta({ messages, pending });
  return (
    <div className="chat-messages" role="log" aria-live="polite" aria-label="Conversation">
      {messages.length === 0 && !pending ? empty : null}
      {messages.map((m, i) =>
        m.role === "user" ? (
          <div key={m.id} className="chat-msg chat-user">
            <p>{m.content}</p>
          </div>
        ) : (
          <div key={m.id} className="chat-msg chat-assistant" aria-busy={m.streaming}>
            <ChatMarkdown text={m.content} split={split} render={render} />
            {!m.streaming && actions ? <div className="chat-actions">{actions(m, i)}</div> : null}
          </div>
        ),
      )}
      {thinking ? (
        <div className="chat-msg chat-assistant chat-thinking" role="status">
          <Loader2 size={14} className="spin" aria-hidden="true" /> Thinking…
        </div>
      ) : null}
      {footer}
      <div ref={end} />
    </div>
  );
}

export function ThreadHistory({
  threads,
  resuming,
  onResume,
  onDelete,
}: {
  threads: ThreadSummary[];
  resuming: string | null;
  onResume(id: string): void;
  onDelete(id: string): void;
}) {
  if (threads.length === 0) return <p className="muted chat-empty-history">No chats yet.</p>;
  return (
    <ul className="chat-threads" aria-label="Threads">
      {threads.map((t) => (
        <li key={t.id} className="chat-thread">
          <div
            role="button"
            tabIndex={0}
            className="chat-thread-open"
            aria-busy={resuming === t.id}
            onClick={() => onResume(t.id)}
            onKeyDown={(e) => {
              if (e.key === "Enter" || e.key === " ") {
                e.preventDefault();
                onResume(t.id);
              }
            }}
          >
            <span className="chat-thread-title">{t.title || "Untitled chat"}</span>
            <span className="muted chat-thread-meta">
              {messageCountText(t.message_count)} · {threadDate(t.updated_at)}
            </span>
            {resuming === t.id ? <Loader2 size={14} className="spin" aria-hidden="true" /> : null}
          </div>
          <button
            type="button"
            className="btn btn-ghost btn-icon btn-tiny"
            aria-label="Delete thread"
            title="Delete thread"
            disabled={resuming === t.id}
            onClick={() => onDelete(t.id)}
          >
            <Trash2 size={14} aria-hidden="true" />
          </button>
        </li>
      ))}
    </ul>
  );
}
