import { Component, type ErrorInfo, type ReactNode } from "react";

interface State {
  error: unknown;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return String(error);
}

// The last resort: a crash anywhere below replaces the whole page with a plain explanation. Only
// reloading the window recovers, so the block uses no theme, font or component that could itself
// be what failed.
export class ErrorScreen extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error ?? new Error("unknown error") };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("[Talvora] UI error:", error, info.componentStack);
  }

  render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div role="alert" style={{ padding: 24, fontFamily: "system-ui, sans-serif", maxWidth: 560 }}>
        <h1 style={{ fontSize: 20, margin: "0 0 8px" }}>Something went wrong</h1>
        <p style={{ margin: "0 0 12px" }}>The UI crashed while loading. Check the developer console for details.</p>
        <pre
          style={{
            whiteSpace: "pre-wrap",
            wordBreak: "break-word",
            background: "#f3f4f6",
            color: "#374151",
            padding: 12,
            borderRadius: 6,
            margin: 0,
          }}
        >
          {messageOf(this.state.error)}
        </pre>
      </div>
    );
  }
}
