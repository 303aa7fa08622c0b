// A model's download size as every screen writes it: whole megabytes of 1024 × 1024 bytes, the
// units of the welcome tour's sizes and of the application's log.
import type { ModelCatalogRow } from "./api";

export const modelMb = (bytes: number) => Math.round(bytes / 1048576);

// The download of the catalogue models `ids` together (their own files and companions), from the
// model list; null while the list is not there or names none of them.
export function downloadOf(rows: readonly ModelCatalogRow[] | undefined, ids: readonly string[]): number | null {
  if (!Array.isArray(rows)) return null;
  let total = 0;
  let found = false;
  for (const r of rows) {
    if (typeof r?.spec?.id !== "string" || !ids.includes(r.spec.id)) continue;
    const bytes = typeof r.download_bytes === "number" && r.download_bytes > 0 ? r.download_bytes : typeof r.spec.size_bytes === "number" ? r.spec.size_bytes : 0;
    total += bytes;
    found = true;
  }
  return found ? total : null;
}
