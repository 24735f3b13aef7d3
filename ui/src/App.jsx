import { useEffect, useState } from "react";
import { invoke } from "./bridge/index.js";

export default function App() {
  const [version, setVersion] = useState(null);
  const [error, setError] = useState(null);

  useEffect(() => {
    let live = true;
    invoke("app_version").then(
      (v) => live && setVersion(v),
      (e) => live && setError(String(e)),
    );
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="app">
      <h1 data-testid="app-version">{version === null ? "Kasmo" : `Kasmo ${version}`}</h1>
      {error !== null && (
        <p className="error" role="alert" data-testid="app-error">
          {error}
        </p>
      )}
    </main>
  );
}
