// Spots to check: the words the speech engine was least sure of, grouped into spots per paragraph,
// cut to a budget per minute of recording, and the queue of those not yet reviewed, with the moves
// between them and the listening time they take.

export interface ScoredWord {
  text: string;
  start: number;
  end: number;
  charStart: number;
  charEnd: number;
  confidence: number | null;
}

// One spot inside a paragraph's word list: the words from `first` to `last`, of which `low` (word
// indices) are the unsure ones; its score is the lowest confidence among them.
export interface Spot {
  first: number;
  last: number;
  low: number[];
  score: number;
}

export interface ReviewRule {
  threshold: number;
  // Spots scoring at or below it are kept; null keeps every spot.
  cutoff: number | null;
}

export interface QueuedSpot {
  segmentId: number;
  paragraph: number;
  startOffset: number;
  endOffset: number;
  start: number;
  end: number;
  marks: string[];
  key: string;
}

const FUNCTION_WORDS_TEXT = {
  nl: "de het een 't 'n d' ik je jij jou jouw u uw gij ge hij zij ze wij we jullie hen hun hem haar mij me mijn m'n zijn z'n ons onze zich men die dat deze dit wie wat welk welke waar hoe wanneer waarom er daar hier daarvan daarmee daarom daarin daarop ervan erop ermee erin eraan van in op aan met voor naar bij om uit over door tot te tegen na onder tussen zonder tijdens sinds vanaf binnen buiten langs rond achter boven naast per via volgens en of maar want dus als omdat toen terwijl zodat hoewel dan ofwel zowel ben bent is was waren geweest heb hebt heeft hebben had hadden gehad word wordt worden werd werden geworden zal zult zullen zou zouden ook wel nog al zo even eens toch nu nou hè he hé hoor zeg eigenlijk gewoon heel allee awel enfin goh enzo ofzo zo'n toe ja jawel jaja ok oké okay oke euh eh ehm uh uhm um hm hmm mm mhm ah oh oei",
  en: "the a an i me my mine myself you your yours yourself he him his himself she her hers herself it its itself we us our ours ourselves they them their theirs themselves this that these those who whom whose which what where when how why there here i'm i've i'll i'd you're you've you'll you'd he's he'd he'll she's she'd she'll it's it'll we're we've we'll we'd they're they've they'll they'd that's there's here's what's let's who's where's of in on at to for with from by about into onto over under through between after before during without within up down out off around across along against upon than as per via and or but so because if then though although while whether since unless am is are was were be been being have has had having do does did will would shall just also really very well too even still already quite like actually kind sort gonna wanna kinda sorta yeah yes yep ok okay oh ah uh um uhm erm er hm hmm mm mhm",
  fr: "le la l' un une des du de d' au aux je j' tu il elle on nous vous ils elles me m' te t' se s' moi toi lui leur leurs eux y en ce c' ça cela ceci celui celle ceux celles qui que qu' quoi dont où mon ma mes ton ta tes sa ses notre nos votre vos cette cet ces c'est c'était j'ai j'étais qu'il qu'elle qu'on d'un d'une l'on s'il jusqu'à à dans sur sous avec pour par sans chez entre depuis pendant avant après contre et ou mais donc or ni si quand comme parce puisque lorsque suis es est sommes êtes sont était étais étaient été être ai as a avons avez ont avait avais avaient eu avoir oui ouais ben bah euh hein alors voilà enfin bref très aussi bien déjà encore là ici puis ensuite tout tous toute toutes d'accord ok okay ah oh",
  de: "der die das den dem des ein eine einen einem einer eines ich mich mir mein meine meinen meinem meiner du dich dir dein deine er ihn ihm seine seinen seinem seiner sie ihr ihre ihren ihrem ihrer es wir uns unser unsere euch euer eure sich wer was wo wie welche welcher welches dies diese dieser dieses diesem diesen in im ins an am ans auf aus bei beim mit nach seit von vom zu zum zur für durch gegen ohne um über unter vor hinter neben zwischen bis während trotz und oder aber denn sondern dass daß weil wenn ob als damit obwohl bin bist ist sind seid waren gewesen habe hast haben habt hatte hatten gehabt werde wirst wird werden werdet wurde wurden geworden würde würden ja doch noch schon auch nur eben wohl so also da dort dann jetzt ganz sehr eigentlich gerade genau naja na eh äh ähm hm okay ok",
};

