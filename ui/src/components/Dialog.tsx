// A modal dialog built from Radix's layer primitives: focus is trapped inside and returns to where
// it was, Escape and a press outside close it unless it is busy. The page behind stays scrollable;
// the overlay covers it. (Radix's own dialog locks scrolling by adding a <style> element, which the
// page's content-security policy refuses.)
import { DismissableLayer } from "@radix-ui/react-dismissable-layer";
import { FocusScope } from "@radix-ui/react-focus-scope";
import { Portal } from "@radix-ui/react-portal";
import { useId, type ReactNode } from "react";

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
  const titleId = useId();
  const descriptionId = useId();
  if (!open) return null;
  const dismiss = (e: Event) => {
    if (busy) e.preventDefault();
    else onOpenChange(false);
  };
  return (
    <Portal>
      <div className="dialog-overlay" />
      <FocusScope asChild loop trapped>
        <DismissableLayer
          asChild
          disableOutsidePointerEvents
          onEscapeKeyDown={dismiss}
          onPointerDownOutside={dismiss}
          onFocusOutside={(e) => e.preventDefault()}
        >
          <div
            role="dialog"
            aria-modal="true"
            aria-labelledby={titleId}
            aria-describedby={description ? descriptionId : undefined}
            className={wide ? "dialog dialog-wide" : "dialog"}
            tabIndex={-1}
          >
            <h2 id={titleId} className="dialog-title">
              {title}
            </h2>
            {description ? (
              <p id={descriptionId} className="dialog-description">
                {description}
              </p>
            ) : null}
            {children}
            {footer ? <div className="dialog-footer">{footer}</div> : null}
          </div>
        </DismissableLayer>
      </FocusScope>
    </Portal>
  );
}
