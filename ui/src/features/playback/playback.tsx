// The one media element of an open job and the playback context every transcript tool uses to
// seek, play, pause and follow the time. A video element lives in a detached host of its own, so
// moving the video pane re-attaches it without reloading the media.
import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

export type MediaKind = "audio" | "video";

export interface Playback {
  element: HTMLMediaElement;
  kind: MediaKind;
  // The host of a video element, to attach wherever the video pane is shown.
  videoHost: HTMLDivElement | null;
  playing: boolean;
  currentTime(): number;
  // Called at once with the current time, then on every update; returns the unsubscribe.
  subscribe(cb: (seconds: number) => void): () => void;
  seek(seconds: number): void;
  play(): void;
  pause(): void;
  toggle(): void;
  setRate(rate: number): void;
}

const PlaybackContext = createContext<Playback | null>(null);

export function usePlayback(): Playback | null {
  return useContext(PlaybackContext);
}

const VIDEO_EXTENSIONS = [".mp4", ".mov", ".webm", ".mkv", ".m4v", ".avi"];

// Video by the given kind, else by the URL's path (before any ? or #), in any letter case.
export function isVideo(url: string | null, mediaKind?: string | null): boolean {
  if (mediaKind === "video") return true;
  if (mediaKind === "audio") return false;
  if (!url) return false;
  const path = url.split(/[?#]/, 1)[0].toLowerCase();
  return VIDEO_EXTENSIONS.some((ext) => path.endsWith(ext));
}

const ERROR_TEXTS: Record<number, string> = {
  1: "playback aborted",
  2: "network error",
  3: "decode error",
  4: "source not supported",
};

export function mediaErrorText(code: number | undefined): string {
  return (code !== undefined && ERROR_TEXTS[code]) || "unknown audio error";
}

// What the window's media engine (GStreamer on Linux) needs to play a file of each kind: a type it
// is asked whether it can play, the decoders' name, and the Debian package that brings them.
const DECODERS: readonly { extensions: readonly string[]; probe: string; what: string; pkg: string }[] = [
  { extensions: [".mp4", ".mov", ".m4v", ".m4a", ".aac", ".3gp"], probe: 'video/mp4; codecs="avc1.42E01E, mp4a.40.2"', what: "H.264 and AAC", pkg: "gstreamer1.0-libav" },
  { extensions: [".mp3"], probe: "audio/mpeg", what: "MP3", pkg: "gstreamer1.0-plugins-good" },
  { extensions: [".webm", ".mkv"], probe: 'video/webm; codecs="vp8, vorbis"', what: "VP8 and Vorbis", pkg: "gstreamer1.0-plugins-good" },
  { extensions: [".flac"], probe: "audio/flac", what: "FLAC", pkg: "gstreamer1.0-plugins-good" },
  { extensions: [".ogg", ".oga", ".opus"], probe: 'audio/ogg; codecs="vorbis"', what: "Vorbis", pkg: "gstreamer1.0-plugins-base" },
];

// The decoders missing for the file at `url` (by its name's extension), or null when the engine
// says it can play that kind or the kind is not one of the table's.
export function missingDecoder(url: string | null, canPlayType: (type: string) => string): { what: string; pkg: string } | null {
  if (!url) return null;
  const path = url.split(/[?#]/, 1)[0].toLowerCase();
  const row = DECODERS.find((d) => d.extensions.some((ext) => path.endsWith(ext)));
  if (!row || canPlayType(row.probe) !== "") return null;
  return { what: row.what, pkg: row.pkg };
}

// The error text of a source the engine cannot play; on Linux it names the package that is missing.
export function unplayableText(code: number | undefined, url: string | null, canPlayType: (type: string) => string, linux: boolean): string {
  const text = mediaErrorText(code);
  if (!linux || (code !== 3 && code !== 4)) return text;
  const missing = missingDecoder(url, canPlayType);
  return missing ? `${text}: this system has no decoder for ${missing.what}. Install Debian's ${missing.pkg} package, then restart Talvora.` : text;
}

const onLinux = () => /linux/i.test(navigator.platform ?? "") || /linux/i.test(navigator.userAgent ?? "");

export const clampRate = (rate: number) => Math.min(4, Math.max(0.25, Number.isFinite(rate) ? rate : 1));
export const cleanSeek = (seconds: number) => (Number.isFinite(seconds) && seconds > 0 ? seconds : 0);

function makeElement(kind: MediaKind): { element: HTMLMediaElement; host: HTMLDivElement | null } {
  // Only the metadata before playing: with "auto" the desktop window's media engine downloads the
  // whole file ahead of the play position, from start to end, whatever its size. Playing still
  // reads ahead as far as smooth playback needs.
  if (kind === "audio") {
    const element = document.createElement("audio");
    element.preload = "metadata";
    return { element, host: null };
  }
  const host = document.createElement("div");
  host.className = "video-host";
  const element = document.createElement("video");
  element.preload = "metadata";
  element.playsInline = true;
  element.className = "video-element";
  host.appendChild(element);
  return { element, host };
}

const start = (element: HTMLMediaElement) =>
  element.play()?.catch(() => {
    // A refused start (autoplay rules) leaves the player paused.
  });

export interface PlaybackProviderProps {
  url: string | null;
  durationHint?: number | null;
  onError?(text: string): void;
  // The current source's metadata is there: it plays.
  onLoaded?(): void;
  seekRequest?: { seconds: number } | null;
  mediaKind?: string | null;
  children?: ReactNode;
}

export function PlaybackProvider({ url, onError, onLoaded, seekRequest, mediaKind, children }: PlaybackProviderProps) {
  const kind: MediaKind = isVideo(url, mediaKind) ? "video" : "audio";
  const made = useMemo(() => makeElement(kind), [kind]);
  const { element } = made;
  const [playing, setPlaying] = useState(false);
  const listeners = useRef(new Set<(t: number) => void>());
  const errorRef = useRef(onError);
  errorRef.current = onError;
  const loadedRef = useRef(onLoaded);
  loadedRef.current = onLoaded;
  // Play asked for before the source is known (the view shows its player while the back end still
  // looks the file up) or before its metadata is there waits for the metadata. Setting the source
  // would abort a start made before it; and the desktop window's media engine, asked to play a
  // source it has only begun to open, can pause it to buffer and never go on, the player showing
  // "Pause" at 0:00.
  const playWanted = useRef(false);

  const tell = () => {
    const t = element.currentTime;
    for (const cb of listeners.current) cb(t);
  };

  // The element streams its source in ranges as it plays (the dev server's media route, the desktop
  // host's media server), so a long video starts at once and is never held whole in the page.
  useEffect(() => {
    if (!url) {
      element.removeAttribute("src");
      return;
    }
    element.src = url;
    return () => element.pause();
  }, [element, url]);

  useEffect(() => {
    let frame = 0;
    const loop = () => {
      tell();
      frame = requestAnimationFrame(loop);
    };
    const stopLoop = () => {
      cancelAnimationFrame(frame);
      frame = 0;
    };
    const onPlay = () => {
      setPlaying(true);
      if (!frame) frame = requestAnimationFrame(loop);
    };
    const onPause = () => {
      setPlaying(false);
      stopLoop();
      tell();
    };
    const onTime = () => {
      if (element.paused) tell();
    };
    // An error of a source the element no longer plays (its address was taken away while it loaded)
    // is no error of the current media.
    const onError = () => {
      stopLoop();
      setPlaying(false);
      playWanted.current = false;
      if (!element.getAttribute("src")) return;
      errorRef.current?.(unplayableText(element.error?.code, element.getAttribute("src"), (t) => element.canPlayType(t), onLinux()));
    };
    const onLoaded = () => {
      if (playWanted.current) {
        playWanted.current = false;
        start(element);
      }
      loadedRef.current?.();
    };
    element.addEventListener("play", onPlay);
    element.addEventListener("pause", onPause);
    element.addEventListener("ended", onPause);
    element.addEventListener("timeupdate", onTime);
    element.addEventListener("seeked", onTime);
    element.addEventListener("error", onError);
    element.addEventListener("loadedmetadata", onLoaded);
    return () => {
      stopLoop();
      element.removeEventListener("play", onPlay);
      element.removeEventListener("pause", onPause);
      element.removeEventListener("ended", onPause);
      element.removeEventListener("timeupdate", onTime);
      element.removeEventListener("seeked", onTime);
      element.removeEventListener("error", onError);
      element.removeEventListener("loadedmetadata", onLoaded);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [element]);

  const playback = useMemo<Playback>(() => {
    const seek = (seconds: number) => {
      element.currentTime = cleanSeek(seconds);
      tell();
    };
    const play = () => {
      if (!element.getAttribute("src") || element.readyState < HTMLMediaElement.HAVE_METADATA) {
        playWanted.current = true;
        return;
      }
      start(element);
    };
    const pause = () => {
      playWanted.current = false;
      element.pause();
    };
    return {
      element,
      kind,
      videoHost: made.host,
      playing,
      currentTime: () => element.currentTime,
      subscribe(cb) {
        listeners.current.add(cb);
        cb(element.currentTime);
        return () => listeners.current.delete(cb);
      },
      seek,
      play,
      pause,
      toggle: () => (element.paused && !playWanted.current ? play() : pause()),
      setRate: (rate) => {
        element.playbackRate = clampRate(rate);
      },
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [element, kind, made.host, playing]);

  // A seek request waits for the media's metadata.
  useEffect(() => {
    if (!seekRequest) return;
    const apply = () => playback.seek(seekRequest.seconds);
    if (element.readyState >= 1) {
      apply();
      return;
    }
    element.addEventListener("loadedmetadata", apply, { once: true });
    return () => element.removeEventListener("loadedmetadata", apply);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [seekRequest, element]);

  return <PlaybackContext.Provider value={playback}>{children}</PlaybackContext.Provider>;
}

// The current time, updated at most `stepSeconds` apart (for views that re-render with it);
// undefined until the media's metadata is known, as a play position means nothing before.
export function usePlaybackTime(stepSeconds = 0.1): number | undefined {
  const playback = usePlayback();
  const [time, setTime] = useState<number | undefined>(undefined);
  useEffect(() => {
    if (!playback) return;
    let last = Number.NaN;
    const el = playback.element;
    const take = (t: number) => {
      if (el.readyState < 1) return;
      const step = Math.floor(t / stepSeconds);
      if (step === last) return;
      last = step;
      setTime(t);
    };
    const onMetadata = () => take(el.currentTime);
    el.addEventListener("loadedmetadata", onMetadata);
    const stop = playback.subscribe(take);
    return () => {
      stop();
      el.removeEventListener("loadedmetadata", onMetadata);
    };
  }, [playback, stepSeconds]);
  return time;
}
