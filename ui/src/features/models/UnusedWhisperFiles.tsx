// The whisper files of the models folder that transcription does not use, each named as what its
// header says it is, with why: a file placed under a name the application does not look for, one
// that would not load under its name, the testing-only model, or one a preferred model stands before.
import { useQuery } from "@tanstack/react-query";

import { speechModelsQuery } from "./queries";

export function UnusedWhisperFiles() {
  const speech = useQuery(speechModelsQuery());
  const files = speech.data?.unused_whisper_files ?? [];
  if (files.length === 0) return null;
  return (
    <div className="model-files" data-testid="unused-whisper-files">
      <h4 className="model-files-title">Whisper files not used</h4>
      <ul className="model-files-list">
        {files.map((f) => (
          <li key={f.file_name}>
            <div className="model-files-head">
              <code>{f.file_name}</code>
              {f.holds ? <span className="muted">{f.holds}</span> : null}
            </div>
            <p className="muted">{f.reason}</p>
          </li>
        ))}
      </ul>
    </div>
  );
}
