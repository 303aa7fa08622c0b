// The sidebar's Record entry while a recording runs: its clock and dot follow the recording's ticks
// a frame or two after they arrive, and end on the latest tick however fast the ticks come.
import { act, cleanup, render, screen, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { LiveValue } from "../src/features/capture/liveValue";
import { NO_RECORDING, recordingReducer, type RecordingState } from "../src/features/capture/recordingState";
import { Sidebar } from "../src/roots/main/Sidebar";

afterEach(cleanup);

function sidebar(recording: LiveValue<RecordingState>) {
  const nothing = () => {};
  render(
    <Sidebar
      collapsed={false}
      setCollapsed={nothing}
      view="meeting"
      jobOpen={false}
      onView={nothing}
      onImport={nothing}
      onRecord={nothing}
      onSettings={nothing}
      recording={recording}
      tree={{
        folders: [],
        counts: { all: 0, unfiled: 0, byFolder: new Map() },
        selection: null,
        highlight: false,
        onSelect: nothing,
        onCreate: nothing,
        onRename: nothing,
        onDelete: nothing,
        creatingUnder: null,
        setCreatingUnder: nothing,
      }}
      upcoming={{ preps: [], openPrep: null, onOpen: nothing, onPrepare: nothing, now: 0 }}
    />,
  );
}

describe("the Record entry while recording", () => {
  it("shows the latest tick's clock and dot, also after ticks closer together than a frame", async () => {
    const recording = new LiveValue<RecordingState>(NO_RECORDING);
    sidebar(recording);
    const tick = (elapsedMs: number) => recording.set(recordingReducer(recording.get(), { type: "tick", recordingId: "r1", elapsedMs }));
    const entry = () => screen.getByTitle("Recording — open the Meeting tab");
    const shown = () => [entry().textContent, entry().querySelector(".recording-dot")?.classList.contains("dim")];

    act(() => tick(2000));
    await waitFor(() => expect(shown()).toEqual(["Recording 0:02", false]));
    act(() => {
      tick(3000);
      tick(4000);
      tick(61000);
    });
    await waitFor(() => expect(shown()).toEqual(["Recording 1:01", true]));
    act(() => tick(3_725_000));
    await waitFor(() => expect(shown()).toEqual(["Recording 1:02:05", true]));
    // A box sized for the text: an hour's clock is not cut to the minutes' width.
    expect((entry().querySelector(".tick-text") as HTMLElement).style.width).toBe("7ch");
  });
});
