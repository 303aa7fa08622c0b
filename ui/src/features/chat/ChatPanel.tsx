// The side panel of an open transcript in which the user asks about it: answers stream in as
// Markdown whose time markers seek the media, a history of threads per job, copy and Word export
// per answer, and a separator on the left edge that resizes the panel.
import { History, Plus, Send, X } from "lucide-react";
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";

import { openDialog, revealItemInDir } from "../../ipc/framework";
import { errorText } from "../../ipc/invoke";
import { useRemoteConsentGate, withConsentOnce } from "../llm/consent";
import { prewarmModels } from "../models/api";
import { SettingsLink } from "../settings/SettingsLink";
import { usePlayback } from "../playback/playback";
import { chatWithTranscriptStreaming, deleteChatThread, exportChatToDocx, getChatThread, getChatThreadMessages, listChatThreads } from "./api";
import { MessageList, ThreadHistory } from "./ChatParts";
import type { PieceRenderer } from "./ChatMarkdown";
import { REDIRECT_TEXTS, redirectFor, transcriptPieces, type Redirect } from "./markers";
import { sortThreads, useChatTurn, withSummary, type ChatMessage, type ThreadSummary } from "./turn";
import { useTimedText } from "../../components/useTimedText";

export const CHAT_WIDTH_KEY = "talvora.editor.chatPanelWidth";
export const CHAT_WIDTH_DEFAULT = 448;
const CHAT_WIDTH_MIN = 384;

export function clampChatWidth(width: number, windowWidth: number): number {
  const max = Math.max(CHAT_WIDTH_MIN, Math.min(576, windowWidth * 0.6));
  if (!Number.isFinite(width)) return CHAT_WIDTH_DEFAULT;
  return Math.round(Math.min(max, Math.max(CHAT_WIDTH_MIN, width)));
}

function storedWidth(): number {
  try {
    const text = localStorage.getItem(CHAT_WIDTH_KEY);
    if (text !== null && text.trim() !== "") return clampChatWidth(Number(text), window.innerWidth);
  } catch {
    // Storage refused: the default.
  }
  return clampChatWidth(CHAT_WIDTH_DEFAULT, window.innerWidth);
}

export const TRY_QUESTIONS = [
  "Summarize the main topics discussed.",
  "List action items with owners and timecodes.",
  "Create a table of all brand or product names mentioned and their sentiment.",
  "Where does each speaker talk about pricing?",
];

// The text before an answer: the question the answer replies to.
export function questionBefore(messages: readonly ChatMessage[], index: number): string {
  for (let i = index - 1; i >= 0; i--) if (messages[i].role === "user") return messages[i].content;
  return "(no question)";
}

function AnswerActions({ jobId, jobName, question, answer }: { jobId: string; jobName: string; question: string; answer: string }) {
  const [copied, setCopied] = useTimedText(1500);
  const [failed, setFailed] = useTimedText(3000);
  // Where the last export went; it stays until the next one, so it can be read in full.
  const [saved, setSaved] = useState<string | null>(null);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(answer);
      setCopied("Copied");
    } catch {
      setCopied("Copy failed");
    }
  };
  const exportDocx = async () => {
    try {
      const dir = await openDialog({ directory: true, multiple: false });
      if (dir === null || Array.isArray(dir)) return;
      setSaved(null);
      const written = await exportChatToDocx({ job_id: jobId, job_name: jobName, question, answer_markdown: answer, dest_dir: dir });
      setSaved(`Saved to ${written.path}`);
      await revealItemInDir(written.path);
    } catch (e) {
      console.error("[chat] export failed:", errorText(e));
      setFailed("Export failed");
    }
  };
  return (
    <>
      <button type="button" className="btn btn-ghost btn-tiny" title="Copy as Markdown" onClick={() => void copy()}>
        Copy as MD
      </button>
      <button type="button" className="btn btn-ghost btn-tiny" title="Export this answer as a Word document" onClick={() => void exportDocx()}>
        Export as DOCX
      </button>
      <span role="status" className="muted chat-flash">
        {copied ?? failed ?? saved ?? ""}
      </span>
    </>
  );
}

