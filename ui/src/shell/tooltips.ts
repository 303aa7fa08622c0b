// Tooltips the page draws itself, for every element's `title`. The web view's own tooltip belongs to
// the window, not to the element: when a click replaces the element under a resting pointer (a
// button that opens another view), the old text stays on screen until the pointer moves. So each
// `title` is taken off its element as soon as it appears (kept as `data-tip`, and as the element's
// accessible name or description, whichever the title was standing for), and the text is shown in
// a page element that goes when the pointer leaves, a key or button is pressed, the page scrolls,
// or the element itself leaves the page.

export const TOOLTIP_DELAY_MS = 500;
export const TIP_ATTRIBUTE = "data-tip";

// Elements whose title is their only accessible name by rule, or not a tooltip at all.
const KEEP_TITLE = new Set(["IFRAME", "ABBR", "LINK", "STYLE"]);

function hasOwnName(el: Element): boolean {
  if (el.hasAttribute("aria-label") || el.hasAttribute("aria-labelledby")) return true;
  if (el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement) {
    return (el.labels?.length ?? 0) > 0;
  }
  return (el.textContent ?? "").trim() !== "";
}

// Elements that may carry an accessible name: controls, links, images and anything with a role
// other than a generic one. A plain `div` or `span` may not, so its tip stays a tip only.
const NAMEABLE_TAGS = new Set(["BUTTON", "A", "INPUT", "SELECT", "TEXTAREA", "IMG", "SUMMARY", "svg"]);
function nameable(el: Element): boolean {
  const role = el.getAttribute("role");
  if (role !== null) return !["generic", "presentation", "none"].includes(role);
  return NAMEABLE_TAGS.has(el.tagName);
}

// Moves one element's title to `data-tip`; on an element that may be named, the title's text stays
// its accessible name (when it had none of its own) or description.
function adopt(el: Element) {
  if (KEEP_TITLE.has(el.tagName) || !el.hasAttribute("title")) return;
  const tip = el.getAttribute("title") ?? "";
  el.removeAttribute("title");
  if (tip.trim() === "") {
    el.removeAttribute(TIP_ATTRIBUTE);
    return;
  }
  el.setAttribute(TIP_ATTRIBUTE, tip);
  if (!nameable(el)) return;
  if (el.getAttribute("data-tip-named") === "1" || !hasOwnName(el)) {
    el.setAttribute("aria-label", tip);
    el.setAttribute("data-tip-named", "1");
  } else if (!el.hasAttribute("aria-describedby")) {
    el.setAttribute("aria-description", tip);
  }
}

function adoptAll(root: ParentNode) {
  if (root instanceof Element) adopt(root);
  root.querySelectorAll("[title]").forEach(adopt);
}

// Takes over the titles under `doc.body` from now on; the returned function stops it.
export function installTooltips(doc: Document = document, win: Window = window): () => void {
  const body = doc.body;
  if (!body) return () => {};
  let target: Element | null = null; // the element under the pointer that has a tip
  let shown: HTMLElement | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let suppressed = false; // pressed or typed on: no tip until the pointer leaves it

  const hide = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    shown?.remove();
    shown = null;
  };
  const forget = () => {
    hide();
    target = null;
    suppressed = false;
  };

  const show = () => {
    timer = null;
    if (!target || !target.isConnected || suppressed) return;
    const text = target.getAttribute(TIP_ATTRIBUTE);
    if (!text) return;
    const tip = doc.createElement("div");
    tip.className = "page-tooltip";
    tip.setAttribute("role", "tooltip");
    tip.textContent = text;
    body.appendChild(tip);
    const r = target.getBoundingClientRect();
    const width = tip.offsetWidth;
    const height = tip.offsetHeight;
    const left = Math.max(4, Math.min(r.left + r.width / 2 - width / 2, win.innerWidth - width - 4));
    const below = r.bottom + 6;
    const top = below + height > win.innerHeight - 4 ? Math.max(4, r.top - height - 6) : below;
    tip.style.left = `${left}px`;
    tip.style.top = `${top}px`;
    shown = tip;
  };

  const over = (e: Event) => {
    const el = e.target instanceof Element ? e.target.closest(`[${TIP_ATTRIBUTE}]`) : null;
    if (el === target) return;
    forget();
    if (!el) return;
    target = el;
    timer = setTimeout(show, TOOLTIP_DELAY_MS);
  };
  const out = (e: Event) => {
    if (!target) return;
    const next = (e as MouseEvent).relatedTarget;
    if (next instanceof Node && target.contains(next)) return;
    forget();
  };
  const press = () => {
    if (!target) return;
    hide();
    suppressed = true;
  };

  adoptAll(body);
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes") adopt(r.target as Element);
      else r.addedNodes.forEach((n) => n instanceof Element && adoptAll(n));
    }
    if (target && !target.isConnected) {
      forget();
    } else if (shown && target) {
      // Only a changed tip is written: writing it is itself a change this observer sees.
      const text = target.getAttribute(TIP_ATTRIBUTE) ?? "";
      if (shown.textContent !== text) shown.textContent = text;
    }
  });
  observer.observe(body, { subtree: true, childList: true, attributes: true, attributeFilter: ["title"] });

  const listeners: [EventTarget, string, EventListener][] = [
    [doc, "pointerover", over],
    [doc, "pointerout", out],
    [doc, "pointerdown", press],
    [doc, "keydown", press],
    [doc, "wheel", press],
    [doc, "scroll", press],
  ];
  // The window losing focus takes the tip away (a stand-in window in tests may have no events).
  if (typeof win.addEventListener === "function") listeners.push([win, "blur", forget]);
  for (const [where, type, fn] of listeners) where.addEventListener(type, fn, true);
  return () => {
    observer.disconnect();
    for (const [where, type, fn] of listeners) where.removeEventListener(type, fn, true);
    forget();
  };
}
