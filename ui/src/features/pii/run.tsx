// Finding personal data in one open transcript: the name-detector offer, `run_pii_detection`, the
// progress of the run from `transcription-event`, the second-pass check, and the header's result
// and error texts (each shown for 4 s).
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useState, type ReactNode } from "react";

import { PII_DETECT_JOB_STAGE, TRANSCRIPTION_EVENT, onEvent } from "../../ipc/events";
import { errorText } from "../../ipc/invoke";
import { usePiiActions } from "./actions";
import { runPiiDetection } from "./api";
import { piiKeys } from "./keys";
import { useNameDetectorOffer } from "./NameDetectorOffer";
import type { PiiState } from "./occurrences";
import { piiStateQuery } from "./queries";
import { updatePiiView } from "./view";
import { useTimedText } from "../../components/useTimedText";
import { afterJobsChange } from "../jobs/mutations";
import { afterPiiStateChange } from "./mutations";

export const HEADER_TEXT_MS = 4000;

// The header's result of a run: "{created} new code(s) ({codes} total) · {k} to check",
// "Nothing new ({codes} code(s))" or "No personal data found".
export function detectionResultText(created: number, codes: number, toCheck: number): string {
  if (created > 0) {
    const text = `${created} new ${created === 1 ? "code" : "codes"} (${codes} total)`;
    return toCheck > 0 ? `${text} · ${toCheck} to check` : text;
  }
  if (codes > 0) return `Nothing new (${codes} ${codes === 1 ? "code" : "codes"})`;
  return "No personal data found";
}

export interface PiiRun {
  state: PiiState | null;
  // The percentage the back end last reported for this job's run (null: none known).
  percent: number | null;
  detecting: boolean;
  checking: boolean;
  // Detection or the check in flight, or a percentage known.
  running: boolean;
  codedCount: number;
  find(): Promise<void>;
  check(): Promise<void>;
  resultText: string | null;
  errorText: string | null;
  offerDialog: ReactNode;
}

export function usePiiRun(jobId: string, enabled = true): PiiRun {
  const client = useQueryClient();
  const query = useQuery({ ...piiStateQuery(jobId), enabled });
  const state = query.data ?? null;
  const actions = usePiiActions(jobId);
  const offer = useNameDetectorOffer();
  const [percent, setPercent] = useState<number | null>(null);
  const [detecting, setDetecting] = useState(false);
  const [checking, setChecking] = useState(false);
  const [resultText, setResultText] = useTimedText(HEADER_TEXT_MS);
  const [failure, setFailure] = useTimedText(HEADER_TEXT_MS);

  useEffect(() => {
    setPercent(null);
    setDetecting(false);
    setChecking(false);
    setResultText(null);
    setFailure(null);
  }, [jobId, setResultText, setFailure]);

  useEffect(
    () =>
      onEvent(TRANSCRIPTION_EVENT, (ev) => {
        if (!ev || ev.event !== "progress" || ev.stage !== PII_DETECT_JOB_STAGE || ev.job_id !== jobId) return;
        if (ev.percent >= 100) {
          setPercent(null);
          void afterPiiStateChange(client, jobId);
        } else {
          setPercent(ev.percent);
        }
      }),
    [client, jobId],
  );

  const find = useCallback(async () => {
    setFailure(null);
    updatePiiView(jobId, { error: null });
    if ((await offer.ask()) === "cancel") return;
    setDetecting(true);
    try {
      const r = await runPiiDetection({ job_id: jobId });
      client.setQueryData(piiKeys.state(jobId), r.state);
      void afterJobsChange(client);
      const codes = (r.state.entities ?? []).filter((e) => e.status === "coded").length;
      const toCheck = (r.state.occurrences ?? []).reduce((n, o) => n + o.spans.filter((s) => s.confidence !== "exact").length, 0);
      setResultText(detectionResultText(r.report?.created ?? 0, codes, toCheck));
      updatePiiView(jobId, { panelOpen: true });
    } catch (e) {
      const message = errorText(e);
      setFailure(message);
      updatePiiView(jobId, { error: message });
    } finally {
      setDetecting(false);
      setPercent(null);
    }
  }, [client, jobId, offer, setFailure, setResultText]);

  const check = useCallback(async () => {
    setChecking(true);
    try {
      await actions.runControl();
    } finally {
      setChecking(false);
    }
  }, [actions]);

  const running = detecting || checking || percent !== null || state?.running_percent != null;
  const codedCount = (state?.entities ?? []).filter((e) => e.status === "coded").length;
  return { state, percent: percent ?? state?.running_percent ?? null, detecting, checking, running, codedCount, find, check, resultText, errorText: failure, offerDialog: offer.dialog };
}
