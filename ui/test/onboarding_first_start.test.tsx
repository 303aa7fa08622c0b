// The very first start: no tour state is stored at all, and the tour opens at its first step.
import { QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import { expect, it } from "vitest";

import { OnboardingProvider } from "../src/features/onboarding/OnboardingTour";
import { setTransport } from "../src/ipc/transport";
import { prefStore } from "../src/prefs";
import { createQueryClient } from "../src/query/client";
import { fakeTransport } from "./fake_transport";

it("opens the tour when nothing about it is stored", () => {
  window.localStorage.clear();
  expect(prefStore().getState().onboardingState).toBeNull();
  setTransport(fakeTransport().transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <OnboardingProvider platform="Linux x86_64">
        <p>layout</p>
      </OnboardingProvider>
    </QueryClientProvider>,
  );
  expect(screen.getByText("1 of 7 · For your eyes only")).toBeTruthy();
});