export const FUNCTION_WORDS: ReadonlySet<string> = new Set(Object.values(FUNCTION_WORDS_TEXT).flatMap((t) => t.split(" ")));

const EDGE = new Set([..."., !?;:\"“”„«»()[]{}…-–—¿¡*"].filter((c) => c !== " "));

// A word as the function-word test sees it: curly apostrophe straightened, lower case, without
// punctuation around it.
export function normaliseWord(word: string): string {
  const chars = [...word.replace(/\u2019/g, "'").toLowerCase()];
  let a = 0;
  let b = chars.length;
  while (a < b && EDGE.has(chars[a])) a++;
  while (b > a && EDGE.has(chars[b - 1])) b--;
  return chars.slice(a, b).join("");
}

export const isFunctionWord = (word: string) => FUNCTION_WORDS.has(normaliseWord(word));

// The spots of one paragraph's words.
export function segmentSpots(words: readonly ScoredWord[], threshold: number): Spot[] {
  const scored: number[] = [];
  const low: number[] = [];
  words.forEach((w, i) => {
    if (w.confidence === null || w.confidence === undefined || !Number.isFinite(w.confidence)) return;
    scored.push(i);
    if (w.confidence < threshold) low.push(i);
  });
  if (low.length === 0) return [];
  const score = (ix: number[]) => Math.min(...ix.map((i) => words[i].confidence as number));
  let spots: Spot[];
  if (scored.length >= 4 && low.length * 2 >= scored.length) {
    spots = [{ first: scored[0], last: scored[scored.length - 1], low, score: score(low) }];
  } else {
    spots = [];
    // Runs of adjacent low words (words without a confidence between them do not break a run).
    let run: number[] = [];
    let prevScored = -1;
    for (const i of scored) {
      const isLow = (words[i].confidence as number) < threshold;
      if (isLow && run.length > 0 && prevScored === run[run.length - 1]) run.push(i);
      else if (isLow) {
        if (run.length > 0) spots.push({ first: run[0], last: run[run.length - 1], low: run, score: score(run) });
        run = [i];
      } else if (run.length > 0) {
        spots.push({ first: run[0], last: run[run.length - 1], low: run, score: score(run) });
        run = [];
      }
      prevScored = i;
    }
    if (run.length > 0) spots.push({ first: run[0], last: run[run.length - 1], low: run, score: score(run) });
  }
  return spots.filter((s) => !s.low.every((i) => isFunctionWord(words[i].text)));
}

export const thresholdFor = (modelId: string | null | undefined) => (modelId?.startsWith("parakeet-") ? 0.9 : 0.6);

// The rule of a job: its threshold and the score cutoff that keeps the budget of three spots per
// minute of recording (ties at the cutoff all stay).
export function reviewRule(modelId: string | null | undefined, paragraphs: readonly (readonly ScoredWord[])[]): ReviewRule {
  const threshold = thresholdFor(modelId);
  let lastEnd = 0;
  const scores: number[] = [];
  for (const words of paragraphs) {
    for (const w of words) lastEnd = Math.max(lastEnd, w.end);
    for (const s of segmentSpots(words, threshold)) scores.push(s.score);
  }
  const budget = Math.max(1, Math.ceil((3 * lastEnd) / 60));
  if (scores.length <= budget) return { threshold, cutoff: null };
  scores.sort((a, b) => a - b);
  return { threshold, cutoff: scores[budget - 1] };
}

export const keptSpots = (words: readonly ScoredWord[], rule: ReviewRule) =>
  segmentSpots(words, rule.threshold).filter((s) => rule.cutoff === null || s.score <= rule.cutoff);

export const spanKey = (start: number, end: number) => `${Math.round(start * 1000)}:${Math.round(end * 1000)}`;

// The reviewed set as the job detail stores it: pairs of start and end milliseconds.
export function reviewedFrom(checked: unknown): Set<string> {
  const out = new Set<string>();
  if (!Array.isArray(checked)) return out;
  for (const pair of checked) {
    if (Array.isArray(pair) && typeof pair[0] === "number" && typeof pair[1] === "number") out.add(`${Math.round(pair[0])}:${Math.round(pair[1])}`);
  }
  return out;
}

export interface ReviewParagraph {
  segmentId: number;
  words: readonly ScoredWord[];
}

