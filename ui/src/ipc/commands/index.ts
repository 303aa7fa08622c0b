// One thin wrapper per back-end command. A wrapper only names the command, packs its arguments in
// the shape the command expects and fills the defaults the command's callers rely on.
export * from "./shell";
export * from "./jobs";
export * from "./library";
export * from "./speech";
export * from "./editing";
export * from "./capture";
export * from "./dictation";
export * from "./llm";
export * from "./analysis";
export * from "./search";
export * from "./chat";
export * from "./vocabulary";
export * from "./pii";
export * from "./redaction";
export * from "./export";
export * from "./preps";
export * from "./transfer";
export * from "./assistant";
