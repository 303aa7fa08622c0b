// The sidebar's folder tree: All projects, Unfiled, then the folders by their parent links, each
// with the number of jobs in it and below it. Arrow keys move between the rows.
import { ChevronDown, ChevronRight, Folder as FolderIcon, FolderOpen, FolderPlus, MoreHorizontal } from "lucide-react";
import { useRef, useState, type KeyboardEvent, type ReactElement } from "react";

import { Menu, MenuItem, MenuSeparator } from "../../components/Menu";
import type { Folder } from "../../features/library/api";
import { UNFILED, childrenByParent, type FolderCounts, type FolderSelection } from "../../features/library/logic";

export interface FolderTreeProps {
  folders: Folder[];
  counts: FolderCounts;
  selection: FolderSelection;
  // Selection is highlighted only while the library is showing.
  highlight: boolean;
  onSelect(selection: FolderSelection): void;
  onCreate(name: string, parentId: string | null): void;
  onRename(folderId: string, name: string): void;
  onDelete(folderId: string): void;
  // Where the new-folder field is open: "root", a parent id, or null.
  creatingUnder: string | null;
  setCreatingUnder(at: string | null): void;
}

function InlineName({ initial, label, onDone }: { initial: string; label: string; onDone(name: string | null): void }) {
  const [text, setText] = useState(initial);
  const settled = useRef(false);
  const finish = (name: string | null) => {
    if (settled.current) return;
    settled.current = true;
    onDone(name);
  };
  return (
    <input
      className="input tree-input"
      aria-label={label}
      placeholder={label}
      autoFocus
      value={text}
      onFocus={(e) => e.currentTarget.select()}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(text.trim() === "" ? null : text.trim());
        if (e.key === "Escape") finish(null);
      }}
      onBlur={() => finish(text.trim() === "" ? null : text.trim())}
    />
  );
}

function moveFocus(e: KeyboardEvent<HTMLElement>) {
  if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
  const rows = [...e.currentTarget.querySelectorAll<HTMLElement>("[data-tree-row]")];
  const at = rows.indexOf(document.activeElement as HTMLElement);
  const next = rows[at + (e.key === "ArrowDown" ? 1 : -1)];
  if (at >= 0 && next) {
    e.preventDefault();
    next.focus();
  }
}

export function FolderTree(props: FolderTreeProps) {
  const { folders, counts, selection, highlight, onSelect, creatingUnder, setCreatingUnder } = props;
  const [expanded, setExpanded] = useState<Set<string>>(new Set());
  const [renaming, setRenaming] = useState<string | null>(null);
  const children = childrenByParent(folders);
  const ids = new Set(folders.map((f) => f.id));
  const tops = folders.filter((f) => f.parent_id === null || !ids.has(f.parent_id));
  const isSel = (s: FolderSelection) => highlight && selection === s;

  const create = (parent: string | null) => (name: string | null) => {
    setCreatingUnder(null);
    if (name !== null) props.onCreate(name, parent);
  };

  const rows: ReactElement[] = [];
  const seen = new Set<string>();
  const walk = (f: Folder, depth: number) => {
    if (seen.has(f.id)) return;
    seen.add(f.id);
    const kids = children.get(f.id) ?? [];
    const open = expanded.has(f.id) || creatingUnder === f.id;
    rows.push(
      <li key={f.id} className={isSel(f.id) ? "tree-row active" : "tree-row"} style={{ paddingLeft: 8 + depth * 14 }}>
        {kids.length > 0 ? (
          <button
            type="button"
            className="tree-toggle"
            aria-label={open ? "Collapse" : "Expand"}
            aria-expanded={open}
            onClick={() => {
              const next = new Set(expanded);
              if (open) next.delete(f.id);
              else next.add(f.id);
              setExpanded(next);
            }}
          >
            {open ? <ChevronDown size={12} aria-hidden="true" /> : <ChevronRight size={12} aria-hidden="true" />}
          </button>
        ) : (
          <span className="tree-toggle-space" />
        )}
        {open ? <FolderOpen size={14} aria-hidden="true" /> : <FolderIcon size={14} aria-hidden="true" />}
        {renaming === f.id ? (
          <InlineName
            initial={f.name}
            label="Folder name"
            onDone={(name) => {
              setRenaming(null);
              if (name !== null && name !== f.name) props.onRename(f.id, name);
            }}
          />
        ) : (
          <button
            type="button"
            className="tree-name"
            data-tree-row
            aria-current={isSel(f.id) ? "true" : undefined}
            title="Double-click to rename"
            onClick={() => onSelect(f.id)}
            onDoubleClick={() => setRenaming(f.id)}
          >
            <span className="tree-label">{f.name}</span>
            <span className="tree-count">{counts.byFolder.get(f.id) ?? 0}</span>
          </button>
        )}
        <Menu
          align="start"
          trigger={
            <button type="button" className="tree-menu" aria-label={`Options for ${f.name}`}>
              <MoreHorizontal size={13} aria-hidden="true" />
            </button>
          }
        >
          <MenuItem onSelect={() => setCreatingUnder(f.id)}>{" New subfolder"}</MenuItem>
          <MenuItem onSelect={() => setRenaming(f.id)}>{" Rename"}</MenuItem>
          <MenuSeparator />
          <MenuItem onSelect={() => props.onDelete(f.id)}>{" Delete"}</MenuItem>
        </Menu>
      </li>,
    );
    if (!open) return;
    if (creatingUnder === f.id) {
      rows.push(
        <li key={`new-${f.id}`} className="tree-row" style={{ paddingLeft: 8 + (depth + 1) * 14 }}>
          <InlineName initial="" label="Folder name" onDone={create(f.id)} />
        </li>,
      );
    }
    for (const k of kids) walk(k, depth + 1);
  };
  tops.forEach((f) => walk(f, 0));

  return (
    <nav className="folder-tree" aria-label="Folders" onKeyDown={moveFocus}>
      <div className="tree-heading">
        <span>Folders</span>
        <button type="button" className="btn btn-ghost btn-icon btn-tiny" aria-label="New folder" title="New folder" onClick={() => setCreatingUnder("root")}>
          <FolderPlus size={14} aria-hidden="true" />
        </button>
      </div>
      <ul className="tree-list">
        <li className={isSel(null) ? "tree-row active" : "tree-row"}>
          <button type="button" className="tree-name" data-tree-row aria-current={isSel(null) ? "true" : undefined} onClick={() => onSelect(null)}>
            <span className="tree-label">All projects</span>
            <span className="tree-count">{counts.all}</span>
          </button>
        </li>
        <li className={isSel(UNFILED) ? "tree-row active" : "tree-row"}>
          <button type="button" className="tree-name" data-tree-row aria-current={isSel(UNFILED) ? "true" : undefined} onClick={() => onSelect(UNFILED)}>
            <span className="tree-label">Unfiled</span>
            <span className="tree-count">{counts.unfiled}</span>
          </button>
        </li>
        {creatingUnder === "root" ? (
          <li className="tree-row">
            <InlineName initial="" label="Folder name" onDone={create(null)} />
          </li>
        ) : null}
        {rows}
      </ul>
    </nav>
  );
}