export function ChatPanel({
  jobId,
  jobName,
  onClose,
  onSeek,
  onOpenFeature,
}: {
  jobId: string;
  jobName: string;
  onClose(): void;
  // Asks the view to move the media (and the text) to a time.
  onSeek(seconds: number): void;
  // Opens the feature a question was redirected to.
  onOpenFeature?(feature: Redirect): void;
}) {
  const turn = useChatTurn();
  const playback = usePlayback();
  const [input, setInput] = useState("");
  const [tab, setTab] = useState<"chat" | "history">("chat");
  const [threads, setThreads] = useState<ThreadSummary[]>([]);
  const [resuming, setResuming] = useState<string | null>(null);
  const [redirect, setRedirect] = useState<{ kind: Redirect; question: string } | null>(null);
  const [mode, setMode] = useState<string | null>(null);
  const [hintClosed, setHintClosed] = useState(false);
  const [width, setWidth] = useState(storedWidth);
  const { gate, dialog } = useRemoteConsentGate();
  const panel = useRef<HTMLElement>(null);
  const dragging = useRef(false);
  const inputRef = useRef<HTMLTextAreaElement>(null);

  const refreshThreads = async (openHistory: boolean) => {
    try {
      const list = sortThreads((await listChatThreads(jobId)) ?? []);
      setThreads(list);
      if (openHistory && list.length > 0) setTab("history");
    } catch (e) {
      console.error("[chat] list threads failed:", errorText(e));
    }
  };

  // The chat's models start loading as soon as the panel opens; a failure only costs speed.
  useEffect(() => {
    prewarmModels("chat").catch(() => {});
  }, []);

  // A new job starts afresh.
  useEffect(() => {
    turn.reset();
    setInput("");
    setTab("chat");
    setThreads([]);
    setRedirect(null);
    setMode(null);
    void refreshThreads(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [jobId]);

  // The width is stored a moment after the last change.
  useEffect(() => {
    const t = setTimeout(() => {
      try {
        localStorage.setItem(CHAT_WIDTH_KEY, String(width));
      } catch {
        // Not stored: the width holds for this session.
      }
    }, 250);
    return () => clearTimeout(t);
  }, [width]);

  const refreshSummary = async (threadId: string) => {
    try {
      const summary = await getChatThread(threadId);
      if (summary) setThreads((list) => withSummary(list, summary));
    } catch (e) {
      console.error("[chat] thread summary failed:", errorText(e));
    }
  };

  const send = (question: string) => {
    const text = question.trim();
    if (text === "" || turn.pending) return;
    setRedirect(null);
    gate((once) =>
      turn
        .send(text, {
          start: (threadId, streamId) =>
            chatWithTranscriptStreaming(withConsentOnce({ job_id: jobId, thread_id: threadId, query: text, stream_id: streamId }, once)),
          onAccepted: (r) => {
            setMode(r?.mode ?? null);
            setHintClosed(false);
          },
          onEnd: (threadId) => void refreshSummary(threadId),
        })
        .then((accepted) => {
          if (accepted) setInput((now) => (now.trim() === text ? "" : now));
        }),
    );
  };

  const ask = (question: string) => {
    const text = question.trim();
    if (text === "" || turn.pending) return;
    const r = redirectFor(text);
    if (r !== null) {
      setRedirect({ kind: r, question: text });
      return;
    }
    send(text);
  };

  const resume = async (threadId: string) => {
    setResuming(threadId);
    try {
      const stored = (await getChatThreadMessages(threadId)) ?? [];
      turn.load(threadId, stored);
      setMode(null);
      setRedirect(null);
      setTab("chat");
    } catch (e) {
      turn.setError(errorText(e));
    } finally {
      setResuming(null);
    }
  };

  const remove = (threadId: string) => {
    setThreads((list) => list.filter((t) => t.id !== threadId));
    if (turn.threadId === threadId) turn.reset();
    deleteChatThread(jobId, threadId).catch((e) => {
      console.error("[chat] delete thread failed:", errorText(e));
      void refreshThreads(false);
    });
  };

  const render: PieceRenderer = (pieces, key) =>
    pieces.map((p, i) => {
      if (typeof p === "string") return p;
      if (p.kind === "time") {
        return (
          <button
            key={`${key}-${i}`}
            type="button"
            className="chat-marker"
            title={p.title}
            onClick={() => {
              onSeek(p.seconds);
              playback?.play();
            }}
          >
            {p.label}
          </button>
        );
      }
      if (p.kind === "page") {
        return (
          <span key={`${key}-${i}`} className="chat-marker chat-page" title={p.title}>
            {p.label}
          </span>
        );
      }
      return p.raw;
    });

  // Dragging the left edge: the width is the distance from the pointer to the panel's right edge.
  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    dragging.current = true;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    document.body.classList.add("col-resizing");
  };
  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (!dragging.current || !panel.current) return;
    const right = panel.current.getBoundingClientRect().right;
    setWidth(clampChatWidth(right - e.clientX, window.innerWidth));
  };
  const onPointerUp = (e: ReactPointerEvent<HTMLDivElement>) => {
    dragging.current = false;
    e.currentTarget.releasePointerCapture?.(e.pointerId);
    document.body.classList.remove("col-resizing");
  };
  const onSeparatorKey = (e: React.KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    setWidth((w) => clampChatWidth(w + (e.key === "ArrowLeft" ? 16 : -16), window.innerWidth));
  };

  const blank = input.trim() === "";
  const empty = (
    <div className="chat-try">
      <h3 className="chat-try-title">Try</h3>
      {TRY_QUESTIONS.map((q) => (
        <button key={q} type="button" className="btn chat-suggestion" disabled={turn.pending} onClick={() => ask(q)}>
          {q}
        </button>
      ))}
    </div>
  );

  return (
    <aside ref={panel} className="chat-panel" aria-label="Chat" style={{ width }}>
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize chat panel"
        aria-valuenow={width}
        aria-valuemin={CHAT_WIDTH_MIN}
        aria-valuemax={clampChatWidth(Infinity, window.innerWidth)}
        tabIndex={0}
        title="Drag to resize • double-click to reset"
        className="chat-resizer"
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onDoubleClick={() => setWidth(clampChatWidth(CHAT_WIDTH_DEFAULT, window.innerWidth))}
        onKeyDown={onSeparatorKey}
      />
      <header className="chat-header">
        <h2 className="chat-title">Chat</h2>
        <div className="chat-header-actions">
          <button
            type="button"
            className="btn btn-ghost btn-icon btn-tiny"
            aria-label="Start a new thread"
            title="Start a new thread"
            onClick={() => {
              turn.reset();
              setMode(null);
              setRedirect(null);
              setTab("chat");
            }}
          >
            <Plus size={15} aria-hidden="true" />
          </button>
          <button
            type="button"
            className={`btn btn-ghost btn-tiny${tab === "history" ? " is-active" : ""}`}
            aria-pressed={tab === "history"}
            title={threads.length > 0 ? `Thread history (${threads.length})` : "Thread history"}
            onClick={() => setTab(tab === "history" ? "chat" : "history")}
          >
            <History size={15} aria-hidden="true" />
            {threads.length > 0 ? `Thread history (${threads.length})` : "Thread history"}
          </button>
          <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label="Close chat panel" title="Close chat panel" onClick={onClose}>
            <X size={15} aria-hidden="true" />
          </button>
        </div>
      </header>
      {tab === "history" ? (
        <ThreadHistory threads={threads} resuming={resuming} onResume={(id) => void resume(id)} onDelete={remove} />
      ) : (
        <>
          <MessageList
            messages={turn.messages}
            pending={turn.pending}
            split={transcriptPieces}
            render={render}
            empty={empty}
            actions={(m, i) => <AnswerActions jobId={jobId} jobName={jobName} question={questionBefore(turn.messages, i)} answer={m.content} />}
          />
          {mode === "truncated" && !hintClosed ? (
            <div className="chat-hint" role="status">
              <div>
                <p>Answer based on part of the transcript.</p>
                <p className="muted">
                  For the full transcript, re-index the library in <SettingsLink category="ai">Settings</SettingsLink>.
                </p>
              </div>
              <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label="Dismiss hint" onClick={() => setHintClosed(true)}>
                ×
              </button>
            </div>
          ) : null}
          {redirect !== null ? (
            <div className="chat-redirect" role="status">
              <p>{REDIRECT_TEXTS[redirect.kind].notice}</p>
              <div className="chat-redirect-actions">
                <button
                  type="button"
                  className="btn btn-tiny"
                  onClick={() => {
                    setInput("");
                    setRedirect(null);
                    onOpenFeature?.(redirect.kind);
                  }}
                >
                  {REDIRECT_TEXTS[redirect.kind].button}
                </button>
                <button type="button" className="btn btn-ghost btn-tiny" onClick={() => send(redirect.question)}>
                  Ask anyway
                </button>
              </div>
            </div>
          ) : null}
          {turn.error ? (
            <p className="error-text chat-error" role="alert">
              {turn.error}
            </p>
          ) : null}
          <form
            className="chat-input-row"
            onSubmit={(e) => {
              e.preventDefault();
              ask(input);
            }}
          >
            <textarea
              ref={inputRef}
              className="input chat-input"
              aria-label="Ask about this transcript"
              placeholder="Ask about this transcript…"
              rows={2}
              value={input}
              disabled={turn.pending}
              onChange={(e) => {
                setInput(e.target.value);
                setRedirect(null);
              }}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  ask(input);
                }
              }}
            />
            {turn.pending ? (
              <button type="button" className="btn btn-ghost" onClick={turn.cancel}>
                Stop
              </button>
            ) : null}
            <button type="submit" className="btn btn-primary btn-icon" aria-label="Send" title="Send (Enter)" disabled={blank || turn.pending}>
              <Send size={15} aria-hidden="true" />
            </button>
          </form>
        </>
      )}
      {dialog}
    </aside>
  );
}
