// Recording capture: devices, permissions, recordings.
import { call, fill } from "../../ipc/invoke";

export interface MeetingApps {
  recording_id: string;
  apps: string[];
}

export const cancelRecording = () => call("cancel_recording");
export const checkAutomationPermission = (bundleId: string) => call("check_automation_permission", { bundleId });
export const checkDictationAccessibility = () => call("check_dictation_accessibility");
export const checkMicrophonePermission = () => call("check_microphone_permission");
export const checkScreenRecordingPermission = () => call("check_screen_recording_permission");
export const dictationAccessibilitySettingsUrl = () => call<string>("dictation_accessibility_settings_url");
export const getActiveRecording = () => call("get_active_recording");
export const getFreeSpace = () => call("get_free_space");
export const getInputVolume = (device: string | null) => call<number>("get_input_volume", { device });
export const getMeetingRecordingFormat = () => call("get_meeting_recording_format");
export const getMicDevice = () => call<string | null>("get_mic_device");
export const getVideoFormatSupport = () => call("get_video_format_support");
export const listInputDevices = () => call("list_input_devices");
export const setInputVolume = (device: string | null, level: number) => call("set_input_volume", { device, level });
export const setMeetingRecordingFormat = (request: { format: string }) =>
  call("set_meeting_recording_format", { request });
export const setMicDevice = (device: string | null) => call("set_mic_device", { device });
export const settingsDeeplinkFor = (kind: string) => call<string>("settings_deeplink_for", { kind });
export const startRecording = (request: { mic_device?: string | null; include_system_audio: boolean }) =>
  call("start_recording", { request: fill(request, { mic_device: null }) });
export const startVideoRecording = (
  request: { meeting_pid?: number | null; include_mic?: boolean; meeting_label?: string | null } = {},
) =>
  call("start_video_recording", {
    request: fill(request, { meeting_pid: null, include_mic: true, meeting_label: null }),
  });
export const stopRecording = (meetingApps: MeetingApps | null) => call("stop_recording", { meetingApps });

// A meeting recording in the format that applies (the stored choice, downgraded to audio where the
// host or the free space does not allow video): a video recording when "video" applies, else audio;
// a video start that fails falls back to audio. Answers the id, the format used and why video fell
// back.
export async function startMeetingRecording(
  micDevice: string | null,
  video: { meeting_pid?: number | null; meeting_label?: string | null } = {},
): Promise<{ id: string; format: "audio" | "video"; videoError: string | null }> {
  const applies = (await getMeetingRecordingFormat().catch(() => null)) as { format?: string } | null;
  let videoError: string | null = null;
  if (applies?.format === "video") {
    try {
      const r = (await startVideoRecording({ ...video, include_mic: true })) as { recording_id?: string };
      return { id: String(r?.recording_id ?? ""), format: "video", videoError: null };
    } catch (e) {
      videoError = e instanceof Error ? e.message : String(e);
      console.error("[recording] start_video_recording failed; recording audio:", e);
    }
  }
  const r = (await startRecording({ mic_device: micDevice, include_system_audio: true })) as { recording_id?: string };
  return { id: String(r?.recording_id ?? ""), format: "audio", videoError };
}
