// Waiting for what a component shows: the machines that run these tests are often busy, so give
// asynchronous queries more than the library's default second.
import { configure } from "@testing-library/dom";

configure({ asyncUtilTimeout: 5000 });
