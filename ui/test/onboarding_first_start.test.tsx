// The very first start: no tour state is stored at all, and the tour opens at its first step; a
// speech-model step that cannot read the hardware lets the user go on instead of holding the window.
import { QueryClientProvider } from "@tanstack/react-query";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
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
  cleanup();
});

const continueButton = () => screen.getByRole("button", { name: /^(Continue|Start transcribing)$/ }) as HTMLButtonElement;

it("a speech-model step that cannot read the hardware says so and lets the user go on", async () => {
  const fake = fakeTransport((name) => {
    if (name === "detect_hardware") return Promise.reject(new Error("no /proc"));
    if (name === "list_models") return [{ spec: { id: "silero-vad", label: "S", size_bytes: 1 }, status: { state: "missing" } }];
    return null;
  });
  setTransport(fake.transport);
  render(
    <QueryClientProvider client={createQueryClient()}>
      <OnboardingProvider platform="Linux x86_64">
        <p>layout</p>
      </OnboardingProvider>
    </QueryClientProvider>,
  );
  fireEvent.click(continueButton());
  expect(await screen.findByText("Couldn't read your hardware. You can still continue.")).toBeTruthy();
  fireEvent.click(continueButton());
  expect(await screen.findByText("Couldn't load the models. Set this up later in Settings.")).toBeTruthy();
  expect(continueButton().disabled).toBe(false);
  expect(fake.calls.some((c) => c.name === "download_model")).toBe(false);
});

