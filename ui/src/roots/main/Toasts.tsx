import { ReportLink } from "./ReportLink";

export interface ToastsProps {
  error: string | null;
  notice: string | null;
  onDismissError(): void;
  onDismissNotice(): void;
}

// One toast at a time, the error first.
export function Toasts({ error, notice, onDismissError, onDismissNotice }: ToastsProps) {
  if (error !== null) {
    return (
      <div className="toast toast-error" role="alert" data-testid="error-toast">
        <div className="toast-text">{error}</div>
        <div className="toast-actions">
          <ReportLink context="Library" error={error} />
          <button type="button" className="link-button" onClick={onDismissError}>
            Dismiss
          </button>
        </div>
      </div>
    );
  }
  if (notice !== null) {
    return (
      <div className="toast" role="status">
        <div className="toast-text">{notice}</div>
        <button type="button" className="link-button" onClick={onDismissNotice}>
          Dismiss
        </button>
      </div>
    );
  }
  return null;
}
