import { StrictMode } from "react";
import { App } from "./components/App";

/** The page's element tree: rendered into index.html at build time and hydrated by main.tsx. */
export function FirstScreen() {
  return (
    <StrictMode>
      <App />
    </StrictMode>
  );
}
