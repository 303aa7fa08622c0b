// The "Ask anything" view: questions about the whole library, one folder or one document, or with
// no library context. Answers stream in; citations open the cited transcript at the cited moment,
// navigation links open views and settings categories, and the passages an answer was based on are
// listed under it. Conversations are library threads that can be resumed or deleted.
import { History, MessageSquarePlus, Send } from "lucide-react";
import { useEffect, useMemo, useState } from "react";

import { errorText } from "../../ipc/invoke";
import { useRemoteConsentGate, withConsentOnce, type ConsentOnce } from "../llm/consent";
import { prewarmModels } from "../models/api";
import { chatWithLibraryStreaming, deleteLibraryChatThread, getChatThread, getChatThreadMessages, listLibraryChatThreads, type LibrarySource } from "./api";
import type { PieceRenderer } from "./ChatMarkdown";
import { MessageList, ThreadHistory } from "./ChatParts";
import { libraryPieces, type NavTarget } from "./markers";
import { sortThreads, useChatTurn, withSummary, type ThreadSummary } from "./turn";

import "./chat.css";

export type ContextMode = "library" | "none";

export type { LibrarySource };

export interface JobOption {
  id: string;
  name: string;
  source_kind: string;
}

export interface FolderLike {
  id: string;
  name: string;
  parent_id: string | null;
}

export const LIBRARY_QUESTIONS = [
  "What decisions were made in my recent meetings?",
  "List open action items with owners across all transcripts.",
  "What did we say about pricing, and when?",
];

// The folder tree flattened into paths: roots first, children sorted by name right after their
// parent, names joined by " › ".
export function folderPaths(folders: readonly FolderLike[]): { id: string; path: string }[] {
  const known = new Set(folders.map((f) => f.id));
  const children = new Map<string | null, FolderLike[]>();
  for (const f of folders) {
    const parent = f.parent_id !== null && known.has(f.parent_id) ? f.parent_id : null;
    children.set(parent, [...(children.get(parent) ?? []), f]);
  }
  const out: { id: string; path: string }[] = [];
  const seen = new Set<string>();
  const walk = (parent: string | null, prefix: string) => {
    const list = [...(children.get(parent) ?? [])].sort((a, b) => a.name.localeCompare(b.name));
    for (const f of list) {
      if (seen.has(f.id)) continue;
      seen.add(f.id);
      const path = prefix === "" ? f.name : `${prefix} › ${f.name}`;
      out.push({ id: f.id, path });
      walk(f.id, path);
    }
  };
  walk(null, "");
  return out;
}

// The request of one turn: scope and filter only in library mode.
export function libraryRequest(
  threadId: string,
  query: string,
  streamId: string,
  mode: ContextMode,
  folder: string | null,
  document: string | null,
) {
  return {
    thread_id: threadId,
    query,
    stream_id: streamId,
    context_mode: mode,
    folder_scope: mode === "library" && folder !== null ? [folder] : null,
    speaker_filter: null,
    job_filter: mode === "library" && document !== null ? [document] : null,
  };
}

