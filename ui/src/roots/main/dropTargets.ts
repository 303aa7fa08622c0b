// The main window's drop target registry, for views that take dropped files themselves (a
// vocabulary field taking a document, for instance): they register here, and the window's drop
// handling asks it before the import routine. One per page.
import { DropRegistry } from "./importRoutine";

export const dropTargets = new DropRegistry();
