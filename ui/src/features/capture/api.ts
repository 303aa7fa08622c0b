// Recording capture: devices, permissions, recordings.
import { call, fill } from "../../ipc/invoke";

export interface MeetingApps {
  recording_id: string;
  apps: string[];
}

// The answers of the recording commands.
export interface RecordingStarted {
  recording_id: string;
  output_path: string;
  mic_device: string | null;
  system_audio: boolean;
}
export interface ActiveRecording {
  recording_id: string;
  output_path: string;
  elapsed_ms: number;
}
export interface RecordingStopped {
  recording_id: string;
  output_path: string;
  duration_s: number;
  bytes_written: number;
  job_id: string | null;
}
export interface MeetingRecordingFormat {
  format: "audio" | "video";
  downgraded: boolean;
  downgrade_reason: string | null;
  free_bytes: number;
  free_human: string;
  threshold_bytes: number;
}
export interface VideoFormatSupport {
  platform_supported: boolean;
  reason: string | null;
}
export interface FreeSpace {
  free_bytes: number;
  free_human: string;
  threshold_bytes: number;
  threshold_human: string;
  data_dir: string;
}
export interface InputDevice {
  name: string;
  is_default: boolean;
  min_sample_rate: number;
  max_sample_rate: number;
  channels: number;
}

// A permission check's answer. This system asks no grant dialog: the microphone is "granted" or
// "denied", the screen "granted" or "not_determined", the paste "granted" or "not_granted", and
// scripting another application "not_applicable".
export type PermissionStatus = "granted" | "denied" | "not_determined" | "not_granted" | "not_applicable";

export const cancelRecording = () => call<null>("cancel_recording");
export const checkAutomationPermission = (bundleId: string) => call<PermissionStatus>("check_automation_permission", { bundleId });
export const checkDictationAccessibility = () => call<PermissionStatus>("check_dictation_accessibility");
export const checkMicrophonePermission = () => call<PermissionStatus>("check_microphone_permission");
export const checkScreenRecordingPermission = () => call<PermissionStatus>("check_screen_recording_permission");
export const dictationAccessibilitySettingsUrl = () => call<string>("dictation_accessibility_settings_url");
export const getActiveRecording = () => call<ActiveRecording | null>("get_active_recording");
export const getFreeSpace = () => call<FreeSpace>("get_free_space");
export const getInputVolume = (device: string | null) => call<number | null>("get_input_volume", { device });
export const getMeetingRecordingFormat = () => call<MeetingRecordingFormat>("get_meeting_recording_format");
export const getMicDevice = () => call<string | null>("get_mic_device");
export const getVideoFormatSupport = () => call<VideoFormatSupport>("get_video_format_support");
export const listInputDevices = () => call<InputDevice[]>("list_input_devices");
export const setInputVolume = (device: string | null, level: number) => call<null>("set_input_volume", { device, level });
export const setMeetingRecordingFormat = (request: { format: string }) =>
  call<MeetingRecordingFormat>("set_meeting_recording_format", { request });
export const setMicDevice = (device: string | null) => call<null>("set_mic_device", { device });
export const settingsDeeplinkFor = (kind: string) => call<string>("settings_deeplink_for", { kind });
export const startRecording = (request: { mic_device?: string | null; include_system_audio: boolean; meeting_apps?: string[] }) =>
  call<RecordingStarted>("start_recording", { request: fill(request, { mic_device: null, meeting_apps: [] }) });
export const startVideoRecording = (
  request: { meeting_pid?: number | null; include_mic?: boolean; meeting_label?: string | null } = {},
) =>
  call<RecordingStarted>("start_video_recording", {
    request: fill(request, { meeting_pid: null, include_mic: true, meeting_label: null }),
  });
export const stopRecording = (meetingApps: MeetingApps | null) => call<RecordingStopped>("stop_recording", { meetingApps });
