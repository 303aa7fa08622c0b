// The vocabulary field's term list operations: committing typed text, and turning dictionaries on
// and off.
import type { HotwordDictionary } from "../../prefs";

export function splitTerms(text: string): string[] {
  return text
    .split(/[,\n\r\t]/)
    .map((t) => t.trim())
    .filter((t) => t !== "");
}

// Appends the pieces not yet present, in order.
export function appendTerms(terms: readonly string[], more: readonly string[]): string[] {
  const out = [...terms];
  for (const t of more) if (!out.includes(t)) out.push(t);
  return out;
}

export function activateDictionary(terms: readonly string[], dict: HotwordDictionary): string[] {
  return appendTerms(terms, dict.words);
}

// Removes the words that no other active dictionary holds.
export function deactivateDictionary(
  terms: readonly string[],
  dict: HotwordDictionary,
  stillActive: readonly HotwordDictionary[],
): string[] {
  const kept = new Set(stillActive.flatMap((d) => d.words));
  return terms.filter((t) => !dict.words.includes(t) || kept.has(t));
}

// Words in the terms that no active dictionary holds.
export function wordsOutsideDictionaries(terms: readonly string[], active: readonly HotwordDictionary[]): string[] {
  const held = new Set(active.flatMap((d) => d.words));
  return terms.filter((t) => !held.has(t));
}
