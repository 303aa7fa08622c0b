// Starting a meeting recording the way the recording settings say.
import { getMeetingRecordingFormat, startRecording, startVideoRecording } from "./api";

// A meeting recording in the format that applies (the stored choice, downgraded to audio where the
// host or the free space does not allow video): a video recording when "video" applies, else audio;
// a video start that fails falls back to audio. Answers the id, the format used and why video fell
// back.
export async function startMeetingRecording(
  micDevice: string | null,
  video: { meeting_pid?: number | null; meeting_label?: string | null } = {},
): Promise<{ id: string; format: "audio" | "video"; videoError: string | null }> {
  const applies = await getMeetingRecordingFormat().catch(() => null);
  let videoError: string | null = null;
  if (applies?.format === "video") {
    try {
      const r = await startVideoRecording({ ...video, include_mic: true });
      return { id: String(r?.recording_id ?? ""), format: "video", videoError: null };
    } catch (e) {
      videoError = e instanceof Error ? e.message : String(e);
      console.error("[recording] start_video_recording failed; recording audio:", e);
    }
  }
  const r = await startRecording({ mic_device: micDevice, include_system_audio: true });
  return { id: String(r?.recording_id ?? ""), format: "audio", videoError };
}
