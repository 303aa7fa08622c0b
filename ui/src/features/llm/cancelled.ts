// What a language-model call stopped from the window answers: no failure to show.
export const CANCELLED = "cancelled";
export const wasCancelled = (text: string | null | undefined) => text === CANCELLED;
