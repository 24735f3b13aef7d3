// The environment every test of the whole page runs in: interval timers under
// the test's control, a clean local storage, and nothing left behind for the
// next test (the scripted bridge and the notification object it injects).
import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";

export function usePageTestEnvironment() {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    localStorage.clear();
  });

  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
    delete globalThis.__KASMO_IPC__;
    delete globalThis.Notification;
    delete globalThis.webkit;
  });
}

// Scripted answers resolve in microtasks; one real macrotask lets every chain
// of them finish.
export const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
