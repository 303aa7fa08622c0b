// The model list: every model of the catalogue with whether it is ready, the names of all the files
// it needs and the folder they lie in, so a copy can be placed there by hand; a file that is there
// but would not load says why, and a whisper file that is another model than its name says is shown
// as what it is, at the size it has.
import { useQuery } from "@tanstack/react-query";

import { catalogModels, sizeText, type CatalogModel } from "../onboarding/logic";
import { modelsQuery } from "./queries";

// The models as the list shows them: a file that only comes with another model (its weights, its
// decoder) is listed under that model, not on a row of its own.
export function listedModels(models: readonly CatalogModel[]): CatalogModel[] {
  const companions = new Set(models.flatMap((m) => (m.files.length > 1 ? m.files.slice(1) : [])));
  return models.filter((m) => !(m.files.length === 1 && companions.has(m.files[0])));
}

// A ready model of one file is as large as that file; otherwise the size is the download's.
function shownSize(m: CatalogModel): number {
  return m.fileSize !== null && m.files.length === 1 ? m.fileSize : m.size;
}

export function ModelFiles() {
  const rows = useQuery({ ...modelsQuery(), select: (d) => catalogModels(d) });
  const models = rows.data ? listedModels(rows.data) : [];
  if (models.length === 0) return null;
  const folder = models.find((m) => m.folder)?.folder ?? null;
  return (
    <div className="model-files" data-testid="model-files">
      {folder ? (
        <p>
          {"Models folder: "}
          <code data-testid="models-folder">{folder}</code>
        </p>
      ) : null}
      <ul className="model-files-list">
        {models.map((m) => (
          <li key={m.id} data-model={m.id}>
            <div className="model-files-head">
              <strong>{m.holds ?? m.label}</strong>
              <span className="muted">{`${m.state === "ready" ? "Ready" : "Not downloaded"} · ${sizeText(shownSize(m))}`}</span>
            </div>
            {m.holds ? <p className="muted">{`In place of ${m.label}.`}</p> : null}
            <div className="model-files-names">
              {m.files.map((f) => (
                <code key={f}>{f}</code>
              ))}
            </div>
            {m.problem ? (
              <p className="error-text" role="alert">
                {m.problem}
              </p>
            ) : null}
          </li>
        ))}
      </ul>
    </div>
  );
}