// The spots still to check, in document order, and how many were flagged in all.
export function reviewQueue(
  paragraphs: readonly (ReviewParagraph | null)[],
  rule: ReviewRule,
  reviewed: ReadonlySet<string>,
): { queue: QueuedSpot[]; flagged: number } {
  const queue: QueuedSpot[] = [];
  let flagged = 0;
  paragraphs.forEach((p, paragraph) => {
    if (!p) return;
    for (const s of keptSpots(p.words, rule)) {
      const a = p.words[s.first];
      const b = p.words[s.last];
      if (b.charEnd <= a.charStart) continue;
      flagged++;
      const marks = s.low.map((i) => spanKey(p.words[i].start, p.words[i].end));
      if (marks.every((m) => reviewed.has(m))) continue;
      queue.push({
        segmentId: p.segmentId,
        paragraph,
        startOffset: a.charStart,
        endOffset: b.charEnd,
        start: a.start,
        end: b.end,
        marks,
        key: spanKey(a.start, b.end),
      });
    }
  });
  return { queue, flagged };
}

// Seconds of audio the queue's previews play: the union of each spot's window.
export function listeningSeconds(queue: readonly { start: number; end: number }[]): number {
  const spans = queue.map((s) => [Math.max(0, s.start - 0.5), s.end + 0.3] as const).sort((a, b) => a[0] - b[0]);
  let total = 0;
  let cur: [number, number] | null = null;
  for (const [a, b] of spans) {
    if (cur && a <= cur[1]) cur[1] = Math.max(cur[1], b);
    else {
      if (cur) total += cur[1] - cur[0];
      cur = [a, b];
    }
  }
  if (cur) total += cur[1] - cur[0];
  return total;
}

export const durationWords = (seconds: number) => (seconds < 60 ? "under a minute" : `about ${Math.round(seconds / 60)} min`);

export interface Cursor {
  paragraph: number;
  offset: number;
}

export function nextSpot(queue: readonly QueuedSpot[], cursor: Cursor | null): QueuedSpot | null {
  if (queue.length === 0) return null;
  if (!cursor) return queue[0];
  return queue.find((s) => s.paragraph > cursor.paragraph || (s.paragraph === cursor.paragraph && s.startOffset > cursor.offset)) ?? queue[0];
}

export function previousSpot(queue: readonly QueuedSpot[], cursor: Cursor | null): QueuedSpot | null {
  if (queue.length === 0) return null;
  if (!cursor) return queue[queue.length - 1];
  const before = queue.filter((s) => s.paragraph < cursor.paragraph || (s.paragraph === cursor.paragraph && s.startOffset < cursor.offset));
  return before[before.length - 1] ?? queue[queue.length - 1];
}

export function spotAtCursor(queue: readonly QueuedSpot[], cursor: Cursor | null): QueuedSpot | null {
  if (!cursor) return null;
  return queue.find((s) => s.paragraph === cursor.paragraph && s.startOffset <= cursor.offset && cursor.offset <= s.endOffset) ?? null;
}

// The marks a save reviewed by itself: every kept spot of the old words of which any word, from its
// first to its last, is no longer in the new list with the same text and millisecond span.
export function marksChangedBySave(oldWords: readonly ScoredWord[], newWords: readonly ScoredWord[], rule: ReviewRule): string[] {
  const still = new Set(newWords.map((w) => `${w.text}\u0000${spanKey(w.start, w.end)}`));
  const out: string[] = [];
  for (const s of keptSpots(oldWords, rule)) {
    let changed = false;
    for (let i = s.first; i <= s.last; i++) {
      const w = oldWords[i];
      if (!still.has(`${w.text}\u0000${spanKey(w.start, w.end)}`)) changed = true;
    }
    if (changed) for (const i of s.low) out.push(spanKey(oldWords[i].start, oldWords[i].end));
  }
  return out;
}

export function reviewBarTexts(isMac: boolean) {
  const alt = isMac ? "⌥" : "Alt+";
  const enter = isMac ? "↩" : "Enter";
  return {
    hint: `${alt}↓ next · ${alt}${enter} correct`,
    previous: `Previous spot to check (${alt}↑)`,
    next: `Next spot to check (${alt}↓)`,
    correct: `Mark the selected spot correct and go to the next (${alt}${enter})`,
  };
}

export const CHECK_SAVE_FAILED = "A check couldn't be saved, so that spot is back in the spots to check.";
