// The "Privacy" panel beside the transcript: the job's codes, the mentions that need a decision,
// the suggestions, the second-pass check and the code table with each code's menu.
import { EyeOff, Eye, MoreHorizontal, X } from "lucide-react";
import { useEffect, useMemo, useRef, useState } from "react";

import { Dialog } from "../../components/Dialog";
import { Menu, MenuItem, MenuLabel, MenuSeparator, SubMenu } from "../../components/Menu";
import { usePiiActions } from "./actions";
import { CATEGORIES, categoryColour, categoryName, shownName, type PiiCategory, type PiiEntity, type PiiFinding } from "./occurrences";
import {
  codeTableText,
  mentionText,
  occurrenceContext,
  otherSpellings,
  panelModel,
  progressText,
  reviewReason,
  skippedNote,
  statsOf,
  summaryLine,
  type PanelModel,
  type PanelParagraph,
} from "./panel";
import type { PiiRun } from "./run";
import { usePiiView } from "./view";
import "../../components/ui.css";
import "./privacy.css";

export function PiiChip({ entity, muted = false }: { entity: Pick<PiiEntity, "label" | "code" | "category">; muted?: boolean }) {
  const colour = categoryColour(entity.category);
  return (
    <span className={muted ? "pii-chip pii-chip-muted" : "pii-chip"} style={muted ? undefined : { borderColor: colour }}>
      <span className="pii-chip-dot" style={{ background: colour }} aria-hidden="true" />
      {shownName(entity)}
    </span>
  );
}

// Writes the code table to the clipboard; a failure is only logged.
export async function copyCodeTable(m: PanelModel) {
  try {
    await navigator.clipboard.writeText(codeTableText(m));
  } catch (e) {
    console.warn("[Talvora] copying the code table failed:", e);
  }
}

const SEVERITY_CLASS: Record<string, string> = { high: "pii-sev-high", medium: "pii-sev-medium" };

