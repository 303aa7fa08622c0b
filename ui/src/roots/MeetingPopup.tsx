// The meeting popup's root. Its window is transparent, so the card draws the only visible surface.
import { Wordmark } from "./main/Wordmark";
import "./popups.css";

export default function MeetingPopup() {
  return (
    <div className="popup-card meeting-popup" data-testid="meeting-popup">
      <Wordmark />
      <span className="popup-status">No meeting detected</span>
    </div>
  );
}
