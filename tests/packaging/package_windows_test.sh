#!/usr/bin/env bash
# The Windows bundle's script: it refuses a value the programs would refuse
# before it builds anything, and with a key and a certificate it signs every
# program (checked against a throwaway CA made here; never a key of the
# tree). Unsigned bundles carry no signature.
#
#   package_windows_test.sh [UNSIGNED_BUNDLE.zip]
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
unsigned="${1:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
good=(--test-server-url http://127.0.0.1:8080 --results-url http://127.0.0.1/raruzadizuvavavir.php)

# option|value|the key the refusal names|the form it says the programs take
while IFS='|' read -r option value key form; do
  out="$work/refused"
  if output="$(bash "$root/scripts/package-windows.sh" "${good[@]}" "$option" "$value" "$out" 2>&1)"; then
    fail "$option '$value' was taken"
  elif ! grep -q "refused: $key " <<<"$output"; then
    fail "$option '$value': no refusal of $key: $output"
  elif ! grep -qF "the programs take $form" <<<"$output"; then
    fail "$option '$value': the refusal does not name the form '$form': $output"
  fi
  if grep -q "== building" <<<"$output" || [ -e "$out" ]; then fail "$option '$value': built anyway"; fi
done <<'CASES'
--test-server-url|https://secure.example|test_server_url|http://HOST[:PORT][/PATH] with no spaces or quotes and no / at the end
--test-server-url|http://host/|test_server_url|http://HOST[:PORT][/PATH] with no spaces or quotes and no / at the end
--results-url|ftp://x/raruzadizuvavavir.php|results_url|http://HOST[:PORT]/PATH with no spaces or quotes
--results-url|http://x/raruzadizuvavavir.php -O/etc/passwd|results_url|http://HOST[:PORT]/PATH with no spaces or quotes
--results-url|http://x/"a|results_url|http://HOST[:PORT]/PATH with no spaces or quotes
--probe-text|abcde|probe_text|five capital letters A-Z
--probe-text| ABCDE|probe_text|five capital letters A-Z
--short-test-code|ab|short_test_code|one letter, A-Z or a-z
--followup-sha256|abc|followup_sha256|64 hexadecimal digits, or empty for none
CASES
# A line end would let one value set a second key.
if output="$(bash "$root/scripts/package-windows.sh" "${good[@]}" --probe-text \
  $'ABCDE\nresults_url=http://elsewhere/raruzadizuvavavir.php' "$work/refused" 2>&1)"; then
  fail "a value with a line end was taken"
elif ! grep -q "refused: probe_text " <<<"$output"; then
  fail "a value with a line end: $output"
fi

# A throwaway CA and a code-signing certificate it issued.
cd "$work"
make_ca() { # make_ca NAME
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days 2 \
    -subj "/CN=Linecheck test $1" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
make_ca ca
make_ca other-ca
openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr \
  -subj "/CN=Linecheck test signer" 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >signer.ext
openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile signer.ext -out signer.pem 2>/dev/null

bash "$root/scripts/package-windows.sh" "${good[@]}" --probe-text ABCDE \
  --sign-key signer.key --sign-cert signer.pem "$work/signed" >"$work/signed.log" 2>&1 || {
  cat "$work/signed.log" >&2
  fail "the signed bundle was not made"
}
version="$(head -n1 "$root/VERSION")"
python3 -m zipfile -e "$work/signed/linecheck-$version-windows-x64.zip" "$work/signed/unpacked"
programs=("$work/signed/unpacked/linecheck-$version"/*.exe)
[ ${#programs[@]} -eq 4 ] || fail "the bundle holds ${#programs[@]} programs, not 4"
for program in "${programs[@]}"; do
  osslsigncode verify -CAfile ca.pem -in "$program" >"$work/verify.log" 2>&1 ||
    fail "$(basename "$program") does not verify against the test CA: $(tail -n3 "$work/verify.log")"
  if osslsigncode verify -CAfile other-ca.pem -in "$program" >/dev/null 2>&1; then
    fail "$(basename "$program") verifies against a CA that did not issue its certificate"
  fi
done
grep -qx "probe_text=ABCDE"$'\r' "$work/signed/unpacked/linecheck-$version/linecheck.ini" ||
  fail "linecheck.ini lacks the value given"

if [ -n "$unsigned" ]; then
  python3 -m zipfile -e "$unsigned" "$work/unsigned"
  for program in "$work/unsigned"/*/*.exe; do
    if osslsigncode verify -CAfile ca.pem -in "$program" >/dev/null 2>&1; then
      fail "$(basename "$program") of the unsigned bundle carries a signature"
    fi
  done
fi

[ "$failures" -eq 0 ] || exit 1
echo "refusals, signatures and the unsigned bundle as expected"
