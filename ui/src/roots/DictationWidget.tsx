// The dictation widget's root: a small pill on a transparent window that follows a dictation
// (starting the mic, listening with a level bar, thinking) and pastes its text, showing a card when
// the paste or the dictation fails.
import { ClipboardCheck, Loader2, Mic, ShieldAlert, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";

import { dictationAccessibilitySettingsUrl } from "../features/capture/api";
import { cancelDictation, dictationSnapshot, pasteDictationText } from "../features/dictation/api";
import {
  ERROR_CLOSE_MS,
  HIDDEN,
  LEFT_ON_CLIPBOARD,
  NOTICE_CLOSE_MS,
  ON_CLIPBOARD,
  PasteGuard,
  afterPhase,
  copiedToClipboard,
  leftOnClipboard,
  levelWidthPercent,
  pasteFailure,
  type WidgetState,
} from "../features/dictation/widget";
import { DICTATION_EVENT, DICTATION_LEVEL, DICTATION_STATE_CHANGED, onEvent } from "../ipc/events";
import { hideWindow, openUrl, showWindow } from "../ipc/framework";
import { errorText } from "../ipc/invoke";
import { isMacPlatform } from "../prefs";
import "./popups.css";

const WINDOW = "dictation-widget" as const;
// Where no settings page grants the paste keystroke (an empty address), the card says what the
// paste needs instead.
const NO_SETTINGS_PAGE_TEXT = "Paste needs an X11 session with the XTest extension.";

export default function DictationWidget() {
  const [state, setStateRaw] = useState<WidgetState>(HIDDEN);
  const [level, setLevel] = useState(0);
  const [entering, setEntering] = useState(false);
  // The settings address for the accessibility card: undefined until asked, "" when there is none.
  const [settingsUrl, setSettingsUrl] = useState<string | undefined>(undefined);
  const stateRef = useRef<WidgetState>(HIDDEN);
  const guard = useRef(new PasteGuard());
  const lastText = useRef<string | null>(null);
  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const setState = useCallback((next: WidgetState | ((s: WidgetState) => WidgetState)) => {
    const value = typeof next === "function" ? next(stateRef.current) : next;
    stateRef.current = value;
    setStateRaw(value);
  }, []);

  const clearCloseTimer = () => {
    if (closeTimer.current !== null) clearTimeout(closeTimer.current);
    closeTimer.current = null;
  };
  const hideAll = useCallback(() => {
    clearCloseTimer();
    setState(HIDDEN);
    hideWindow(WINDOW).catch(() => {});
  }, [setState]);
  const closeLater = useCallback(
    (after: number = ERROR_CLOSE_MS) => {
      clearCloseTimer();
      closeTimer.current = setTimeout(() => {
        closeTimer.current = null;
        hideAll();
      }, after);
    },
    [hideAll],
  );

  const paste = useCallback(
    async (text: string) => {
      if (!guard.current.admit(text, Date.now())) return;
      lastText.current = text;
      try {
        const answer = await pasteDictationText(text);
        if (answer === LEFT_ON_CLIPBOARD) {
          showWindow(WINDOW).catch(() => {});
          setState(leftOnClipboard());
          closeLater();
        } else if (answer === ON_CLIPBOARD) {
          showWindow(WINDOW).catch(() => {});
          setState(copiedToClipboard(isMacPlatform()));
          closeLater(NOTICE_CLOSE_MS);
        } else if (stateRef.current.kind === "error") {
          // A Retry that went through: the card and its window go.
          hideAll();
        } else {
          setState(HIDDEN);
        }
      } catch (e) {
        const card = pasteFailure(errorText(e));
        showWindow(WINDOW).catch(() => {});
        setState(card);
        if (!card.needsAccessibility) closeLater();
        else clearCloseTimer();
      }
    },
    [setState, closeLater, hideAll],
  );

  useEffect(() => {
    // Set by the first phase event: a snapshot answered after it is older than what it said.
    let heard = false;
    const unlisten = [
      onEvent(DICTATION_STATE_CHANGED, (p) => {
        heard = true;
        const phase = p?.phase;
        setState((s) => afterPhase(s, phase));
        if (phase === "idle" || phase === "aborted") setLevel(0);
      }),
      onEvent(DICTATION_LEVEL, (l) => {
        if (typeof l === "number") setLevel(l);
      }),
      onEvent(DICTATION_EVENT, (p) => {
        if (!p) return;
        if (p.event === "result") {
          if (typeof p.text === "string") void paste(p.text);
          return;
        }
        showWindow(WINDOW).catch(() => {});
        setState({ kind: "error", title: String(p.title ?? ""), message: String(p.message ?? ""), needsAccessibility: false, retry: false });
        closeLater();
      }),
    ];
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      const s = stateRef.current;
      if (s.kind === "error" || s.kind === "notice") hideWindow(WINDOW).catch(() => {});
      else if (s.kind !== "hidden") cancelDictation().catch(() => {});
      clearCloseTimer();
      setState(HIDDEN);
    };
    window.addEventListener("keydown", onKey);
    // Subscribed now: what happened before is learnt from the back end, a result not yet pasted
    // included (the first dictation may finish before this page listens).
    let live = true;
    dictationSnapshot().then(
      (snap) => {
        if (!live || !snap || typeof snap !== "object") return;
        if (!heard) setState((st) => afterPhase(st, snap.phase));
        const pending = snap.pending_text;
        if (typeof pending === "string" && pending !== "") void paste(pending);
      },
      () => {},
    );
    return () => {
      live = false;
      unlisten.forEach((u) => u());
      window.removeEventListener("keydown", onKey);
      clearCloseTimer();
    };
  }, [paste, setState, closeLater]);

  // Fade in whenever the pill leaves hidden.
  const visible = state.kind !== "hidden";
  useEffect(() => {
    if (!visible) return;
    setEntering(true);
    const frame = requestAnimationFrame(() => setEntering(false));
    return () => cancelAnimationFrame(frame);
  }, [visible]);

  const access = state.kind === "error" && state.needsAccessibility;
  useEffect(() => {
    if (!access) return;
    let live = true;
    dictationAccessibilitySettingsUrl().then(
      (u) => live && setSettingsUrl(typeof u === "string" ? u : ""),
      () => live && setSettingsUrl(""),
    );
    return () => {
      live = false;
    };
  }, [access]);

  if (state.kind === "hidden") return null;
  const cls = `popup-card dictation-widget${entering ? " entering" : ""}`;

  if (state.kind === "error") {
    let message = state.message;
    let tooltip: string | undefined;
    let action = null;
    if (state.needsAccessibility) {
      tooltip = state.message;
      if (settingsUrl) {
        message = "Allow Talvora in System Settings";
        action = (
          <button type="button" className="btn btn-primary" onClick={() => void openUrl(settingsUrl).catch(() => {})}>
            Open
          </button>
        );
      } else if (settingsUrl === "") {
        message = NO_SETTINGS_PAGE_TEXT;
      }
    } else if (state.retry) {
      action = (
        <button type="button" className="btn" onClick={() => lastText.current !== null && void paste(lastText.current)}>
          Retry
        </button>
      );
    }
    return (
      <div className={cls} data-testid="dictation-widget" data-state="error" role="alert">
        <ShieldAlert size={18} className="pill-shield" aria-hidden="true" />
        <div className="pill-text">
          <span className="pill-title">{state.title}</span>
          <span className="pill-message" title={tooltip}>
            {message}
          </span>
        </div>
        {action}
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Dismiss" title="Dismiss" onClick={hideAll}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    );
  }

  if (state.kind === "notice") {
    return (
      <div className={cls} data-testid="dictation-widget" data-state="notice" role="status">
        <ClipboardCheck size={18} className="pill-done" aria-hidden="true" />
        <div className="pill-text">
          <span className="pill-title">{state.title}</span>
          <span className="pill-message">{state.message}</span>
        </div>
        <button type="button" className="btn btn-ghost btn-icon" aria-label="Dismiss" title="Dismiss" onClick={hideAll}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>
    );
  }

  if (state.kind === "inferring") {
    return (
      <div className={cls} data-testid="dictation-widget" data-state="inferring" role="status">
        <Loader2 size={18} className="pill-thinking spin" aria-hidden="true" />
        <span className="pill-title">Thinking…</span>
      </div>
    );
  }

  const live = state.kind === "listening" || state.kind === "recording";
  return (
    <div className={cls} data-testid="dictation-widget" data-state={state.kind} role="status">
      <span className={live ? "pill-mic live" : "pill-mic"} aria-hidden="true">
        <Mic size={18} />
      </span>
      <div className="pill-text">
        <span className="pill-title">{state.kind === "starting" ? "Starting mic…" : state.kind === "listening" ? "Listening…" : "Recording"}</span>
        {live ? (
          <div className="pill-level" role="meter" aria-label="Level" aria-valuemin={0} aria-valuemax={100} aria-valuenow={levelWidthPercent(level)}>
            <div className="pill-level-fill" style={{ width: `${levelWidthPercent(level)}%` }} />
          </div>
        ) : null}
      </div>
      <span className="pill-hint">Esc</span>
    </div>
  );
}
