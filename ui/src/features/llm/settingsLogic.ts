// The language-model provider editor's pure parts: the configuration shape, each kind's defaults,
// the "Active:" summary, validation, key slots and the shortened test error.
export type LlmTemplate = "qwen3" | "llama3" | "mistral" | "gemma";

export type LlmConfig =
  | { kind: "disabled" }
  | { kind: "bundled_qwen" }
  | { kind: "local_gguf"; path: string; template: LlmTemplate }
  | { kind: "openai_compatible"; base_url: string; model: string; api_key_ref: string | null }
  | { kind: "anthropic"; model: string; api_key_ref: string }
  | { kind: "gemini"; model: string; api_key_ref: string };

export type LlmKind = LlmConfig["kind"];

export const OPENAI_COMPAT_KEY_REF = "talvora:llm:openai_compat";

export const PROVIDER_CHOICES: { kind: LlmKind; label: string; description: string }[] = [
  { kind: "bundled_qwen", label: "Bundled Qwen3-4B (recommended)", description: "Runs on this computer. 2.3 GB download." },
  { kind: "local_gguf", label: "Use an existing local model", description: "A GGUF file you already have." },
  {
    kind: "openai_compatible",
    label: "Connect to a local server (Ollama, LM Studio) or OpenAI",
    description: "Any OpenAI-compatible server. Ollama needs no key.",
  },
  { kind: "anthropic", label: "Use Claude (Anthropic API key)", description: "Sends transcripts to Anthropic." },
  { kind: "gemini", label: "Use Gemini (Google API key)", description: "Sends transcripts to Google." },
  { kind: "disabled", label: "No LLM", description: "Turns off Summarize, Translate, and Chat." },
];

export const TEMPLATE_CHOICES: { value: LlmTemplate; label: string }[] = [
  { value: "qwen3", label: "Qwen / ChatML" },
  { value: "llama3", label: "Llama 3" },
  { value: "mistral", label: "Mistral Instruct" },
  { value: "gemma", label: "Gemma" },
];

export function defaultsFor(kind: LlmKind): LlmConfig {
  switch (kind) {
    case "disabled":
    case "bundled_qwen":
      return { kind };
    case "local_gguf":
      return { kind, path: "", template: "qwen3" };
    case "openai_compatible":
      return { kind, base_url: "http://127.0.0.1:11434/v1", model: "llama3.1:8b", api_key_ref: null };
    case "anthropic":
      return { kind, model: "claude-haiku-4-5", api_key_ref: "talvora:llm:anthropic" };
    case "gemini":
      return { kind, model: "gemini-2.5-flash-lite", api_key_ref: "talvora:llm:gemini" };
  }
}

// `bundledReady`: whether the bundled model's file is in the models folder (unknown: not said).
export function summary(c: LlmConfig, bundledReady: boolean | null = null): string {
  switch (c.kind) {
    case "disabled":
      return "disabled";
    case "bundled_qwen":
      return bundledReady === false ? "bundled Qwen3-4B (local), not downloaded" : "bundled Qwen3-4B (local)";
    case "local_gguf":
      return `local GGUF (${c.template})`;
    case "openai_compatible":
      return `${c.model} @ ${c.base_url}`;
    case "anthropic":
      return `Anthropic ${c.model}`;
    case "gemini":
      return `Gemini ${c.model}`;
  }
}

// The line under the main switch.
export function switchLine(kind: LlmKind | undefined): string {
  switch (kind) {
    case undefined:
      return "Loading…";
    case "anthropic":
      return "Using Claude. Sends transcripts to Anthropic. Change it under Advanced.";
    case "gemini":
      return "Using Gemini. Sends transcripts to Google. Change it under Advanced.";
    case "openai_compatible":
      return "Using a server you set up. Change it under Advanced.";
    case "local_gguf":
      return "Using your own model file. Change it under Advanced.";
    default:
      return "Runs on this computer. 2.5 GB download.";
  }
}

// The key-command provider name of a working copy, or null when it takes no key.
export function keySlot(c: LlmConfig): string | null {
  if (c.kind === "anthropic" || c.kind === "gemini") return c.kind;
  if (c.kind === "openai_compatible" && c.api_key_ref !== null) return "openai_compat";
  return null;
}

// The first complaint about a working copy, or null when it can be saved.
export function validate(c: LlmConfig): string | null {
  switch (c.kind) {
    case "local_gguf":
      return c.path.trim() === "" ? "Pick a GGUF model file." : null;
    case "openai_compatible":
      if (c.base_url.trim() === "") return "Base URL is required.";
      return c.model.trim() === "" ? "Model name is required." : null;
    case "anthropic":
    case "gemini":
      return c.model.trim() === "" ? "Model name is required." : null;
    default:
      return null;
  }
}

export function shortError(message: string): string {
  return message.length > 50 ? `${message.slice(0, 49)}…` : message;
}
