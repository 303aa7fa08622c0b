// Drop-down menus on Radix: arrow keys move, Enter or Space chooses, Escape closes.
import * as M from "@radix-ui/react-dropdown-menu";
import type { ReactNode } from "react";

import "./ui.css";

// `open` and `onOpenChange` let the owner open the menu itself (for example from a link elsewhere);
// without them the menu keeps its own state.
export function Menu({
  trigger,
  children,
  align = "end",
  onCloseAutoFocus,
  open,
  onOpenChange,
}: {
  trigger: ReactNode;
  children: ReactNode;
  align?: "start" | "end";
  // Called when the closed menu is about to give the focus back to its trigger; preventing the
  // event leaves the focus where an item's action put it.
  onCloseAutoFocus?(event: Event): void;
  open?: boolean;
  onOpenChange?(open: boolean): void;
}) {
  return (
    <M.Root modal={false} open={open} onOpenChange={onOpenChange}>
      <M.Trigger asChild>{trigger}</M.Trigger>
      <M.Portal>
        <M.Content className="menu" align={align} sideOffset={4} collisionPadding={8} onCloseAutoFocus={onCloseAutoFocus}>
          {children}
        </M.Content>
      </M.Portal>
    </M.Root>
  );
}

export function MenuItem({
  children,
  onSelect,
  disabled,
  title,
  checked,
}: {
  children: ReactNode;
  onSelect?(): void;
  disabled?: boolean;
  title?: string;
  checked?: boolean;
}) {
  return (
    <M.Item className="menu-item" disabled={disabled} title={title} onSelect={() => onSelect?.()}>
      <span className="menu-check" aria-hidden="true">
        {checked ? "✓" : ""}
      </span>
      {children}
    </M.Item>
  );
}

export function MenuSeparator() {
  return <M.Separator className="menu-separator" />;
}

export function MenuLabel({ children }: { children: ReactNode }) {
  return <M.Label className="menu-label">{children}</M.Label>;
}

export function SubMenu({
  label,
  children,
  disabled,
  open,
  onOpenChange,
}: {
  label: ReactNode;
  children: ReactNode;
  disabled?: boolean;
  open?: boolean;
  onOpenChange?(open: boolean): void;
}) {
  return (
    <M.Sub open={open} onOpenChange={onOpenChange}>
      <M.SubTrigger className="menu-item" disabled={disabled}>
        <span className="menu-check" aria-hidden="true" />
        {label}
        <span className="menu-sub-arrow" aria-hidden="true">
          ›
        </span>
      </M.SubTrigger>
      <M.Portal>
        <M.SubContent className="menu" sideOffset={2} collisionPadding={8}>
          {children}
        </M.SubContent>
      </M.Portal>
    </M.Sub>
  );
}
