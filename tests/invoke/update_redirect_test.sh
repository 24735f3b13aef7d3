#!/usr/bin/env bash
# The update check through the command harness against an https update host of
# the test's own: a check that the host redirects to plain http on this machine
# is refused before anything is sent there, and a check that the host
# redirects to https goes through.
#
# The host is reached as https://updates.test through a proxy of the test's
# own on 127.0.0.1, which tunnels every CONNECT to a local TLS server; the
# harness runs in a mount namespace of its own where the system's certificate
# bundle also holds the test's certificate authority. Needs root (unshare).
#   update_redirect_test.sh KASMO_INVOKE
set -euo pipefail
invoke=$1
work=$(mktemp -d)
server=
cleanup() {
  [[ -n $server ]] && kill "$server" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

failures=0
expect() {  # expect NAME ACTUAL EXPECTED
  if [[ "$2" != "$3" ]]; then
    printf 'FAIL %s\n  got:      %s\n  expected: %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# A certificate authority of the test's own and the host's certificate.
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
openssl req -x509 "${ec[@]}" -subj /CN=kasmo-test-ca -days 2 -keyout "$work/ca.key" -out "$work/ca.crt" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
openssl req "${ec[@]}" -subj /CN=updates.test -keyout "$work/host.key" -out "$work/host.csr" 2>/dev/null
printf 'subjectAltName=DNS:updates.test\nextendedKeyUsage=serverAuth\n' >"$work/host.ext"
openssl x509 -req -in "$work/host.csr" -CA "$work/ca.crt" -CAkey "$work/ca.key" -CAcreateserial -days 2 \
  -extfile "$work/host.ext" -out "$work/host.crt" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$work/ca.crt" >"$work/bundle.crt"

# The update host, a service of this machine that must hear nothing, and the
# proxy; each writes what it hears into $LOG.
export LOG=$work/log
node -e '
  const fs = require("fs"), http = require("http"), https = require("https"), net = require("net");
  const [key, cert] = process.argv.slice(1).map((f) => fs.readFileSync(f));
  const log = (line) => fs.appendFileSync(process.env.LOG, line + "\n");
  const manifest = JSON.stringify({ version: "0.4.0", notes: "", pub_date: "2026-12-01T10:00:00Z",
    platforms: { "linux-x86_64": { url: "https://updates.test/kasmo", signature: "c2ln" } } });
  const local = http.createServer((req, res) => { log("local " + req.method + " " + req.url); res.end("{}"); });
  const host = https.createServer({ key, cert }, (req, res) => {
    log("host " + req.url);
    const to = { "/home.json": `http://127.0.0.1:${local.address().port}/latest.json`,
                 "/moved.json": "https://updates.test/latest.json" }[req.url];
    if (to) { res.writeHead(302, { Location: to }); res.end(); }
    else if (req.url === "/latest.json") { res.writeHead(200, { "Content-Type": "application/json" }); res.end(manifest); }
    else { res.writeHead(404); res.end(); }
  });
  const proxy = http.createServer((req, res) => { log("proxy " + req.url); res.writeHead(502); res.end(); });
  proxy.on("connect", (req, client, head) => {
    log("connect " + req.url);
    const up = net.connect(host.address().port, "127.0.0.1", () => {
      client.write("HTTP/1.1 200 Connection Established\r\n\r\n");
      up.write(head);
      up.pipe(client);
      client.pipe(up);
    });
    up.on("error", () => client.destroy());
    client.on("error", () => up.destroy());
  });
  let listening = 0;
  for (const s of [local, host, proxy]) s.listen(0, "127.0.0.1", () => {
    if (++listening === 3) console.log(`ports ${proxy.address().port} ${local.address().port}`);
  });
' "$work/host.key" "$work/host.crt" >"$work/ports" 2>"$work/server.err" &
server=$!
for _ in $(seq 200); do [[ -s $work/ports ]] && break; sleep 0.05; done
read -r _ proxy_port local_port <"$work/ports" || {
  echo "the servers did not start: $(cat "$work/server.err")"
  exit 1
}

check() {  # check ENDPOINT: the harness's answer to the page's check
  https_proxy=http://127.0.0.1:$proxy_port unshare --mount -- sh -c \
    'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"' "$work/bundle.crt" \
    "$invoke" --updater-endpoint "$1" --updater-key a2V5 'plugin:updater|check'
}

# Sent home by the update host: refused, and nothing reaches the local service.
: >"$LOG"
expect refused "$(check https://updates.test/home.json)" \
  "{\"err\":\"update check failed: redirect refused: not an https address: \\\"http://127.0.0.1:$local_port/latest.json\\\"\"}"
expect refused-log "$(cat "$LOG")" $'connect updates.test:443\nhost /home.json'

# Redirected to https: the check goes through and finds the update.
: >"$LOG"
out=$(check https://updates.test/moved.json)
[[ $out == '{"ok":{'*'"version":"0.4.0"'* ]] || expect moved "$out" '{"ok":{… "version":"0.4.0" …}}'
expect moved-log "$(grep -c '^host ' "$LOG") $(grep -c '^local ' "$LOG")" "2 0"

if ((failures)); then exit 1; fi
echo "update redirects: all cases passed"
