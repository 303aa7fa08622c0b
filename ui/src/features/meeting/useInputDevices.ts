// The meeting bar's audio input: the listed input devices, the stored choice among them and its
// input volume, loaded when the view opens and written back as the user changes them.
import { useEffect, useState } from "react";

import { getInputVolume, getMicDevice, listInputDevices, setInputVolume, setMicDevice, type InputDevice } from "../capture/api";

export interface Device {
  name: string;
}

export interface AudioChoice {
  devices: Device[];
  device: string | null;
  volume: number | null;
  onDevice(d: string | null): void;
  onVolume(v: number): void;
}

const readDevices = (d: readonly InputDevice[] | null): Device[] =>
  Array.isArray(d) ? d.filter((x) => x && typeof x.name === "string").map((x) => ({ name: x.name })) : [];

// `chosenDevice`: the device a recording starts on (null: the default). `audio`: what the bar
// offers, null when there is nothing to choose or to set.
export function useInputDevices(): { chosenDevice: string | null; audio: AudioChoice | null } {
  const [devices, setDevices] = useState<Device[]>([]);
  const [device, setDevice] = useState<string | null>(null);
  const [volume, setVolume] = useState<number | null>(null);

  useEffect(() => {
    listInputDevices().then(
      (d) => setDevices(readDevices(d)),
      () => setDevices([]),
    );
    getMicDevice().then(
      (d) => setDevice(d ?? null),
      () => setDevice(null),
    );
  }, []);

  // The stored device reads as the default once it is no longer listed.
  const chosenDevice = device !== null && devices.some((d) => d.name === device) ? device : null;
  useEffect(() => {
    if (devices.length === 0) return;
    let on = true;
    getInputVolume(chosenDevice).then(
      (v) => on && setVolume(typeof v === "number" ? v : null),
      () => on && setVolume(null),
    );
    return () => {
      on = false;
    };
  }, [chosenDevice, devices.length]);

  const showAudioButton = devices.length > 0 && (devices.length > 1 || volume !== null);
  const audio: AudioChoice | null = showAudioButton
    ? {
        devices,
        device: chosenDevice,
        volume,
        onDevice: (d) => {
          setDevice(d);
          setMicDevice(d).catch((e) => console.error("[meeting] set_mic_device failed:", e));
        },
        onVolume: (v) => {
          setVolume(v);
          setInputVolume(chosenDevice, v).catch((e) => console.error("[meeting] set_input_volume failed:", e));
        },
      }
    : null;
  return { chosenDevice, audio };
}
