// The sign-in view: e-mail and password, the error line, the links to the
// service's web pages and the two language buttons.

export default function LoginView({ t, lang, busy, errorText, onSignIn, onLang, onOpenWeb }) {
  function submit(event) {
    event.preventDefault();
    const form = new FormData(event.currentTarget);
    onSignIn(String(form.get("email") ?? ""), String(form.get("password") ?? ""));
  }

  // The links act through their click handler; they carry no address.
  const link = (path) => (event) => {
    event.preventDefault();
    onOpenWeb(path);
  };

  return (
    <main className="pad">
      <h1>{t.tagline}</h1>
      <form className="stack" onSubmit={submit}>
        <label>
          {t.email}
          <input name="email" type="email" autoComplete="email" required />
        </label>
        <label>
          {t.password}
          <input name="password" type="password" autoComplete="current-password" required />
        </label>
        {errorText && <p className="error">{errorText}</p>}
        <button type="submit" className="primary" disabled={busy}>
          {busy ? t.loggingIn : t.login}
        </button>
      </form>
      <p className="small">
        <a onClick={link("/sifre-sifirla")}>{t.forgot}</a>
        <br />
        {t.noAccount} <a onClick={link(lang === "en" ? "/en" : "/kayit")}>{t.signup}</a>
      </p>
      <div className="lang-inline">
        {["tr", "en"].map((code) => (
          <button key={code} type="button" className={lang === code ? "on" : undefined} onClick={() => onLang(code)}>
            {code}
          </button>
        ))}
      </div>
    </main>
  );
}
