import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { lazy, Suspense } from "react";
import { createRoot, type Root } from "react-dom/client";

import { createQueryClient } from "../query/client";
import { followColorScheme } from "../theme/theme";
import { ErrorScreen } from "./ErrorScreen";
import { installTooltips } from "./tooltips";
import { makePageTransparent, viewFromSearch, type View } from "./view";

// Each root is its own bundle: a popup window never loads the main window's code.
const App = lazy(() => import("../roots/App"));
const MeetingPopup = lazy(() => import("../roots/MeetingPopup"));
const DictationWidget = lazy(() => import("../roots/DictationWidget"));

export const MISSING_ROOT_TEXT = "Missing #root element — index.html may be misconfigured.";

export interface Booted {
  view: View;
  queryClient: QueryClient | null;
  root: Root | null;
}

function rootFor(view: View, queryClient: QueryClient | null) {
  if (view === "meeting-popup") return <MeetingPopup />;
  if (view === "dictation-widget") return <DictationWidget />;
  return (
    <QueryClientProvider client={queryClient!}>
      <App />
    </QueryClientProvider>
  );
}

export function boot(doc: Document = document, win: Window = window): Booted {
  followColorScheme(doc, win);
  installTooltips(doc, win);

  const view = viewFromSearch(win.location.search);
  if (view !== "main") makePageTransparent(doc);

  // Only the main window caches queries; the small windows hold their few values in state.
  const queryClient = view === "main" ? createQueryClient() : null;

  const mount = doc.getElementById("root");
  if (!mount) {
    const p = doc.createElement("p");
    p.textContent = MISSING_ROOT_TEXT;
    doc.body.replaceChildren(p);
    return { view, queryClient, root: null };
  }

  const root = createRoot(mount);
  // No StrictMode: its development-only second mount would run the start-up "take" of pending
  // files and links twice and drop what the first one took.
  root.render(
    <ErrorScreen>
      <Suspense fallback={null}>{rootFor(view, queryClient)}</Suspense>
    </ErrorScreen>,
  );
  return { view, queryClient, root };
}
