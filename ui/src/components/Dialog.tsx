// A modal dialog: focus stays inside, Escape and the overlay close it unless it is busy.
import * as RDialog from "@radix-ui/react-dialog";
import type { ReactNode } from "react";

import "./ui.css";

export interface DialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: ReactNode;
  description?: ReactNode;
  // While busy the dialog cannot be dismissed.
  busy?: boolean;
  wide?: boolean;
  children?: ReactNode;
  footer?: ReactNode;
}

export function Dialog({ open, onOpenChange, title, description, busy, wide, children, footer }: DialogProps) {
  return (
    <RDialog.Root open={open} onOpenChange={(o) => (!o && busy ? undefined : onOpenChange(o))}>
      <RDialog.Portal>
        <RDialog.Overlay className="dialog-overlay" />
        <RDialog.Content
          className={wide ? "dialog dialog-wide" : "dialog"}
          aria-describedby={description ? undefined : undefined}
          onEscapeKeyDown={(e) => busy && e.preventDefault()}
          onPointerDownOutside={(e) => busy && e.preventDefault()}
        >
          <RDialog.Title className="dialog-title">{title}</RDialog.Title>
          {description ? (
            <RDialog.Description className="dialog-description">{description}</RDialog.Description>
          ) : (
            <RDialog.Description className="sr-only">{title}</RDialog.Description>
          )}
          {children}
          {footer ? <div className="dialog-footer">{footer}</div> : null}
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}
