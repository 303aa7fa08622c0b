// The dictation widget's root: a small pill on a transparent window.
import { LogoMark } from "./main/Wordmark";
import "./popups.css";

export default function DictationWidget() {
  return (
    <div className="popup-card dictation-widget" data-testid="dictation-widget">
      <LogoMark size={20} />
      <span className="popup-status">Dictation idle</span>
    </div>
  );
}
