// The settings screen's categories, in the order its navigation lists them, and the way any view
// opens the screen at one of them.
import { createContext, useContext } from "react";

export type SettingsCategoryId =
  | "transcription"
  | "dictation"
  | "ai"
  | "assistants"
  | "recording"
  | "editor"
  | "performance"
  | "permissions"
  | "updates"
  | "about";

export const SETTINGS_CATEGORIES: readonly { id: SettingsCategoryId; label: string }[] = [
  { id: "transcription", label: "Transcription" },
  { id: "dictation", label: "Dictation" },
  { id: "ai", label: "Built-in AI" },
  { id: "assistants", label: "AI assistants" },
  { id: "recording", label: "Recording" },
  { id: "editor", label: "Editor" },
  { id: "performance", label: "Performance" },
  { id: "permissions", label: "Permissions" },
  { id: "updates", label: "Updates" },
  { id: "about", label: "Help & About" },
];

export const DEFAULT_SETTINGS_CATEGORY: SettingsCategoryId = "transcription";

export function isSettingsCategory(id: string): id is SettingsCategoryId {
  return SETTINGS_CATEGORIES.some((c) => c.id === id);
}

// System permissions are asked for on macOS only; elsewhere the category is left out.
export function settingsCategories(platform: string): readonly { id: SettingsCategoryId; label: string }[] {
  const mac = /mac/i.test(platform);
  return SETTINGS_CATEGORIES.filter((c) => mac || c.id !== "permissions");
}

// The category the screen shows first: the requested one when this platform offers it, else the
// default.
export function firstCategory(requested: string | null | undefined, platform: string): SettingsCategoryId {
  const offered = settingsCategories(platform);
  return offered.find((c) => c.id === requested)?.id ?? DEFAULT_SETTINGS_CATEGORY;
}

// Opens the settings screen, at a category when one is named. Provided by the main window's
// layout; null where no settings screen can be opened (other windows, isolated views in tests).
export type OpenSettings = (category?: SettingsCategoryId) => void;

export const OpenSettingsContext = createContext<OpenSettings | null>(null);

export function useOpenSettings(): OpenSettings | null {
  return useContext(OpenSettingsContext);
}