export function PrivacyPanel({
  jobId,
  run,
  paragraphs,
  isAudio,
  onJump,
}: {
  jobId: string;
  run: PiiRun;
  // The paragraphs' current texts, in transcript order.
  paragraphs: readonly PanelParagraph[];
  isAudio: boolean;
  // Cursor, media and view to a character offset of a paragraph.
  onJump(segmentId: number, charOffset: number): void;
}) {
  const view = usePiiView(jobId);
  const actions = usePiiActions(jobId);
  const state = run.state;
  const model = useMemo(() => (state ? panelModel(state, paragraphs) : null), [state, paragraphs]);
  const [confirmClear, setConfirmClear] = useState(false);
  if (!state || !model) return null;
  const running = run.running;
  const byId = new Map(state.entities.map((e) => [e.id, e]));
  const note = skippedNote(state.run);
  const codes = view.view === "codes";

  return (
    <aside className="side-panel privacy-panel" aria-label="Privacy" data-testid="privacy-panel">
      <div className="privacy-header">
        <h2 className="privacy-title">Privacy</h2>
        <button
          type="button"
          className="btn btn-tiny"
          aria-pressed={codes}
          title={codes ? "Show the original text" : "Show codes in place of names"}
          onClick={() => view.setView(codes ? "originals" : "codes")}
        >
          {codes ? <EyeOff size={13} aria-hidden="true" /> : <Eye size={13} aria-hidden="true" />}
          {codes ? "Showing codes" : "Showing originals"}
        </button>
        <Menu
          trigger={
            <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label="Privacy actions">
              <MoreHorizontal size={14} aria-hidden="true" />
            </button>
          }
        >
          <MenuItem disabled={running} onSelect={() => void run.find()}>
            {state.has_registry ? "Find more" : "Find personal data"}
          </MenuItem>
          <MenuItem disabled={running || model.coded.length === 0} onSelect={() => void run.check()}>
            Check for anything missed
          </MenuItem>
          <MenuItem disabled={model.coded.length + model.excluded.length === 0} onSelect={() => void copyCodeTable(model)}>
            Copy code table
          </MenuItem>
          {isAudio ? (
            <MenuItem checked={view.skipCodedAudio} onSelect={() => view.setSkipCodedAudio(!view.skipCodedAudio)}>
              Skip coded audio while playing
            </MenuItem>
          ) : null}
          <MenuSeparator />
          <MenuItem disabled={!state.has_registry || running} onSelect={() => setConfirmClear(true)}>
            Remove all codes
          </MenuItem>
        </Menu>
        <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label="Hide the Privacy panel" onClick={() => view.setPanelOpen(false)}>
          <X size={14} aria-hidden="true" />
        </button>
      </div>

      <p className="muted privacy-summary" data-testid="privacy-summary">
        {summaryLine(state, model, running)}
      </p>

      {running ? (
        <div className="privacy-running" role="status">
          <progress max={100} value={run.checking ? undefined : Math.round(run.percent ?? 0)} aria-label="Personal-data progress" />
          <span>{progressText(run.percent, run.checking)}</span>
        </div>
      ) : null}

      {view.error ? (
        <p className="error-text privacy-error" role="alert">
          {view.error}{" "}
          <button type="button" className="link-button" onClick={() => view.setError(null)}>
            dismiss
          </button>
        </p>
      ) : null}
      {note ? <p className="privacy-note">{note}</p> : null}

      {!state.has_registry && !running ? (
        <div className="privacy-empty">
          <p className="muted">No scan yet.</p>
          <button type="button" className="btn btn-tiny" onClick={() => void run.find()}>
            Find personal data
          </button>
        </div>
      ) : state.has_registry && state.entities.length === 0 ? (
        <p className="muted privacy-empty">Nothing found. Select text to code it yourself.</p>
      ) : null}

      {model.review.length > 0 ? (
        <section className="privacy-section" aria-label="Needs your decision">
          <h3 className="privacy-group">
            Needs your decision <span className="count-badge">{model.review.length}</span>
          </h3>
          <ul className="privacy-list">
            {model.review.map((p) => {
              const e = byId.get(p.occ.entity_id)!;
              const change = (decision: "include" | "exclude") =>
                void actions.setOverride({ segment_id: p.segmentId, entity_id: e.id, surface_norm: p.occ.surface_norm, ordinal: p.occ.ordinal, decision });
              return (
                <li key={`${p.segmentId}:${p.occ.char_start}`} className="privacy-item">
                  <button type="button" className="privacy-jump" onClick={() => onJump(p.segmentId, p.occ.char_start)}>
                    <span className="privacy-line">
                      “{p.occ.surface}” → <PiiChip entity={e} />
                    </span>
                    <span className="muted privacy-reason">{reviewReason(p.occ.confidence)}</span>
                    <span className="muted privacy-context">{occurrenceContext(p.text, p.occ)}</span>
                  </button>
                  <DecisionButtons
                    code={{ label: "code it", title: "Code this occurrence", act: () => change("include") }}
                    leave={{ label: "leave it", title: "Leave this occurrence as it is", act: () => change("exclude") }}
                  />
                </li>
              );
            })}
          </ul>
        </section>
      ) : null}

      {model.suggested.length > 0 ? (
        <section className="privacy-section" aria-label="Suggested">
          <h3 className="privacy-group">
            Suggested <span className="count-badge">{model.suggested.length}</span>
          </h3>
          <ul className="privacy-list">
            {model.suggested.map((e) => {
              const s = statsOf(model, e.id);
              return (
                <li key={e.id} className="privacy-item">
                  <button type="button" className="privacy-jump" disabled={!s.first} onClick={() => s.first && onJump(s.first.segmentId, s.first.occ.char_start)}>
                    <span className="privacy-line">{e.canonical}</span>
                    <span className="muted privacy-reason">
                      {categoryName(e.category)} · {mentionText(s.mentions)}
                    </span>
                  </button>
                  <DecisionButtons
                    code={{ label: "code it", title: "Give it a code", act: () => void actions.updateEntity(e.id, { status: "coded" }) }}
                    leave={{ label: "ignore", title: "Leave uncoded", act: () => void actions.updateEntity(e.id, { status: "excluded" }) }}
                  />
                </li>
              );
            })}
          </ul>
        </section>
      ) : null}

      {state.control ? <SecondPass findings={state.control.findings} failedChunks={state.control.failed_chunks} paragraphs={paragraphs} jobId={jobId} onJump={onJump} /> : null}

      {model.coded.length + model.excluded.length > 0 ? (
        <section className="privacy-section" aria-label="Code table">
          <h3 className="privacy-group">
            Code table <span className="count-badge">{model.coded.length}</span>
          </h3>
          <ul className="privacy-list">
            {[...model.coded, ...model.excluded].map((e) => (
              <CodeCard key={e.id} jobId={jobId} entity={e} model={model} onJump={onJump} />
            ))}
          </ul>
        </section>
      ) : null}

      <Dialog
        open={confirmClear}
        onOpenChange={setConfirmClear}
        title="Remove all codes and decisions? The text stays as it is."
        footer={
          <>
            <button type="button" className="btn" onClick={() => setConfirmClear(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="btn btn-danger"
              onClick={() => {
                setConfirmClear(false);
                void actions.clearRegistry();
              }}
            >
              Remove all codes
            </button>
          </>
        }
      />
    </aside>
  );
}

interface Decision {
  label: string;
  title: string;
  act(): void;
}

// The two answers to something waiting for a decision: give it a code, or leave it as it is.
function DecisionButtons({ code, leave }: { code: Decision; leave: Decision }) {
  return (
    <span className="privacy-actions">
      <button type="button" className="btn btn-tiny" title={code.title} onClick={() => code.act()}>
        {code.label}
      </button>
      <button type="button" className="btn btn-tiny btn-ghost" title={leave.title} onClick={() => leave.act()}>
        {leave.label}
      </button>
    </span>
  );
}

function SecondPass({
  jobId,
  findings,
  failedChunks,
  paragraphs,
  onJump,
}: {
  jobId: string;
  findings: readonly PiiFinding[];
  failedChunks: number;
  paragraphs: readonly PanelParagraph[];
  onJump(segmentId: number, charOffset: number): void;
}) {
  const actions = usePiiActions(jobId);
  return (
    <section className="privacy-section" aria-label="Second-pass check">
      <h3 className="privacy-group">
        Second-pass check <span className="count-badge">{findings.length}</span>
      </h3>
      {findings.length === 0 ? (
        <p className="muted">
          Nothing else flagged
          {failedChunks > 0 ? ` (${failedChunks} ${failedChunks === 1 ? "part" : "parts"} couldn't be read)` : ""}.
        </p>
      ) : (
        <ul className="privacy-list">
          {findings.map((f, position) => {
            const category: PiiCategory = f.category === "OTHER" ? "PERSON" : f.category;
            const paragraph = paragraphs[f.index];
            return (
              <li key={`${position}:${f.index}:${f.surface}`} className="privacy-item">
                <button
                  type="button"
                  className="privacy-jump"
                  title="Show in the transcript"
                  disabled={!paragraph}
                  onClick={() => paragraph && onJump(paragraph.id, 0)}
                >
                  <span className="privacy-line">
                    <span className={`pii-badge ${SEVERITY_CLASS[f.severity] ?? "pii-sev-other"}`}>{f.kind === "missed_identifier" ? "missed" : "indirect"}</span>“{f.surface}”
                  </span>
                  <span className="muted privacy-reason">{f.reason}</span>
                </button>
                <DecisionButtons
                  code={{
                    label: "give it a code",
                    title: `Code as ${categoryName(category)}`,
                    act: async () => {
                      if (await actions.addEntity(category, f.surface)) await actions.dismissFinding(position);
                    },
                  }}
                  leave={{ label: "not a problem", title: "Dismiss this finding", act: () => void actions.dismissFinding(position) }}
                />
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function CodeCard({ jobId, entity: e, model, onJump }: { jobId: string; entity: PiiEntity; model: PanelModel; onJump(segmentId: number, charOffset: number): void }) {
  const actions = usePiiActions(jobId);
  const [renaming, setRenaming] = useState<string | null>(null);
  const cancelled = useRef(false);
  const renameNext = useRef(false);
  // After renaming, the focus goes back to the card's menu button.
  const menuButton = useRef<HTMLButtonElement>(null);
  const wasRenaming = useRef(false);
  useEffect(() => {
    if (wasRenaming.current && renaming === null) menuButton.current?.focus();
    wasRenaming.current = renaming !== null;
  }, [renaming]);
  const s = statsOf(model, e.id);
  const excluded = e.status === "excluded";
  const name = shownName(e);
  const same = model.coded.filter((o) => o.id !== e.id && o.category === e.category);
  const jump = () => s.first && onJump(s.first.segmentId, s.first.occ.char_start);
  let details = `${categoryName(e.category)} · ${mentionText(s.mentions)}`;
  if (s.toCheck > 0) details += ` · ${s.toCheck} to check`;
  if (e.is_participant) details += " · speaker";
  if (excluded) details += " · uncoded";

  const commit = () => {
    if (cancelled.current || renaming === null) return;
    cancelled.current = true;
    const label = renaming.trim();
    setRenaming(null);
    if (label !== (e.label ?? "").trim()) void actions.updateEntity(e.id, { label });
  };

  return (
    <li className="privacy-item pii-card" data-entity-id={e.id}>
      <div className="pii-card-body">
        {renaming !== null ? (
          <input
            className="input input-small"
            aria-label={`Rename ${name}`}
            placeholder={e.code}
            autoFocus
            value={renaming}
            onChange={(ev) => setRenaming(ev.target.value)}
            onBlur={commit}
            onKeyDown={(ev) => {
              if (ev.key === "Enter") commit();
              if (ev.key === "Escape") {
                cancelled.current = true;
                setRenaming(null);
              }
            }}
          />
        ) : (
          <button type="button" className="privacy-jump" title="Jump to the first mention" onClick={jump}>
            <span className="privacy-line">
              <span className={excluded ? "pii-struck" : undefined}>
                <PiiChip entity={e} muted={excluded} />
              </span>
              <span className="pii-canonical">{e.canonical}</span>
            </span>
            <span className="muted privacy-reason">{details}</span>
          </button>
        )}
        {otherSpellings(e).length > 0 ? (
          <span className="pii-spellings">
            <span className="muted">also:</span>
            {otherSpellings(e).map((t) => (
              <span key={t} className="pii-spelling">
                {t}
                <button
                  type="button"
                  className="btn btn-ghost btn-icon btn-tiny"
                  aria-label={`Not the same as ${e.canonical}: split “${t}” into its own code`}
                  title="Not the same person — give this spelling its own code"
                  onClick={() => void actions.splitVariant(e.id, t)}
                >
                  ×
                </button>
              </span>
            ))}
          </span>
        ) : null}
      </div>
      <Menu
        onCloseAutoFocus={(ev) => {
          // The field opens once the menu has closed, and keeps the focus.
          if (!renameNext.current) return;
          renameNext.current = false;
          ev.preventDefault();
          cancelled.current = false;
          setRenaming(e.label ?? "");
        }}
        trigger={
          <button ref={menuButton} type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label={`Actions for ${name}`}>
            <MoreHorizontal size={14} aria-hidden="true" />
          </button>
        }
      >
        <MenuLabel>
          {name} · {e.canonical}
        </MenuLabel>
        <MenuItem disabled={!s.first} onSelect={jump}>
          Jump to first mention
        </MenuItem>
        {excluded ? (
          <MenuItem onSelect={() => void actions.updateEntity(e.id, { status: "coded" })}>Code this one again</MenuItem>
        ) : (
          <MenuItem onSelect={() => void actions.updateEntity(e.id, { status: "excluded" })}>Leave uncoded</MenuItem>
        )}
        <MenuItem onSelect={() => (renameNext.current = true)}>
          Rename code…
        </MenuItem>
        <MenuItem onSelect={() => void actions.updateEntity(e.id, { is_participant: !e.is_participant })}>
          {e.is_participant ? "Not a speaker" : "Mark as speaker"}
        </MenuItem>
        <SubMenu label="Change category">
          {CATEGORIES.map((c) => (
            <MenuItem key={c} disabled={c === e.category} onSelect={() => void actions.updateEntity(e.id, { category: c })}>
              {categoryName(c)}
            </MenuItem>
          ))}
        </SubMenu>
        {same.length > 0 ? (
          <SubMenu label="Same as…">
            {same.map((o) => (
              <MenuItem key={o.id} onSelect={() => void actions.mergeEntities(e.id, o.id)}>
                {shownName(o)} · {o.canonical}
              </MenuItem>
            ))}
          </SubMenu>
        ) : null}
      </Menu>
    </li>
  );
}

