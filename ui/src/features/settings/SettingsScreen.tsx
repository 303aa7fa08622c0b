// The settings screen of the main window: it replaces the whole layout while open, with a column of
// categories on the left and the chosen category's content beside it.
import { ArrowLeft, AudioLines, Bot, CircleHelp, Gauge, Keyboard, PenLine, RefreshCw, ShieldCheck, Sparkles, Video } from "lucide-react";
import { useState, type ReactNode } from "react";

import { BuiltInAiSettings } from "../llm/BuiltInAiSettings";
import { AssistantSettings } from "./AssistantSettings";
import { firstCategory, settingsCategories, type SettingsCategoryId } from "./categories";
import {
  AboutSettings,
  DictationSettings,
  EditorSettings,
  PerformanceSettings,
  PermissionsSettings,
  RecordingSettings,
  TranscriptionSettings,
  UpdatesSettings,
} from "./GeneralSettings";
import "./settings.css";

const ICONS: Record<SettingsCategoryId, ReactNode> = {
  transcription: <AudioLines size={15} aria-hidden="true" />,
  dictation: <Keyboard size={15} aria-hidden="true" />,
  ai: <Sparkles size={15} aria-hidden="true" />,
  assistants: <Bot size={15} aria-hidden="true" />,
  recording: <Video size={15} aria-hidden="true" />,
  editor: <PenLine size={15} aria-hidden="true" />,
  performance: <Gauge size={15} aria-hidden="true" />,
  permissions: <ShieldCheck size={15} aria-hidden="true" />,
  updates: <RefreshCw size={15} aria-hidden="true" />,
  about: <CircleHelp size={15} aria-hidden="true" />,
};

function Unbuilt({ label }: { label: string }) {
  return (
    <section className="settings-category" aria-labelledby="settings-unbuilt-title">
      <h2 id="settings-unbuilt-title" className="settings-title">
        {label}
      </h2>
      <p className="muted">This category is not part of this build yet.</p>
    </section>
  );
}

function content(id: SettingsCategoryId, label: string, platform: string): ReactNode {
  switch (id) {
    case "transcription":
      return <TranscriptionSettings />;
    case "dictation":
      return <DictationSettings platform={platform} />;
    case "ai":
      return <BuiltInAiSettings />;
    case "assistants":
      return <AssistantSettings />;
    case "recording":
      return <RecordingSettings platform={platform} />;
    case "editor":
      return <EditorSettings />;
    case "performance":
      return <PerformanceSettings />;
    case "permissions":
      return <PermissionsSettings />;
    case "updates":
      return <UpdatesSettings platform={platform} />;
    case "about":
      return <AboutSettings platform={platform} />;
    default:
      return <Unbuilt label={label} />;
  }
}

export function SettingsScreen({
  initialCategory,
  onBack,
  platform = navigator.platform ?? "",
}: {
  // The category to show first (a category this platform does not offer falls back to the default).
  initialCategory?: string | null;
  onBack(): void;
  platform?: string;
}) {
  const categories = settingsCategories(platform);
  const [current, setCurrent] = useState<SettingsCategoryId>(() => firstCategory(initialCategory, platform));
  const label = categories.find((c) => c.id === current)?.label ?? "";

  return (
    <div className="settings-screen">
      <header className="settings-header">
        <button type="button" className="btn btn-ghost" onClick={onBack}>
          <ArrowLeft size={14} aria-hidden="true" />
          Back
        </button>
        <h1 className="view-title">Settings</h1>
      </header>
      <div className="settings-body">
        <nav className="settings-nav" aria-label="Settings categories">
          {categories.map((c) => (
            <button
              key={c.id}
              type="button"
              className={c.id === current ? "nav-entry active" : "nav-entry"}
              aria-current={c.id === current ? "page" : undefined}
              onClick={() => setCurrent(c.id)}
            >
              {ICONS[c.id]}
              <span>{c.label}</span>
            </button>
          ))}
        </nav>
        <div className="settings-content">{content(current, label, platform)}</div>
      </div>
    </div>
  );
}
