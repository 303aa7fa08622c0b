// The one road every list of paths takes into the library (file picker, drop, files the system
// opened): recordings go through the import dialog, documents and subtitles are queued at once,
// bundles open their own dialog one at a time.
import type { DragDropEvent, DropPosition } from "../../ipc/dragDrop";
import { errorText } from "../../ipc/invoke";
import { fileName, sortPaths } from "./files";

export interface ImportDeps {
  setError(text: string | null): void;
  openBundleImport(path: string): void;
  prewarm(): Promise<unknown>;
  // The paths the import dialog lists now, or null when it is closed.
  dialogFiles(): string[] | null;
  setDialogFiles(paths: string[]): void;
  enqueueDocument(path: string): Promise<unknown>;
  refreshJobs(): void;
}

export async function importPaths(paths: readonly string[], deps: ImportDeps): Promise<void> {
  const sorted = sortPaths(paths);
  if (sorted.unsupported.length > 0) {
    deps.setError(`${sorted.unsupported.length} file(s) skipped — unsupported format.`);
  } else {
    deps.setError(null);
  }

  if (sorted.bundles.length > 0) {
    const [first, ...others] = sorted.bundles;
    deps.openBundleImport(first);
    if (others.length > 0) {
      deps.setError(`Importing ${fileName(first)} — import the other ${others.length} bundle(s) one at a time.`);
    }
  }

  if (sorted.media.length > 0) {
    deps.prewarm().catch(() => {});
    const listed = deps.dialogFiles();
    if (listed === null) {
      deps.setDialogFiles(unique(sorted.media));
    } else {
      const added = sorted.media.filter((p) => !listed.includes(p));
      if (added.length > 0) deps.setDialogFiles(unique([...listed, ...added]));
    }
  }

  if (sorted.documents.length > 0) {
    for (const path of sorted.documents) {
      try {
        await deps.enqueueDocument(path);
      } catch (error) {
        console.error("[ingest] enqueue_document_job failed:", error);
        deps.setError(errorText(error));
      }
    }
    deps.refreshJobs();
  }
}

function unique(paths: string[]): string[] {
  return [...new Set(paths)];
}

// Views register drop targets; a drop goes to the first one under the cursor that accepts the
// paths, else to the import routine.
export interface DropTarget {
  element: Element;
  accepts(paths: readonly string[]): boolean;
  drop(paths: readonly string[]): void;
  hover(on: boolean): void;
}

export class DropRegistry {
  private targets: DropTarget[] = [];
  private hovered: DropTarget | null = null;

  register(target: DropTarget): () => void {
    this.targets.push(target);
    return () => {
      this.targets = this.targets.filter((t) => t !== target);
      if (this.hovered === target) this.hovered = null;
    };
  }

  // The target for paths over `topmost` (the element at the cursor); hover callbacks follow it.
  over(topmost: Element | null, paths: readonly string[]): DropTarget | null {
    const target =
      topmost === null ? null : (this.targets.find((t) => t.element.contains(topmost) && t.accepts(paths)) ?? null);
    if (target !== this.hovered) {
      this.hovered?.hover(false);
      target?.hover(true);
      this.hovered = target;
    }
    return target;
  }

  leave() {
    this.hovered?.hover(false);
    this.hovered = null;
  }

  // Returns true when a target took the drop.
  drop(topmost: Element | null, paths: readonly string[]): boolean {
    const target = this.over(topmost, paths);
    this.leave();
    if (!target) return false;
    target.drop(paths);
    return true;
  }
}

export interface FileDropDeps {
  registry: DropRegistry;
  devicePixelRatio(): number;
  // The topmost element at a point in CSS pixels.
  elementAt(x: number, y: number): Element | null;
  setOverlay(on: boolean): void;
  importPaths(paths: readonly string[]): void;
}

// Follows one drag of files over the window: the registered target under the cursor hears of it,
// else the window shows its drop overlay; a drop goes to that target, else to the import routine.
export function fileDropHandler(deps: FileDropDeps): (event: DragDropEvent) => void {
  let paths: readonly string[] = [];
  const topmost = (p: DropPosition) => {
    const ratio = deps.devicePixelRatio() || 1;
    return deps.elementAt(p.x / ratio, p.y / ratio);
  };
  return (event) => {
    switch (event.type) {
      case "enter":
      case "over": {
        if (event.type === "enter") paths = event.paths;
        deps.setOverlay(deps.registry.over(topmost(event.position), paths) === null);
        return;
      }
      case "leave":
        deps.registry.leave();
        deps.setOverlay(false);
        paths = [];
        return;
      case "drop": {
        deps.setOverlay(false);
        const dropped = event.paths.length > 0 ? event.paths : paths;
        paths = [];
        if (!deps.registry.drop(topmost(event.position), dropped)) deps.importPaths(dropped);
        return;
      }
    }
  };
}
