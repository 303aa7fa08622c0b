import "./wordmark.css";

export function LogoMark({ size = 24 }: { size?: number }) {
  return <span className="logo-mark" style={{ width: size, height: size }} aria-hidden="true" />;
}

export function Wordmark() {
  return (
    <div className="wordmark">
      <LogoMark />
      <span className="wordmark-text">
        <span className="wordmark-talvora">Talvora</span> <span className="wordmark-morvane">Morvane</span>
      </span>
    </div>
  );
}
