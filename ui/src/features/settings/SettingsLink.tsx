// A word of a sentence that opens the settings screen at a category; plain text where no settings
// screen can be opened (outside the main window).
import type { ReactNode } from "react";

import { useOpenSettings, type SettingsCategoryId } from "./categories";

export function SettingsLink({ category, children, before }: { category: SettingsCategoryId; children: ReactNode; before?(): void }) {
  const open = useOpenSettings();
  if (open === null) return <>{children}</>;
  return (
    <button
      type="button"
      className="link-button"
      onClick={() => {
        before?.();
        open(category);
      }}
    >
      {children}
    </button>
  );
}