export function AskAnythingView({
  folders,
  defaultFolder,
  jobs,
  onCite,
  onNavigate,
}: {
  folders: readonly FolderLike[];
  defaultFolder: string | null;
  jobs: readonly JobOption[];
  onCite(jobId: string, seconds: number): void;
  onNavigate(target: NavTarget): void;
}) {
  const turn = useChatTurn();
  const [tab, setTab] = useState<"chat" | "history">("chat");
  const [threads, setThreads] = useState<ThreadSummary[]>([]);
  const [resuming, setResuming] = useState<string | null>(null);
  const [input, setInput] = useState("");
  const [mode, setMode] = useState<ContextMode>("library");
  const [folder, setFolder] = useState<string | null>(defaultFolder);
  const [documentId, setDocumentId] = useState<string | null>(null);
  const [sources, setSources] = useState<LibrarySource[]>([]);
  const [speakers, setSpeakers] = useState<string[]>([]);
  const [locked, setLocked] = useState(false);
  const { gate, dialog } = useRemoteConsentGate();

  const paths = useMemo(() => folderPaths(folders), [folders]);
  const documents = useMemo(() => jobs.filter((j) => j.source_kind === "document").sort((a, b) => a.name.localeCompare(b.name)), [jobs]);
  const jobNames = useMemo(() => new Map(jobs.map((j) => [j.id, j.name])), [jobs]);
  const started = turn.messages.length > 0;

  const reloadThreads = async () => {
    try {
      setThreads(sortThreads((await listLibraryChatThreads()) ?? []));
    } catch (e) {
      console.error("[chat] list library threads failed:", errorText(e));
    }
  };

  useEffect(() => {
    prewarmModels("askAnything").catch(() => {});
    void reloadThreads();
  }, []);

  const afterTurn = async (threadId: string | null) => {
    if (threadId === null) return reloadThreads();
    try {
      const summary = await getChatThread(threadId);
      if (summary) setThreads((list) => withSummary(list, summary));
    } catch {
      await reloadThreads();
    }
  };

  const send = (question: string) => {
    const text = question.trim();
    if (text === "" || turn.pending) return;
    const go = (once: ConsentOnce) =>
      turn
        .send(text, {
          start: (threadId, streamId) =>
            chatWithLibraryStreaming(withConsentOnce(libraryRequest(threadId, text, streamId, mode, folder, documentId), once)),
          onAccepted: (r) => {
            setSources(r?.sources ?? []);
            setSpeakers(r?.auto_detected_speakers ?? []);
          },
          onEnd: (threadId) => void afterTurn(threadId),
        })
        .then((accepted) => {
          if (accepted) setInput((now) => (now.trim() === text ? "" : now));
        });
    // Library passages leave the machine only in library mode.
    if (mode === "library") gate(go);
    else void go(null);
  };

  const newChat = () => {
    turn.reset();
    setSources([]);
    setSpeakers([]);
    setLocked(false);
    setTab("chat");
  };

  const resume = async (threadId: string) => {
    setResuming(threadId);
    try {
      const stored = (await getChatThreadMessages(threadId)) ?? [];
      const summary = threads.find((t) => t.id === threadId);
      turn.load(threadId, stored);
      setMode(summary?.context_mode === "none" ? "none" : "library");
      setSources([]);
      setSpeakers([]);
      setLocked(true);
      setTab("chat");
    } catch (e) {
      console.error("[chat] resume failed:", errorText(e));
    } finally {
      setResuming(null);
    }
  };

  const remove = (threadId: string) => {
    if (resuming === threadId) return;
    setThreads((list) => list.filter((t) => t.id !== threadId));
    if (turn.threadId === threadId) newChat();
    deleteLibraryChatThread(threadId).catch((e) => {
      console.error("[chat] delete library thread failed:", errorText(e));
      void reloadThreads();
    });
  };

  const render: PieceRenderer = (pieces, key) =>
    pieces.map((p, i) => {
      const k = `${key}-${i}`;
      if (typeof p === "string") return p;
      if (p.kind === "citation") {
        return (
          <button key={k} type="button" className="chat-marker" title={p.title} onClick={() => onCite(p.jobId, p.seconds)}>
            {p.label}
          </button>
        );
      }
      if (p.kind === "unknown-job") {
        return (
          <span key={k} className="chat-unknown" title="Not in your library">
            {p.raw}
          </span>
        );
      }
      if (p.kind === "nav") {
        return (
          <button key={k} type="button" className="chat-marker" title={p.label} onClick={() => onNavigate(p.target)}>
            → {p.label}
          </button>
        );
      }
      return p.raw;
    });

  const split = (text: string) => libraryPieces(text, jobNames, mode === "library");
  const blank = input.trim() === "";
  const empty =
    mode === "library" ? (
      <div className="chat-try">
        {LIBRARY_QUESTIONS.map((q) => (
          <button key={q} type="button" className="btn chat-suggestion" disabled={turn.pending} onClick={() => send(q)}>
            {q}
          </button>
        ))}
      </div>
    ) : null;

  const footer = (
    <>
      {speakers.length > 0 ? (
        <div className="ask-speakers">
          <span className="muted">Filtered to</span>
          {speakers.map((s) => (
            <span key={s} className="chip">
              {s}
            </span>
          ))}
        </div>
      ) : null}
      {sources.length > 0 ? (
        <details className="ask-sources">
          <summary>Sources ({sources.length})</summary>
          <ul>
            {sources.map((s, i) => (
              <li key={`${s.job_id}-${i}`}>
                <button type="button" className="ask-source" onClick={() => onCite(s.job_id, s.start_seconds)}>
                  <span>
                    {s.job_name}
                    {s.folder_name ? ` · ${s.folder_name}` : ""}
                    {s.speaker_display_name ? ` · ${s.speaker_display_name}` : ""}
                  </span>
                  <span className="ask-source-text">{s.text}</span>
                </button>
              </li>
            ))}
          </ul>
        </details>
      ) : null}
    </>
  );

  return (
    <section className="ask-view" aria-label="Ask anything">
      <header className="ask-header">
        <h1 className="view-title">Ask anything</h1>
        <select
          className="input"
          aria-label="Context"
          title="Locked after the first message"
          value={mode}
          disabled={started}
          onChange={(e) => setMode(e.target.value as ContextMode)}
        >
          <option value="library">My library</option>
          <option value="none">No context</option>
        </select>
        {mode === "library" ? (
          locked ? (
            <span className="ask-badge">Scope locked</span>
          ) : (
            <>
              <select
                className="input"
                aria-label="Project scope"
                value={folder ?? ""}
                disabled={started}
                onChange={(e) => setFolder(e.target.value === "" ? null : e.target.value)}
              >
                <option value="">All projects</option>
                {paths.map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.path}
                  </option>
                ))}
              </select>
              {documents.length > 0 ? (
                <select
                  className="input"
                  aria-label="Document"
                  value={documentId ?? ""}
                  disabled={started}
                  onChange={(e) => setDocumentId(e.target.value === "" ? null : e.target.value)}
                >
                  <option value="">Any source</option>
                  {documents.map((d) => (
                    <option key={d.id} value={d.id}>
                      {d.name}
                    </option>
                  ))}
                </select>
              ) : null}
            </>
          )
        ) : null}
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Start a new conversation" title="New chat" onClick={newChat}>
          <MessageSquarePlus size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          className={`btn btn-ghost${tab === "history" ? " is-active" : ""}`}
          aria-pressed={tab === "history"}
          title={threads.length > 0 ? `History (${threads.length})` : "History"}
          onClick={() => setTab(tab === "history" ? "chat" : "history")}
        >
          <History size={15} aria-hidden="true" />
          {threads.length > 0 ? `History (${threads.length})` : "History"}
        </button>
      </header>
      {tab === "history" ? (
        <ThreadHistory threads={threads} resuming={resuming} onResume={(id) => void resume(id)} onDelete={remove} />
      ) : (
        <>
          <MessageList messages={turn.messages} pending={turn.pending} split={split} render={render} empty={empty} footer={footer} />
          {turn.error ? (
            <p className="error-text chat-error" role="alert">
              {turn.error}
            </p>
          ) : null}
          <form
            className="chat-input-row"
            data-toast-clear=""
            onSubmit={(e) => {
              e.preventDefault();
              send(input);
            }}
          >
            <textarea
              className="input chat-input"
              aria-label="Ask anything"
              placeholder="Ask anything…"
              rows={2}
              autoFocus
              value={input}
              disabled={turn.pending}
              onChange={(e) => setInput(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
                  e.preventDefault();
                  send(input);
                }
              }}
            />
            {turn.pending ? (
              <button type="button" className="btn btn-ghost" onClick={turn.cancel}>
                Stop
              </button>
            ) : null}
            <button type="submit" className="btn btn-primary btn-icon" aria-label="Send" title="Send" disabled={blank || turn.pending}>
              <Send size={15} aria-hidden="true" />
            </button>
          </form>
        </>
      )}
      {dialog}
    </section>
  );
}
