// Exports in the document formats.
import { call } from "../../ipc/invoke";

export type ExportOptions = Record<string, unknown>;

// `options` travels only when the caller gives it: the back end's own defaults apply otherwise.
function withOptions<T extends object>(request: T, options: ExportOptions | undefined) {
  return options === undefined ? request : { ...request, options };
}

// What a file export answers: where the file was written and in which format.
export type ExportedFile = { path: string; format: string };

export const exportJob = (
  request: { job_id: string; format: string; dest_dir?: string | null },
  options?: ExportOptions,
) =>
  call<ExportedFile>("export_job", {
    request: withOptions({ job_id: request.job_id, format: request.format, dest_dir: request.dest_dir ?? null }, options),
  });
export const exportJobText = (request: { job_id: string }, options?: ExportOptions) =>
  call<string>("export_job_text", { request: withOptions({ job_id: request.job_id }, options) });
