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
export const startRecording = (request: { mic_device?: string | null; include_system_audio: boolean; meeting_apps?: string[] }) =>
  call("start_recording", { request: fill(request, { mic_device: null, meeting_apps: [] }) });
export const startVideoRecording = (
  request: { meeting_pid?: number | null; include_mic?: boolean; meeting_label?: string | null } = {},
) =>
  call("start_video_recording", {
    request: fill(request, { meeting_pid: null, include_mic: true, meeting_label: null }),
  });
export const stopRecording = (meetingApps: MeetingApps | null) => call("stop_recording", { meetingApps });
