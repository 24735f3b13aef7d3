// The environment every test of the whole page runs in: interval timers under
// the test's control, a clean local storage and notification permission, and
// nothing left behind for the next test.
import { act, cleanup } from "@testing-library/react";
import { afterEach, beforeEach, vi } from "vitest";
import { PageNotification } from "../bridge/plugins.js";

export function usePageTestEnvironment() {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    localStorage.clear();
    PageNotification.permission = "default";
  });

  afterEach(() => {
    cleanup();
    vi.useRealTimers();
    vi.restoreAllMocks();
    delete globalThis.__KASMO_IPC__;
  });
}

// Scripted answers resolve in microtasks; one real macrotask lets every chain
// of them finish.
export const settle = () => act(() => new Promise((resolve) => setTimeout(resolve, 0)));
