#!/usr/bin/env bash
# Installs or upgrades the results service on Debian 12 behind nginx and
# PHP-FPM (as root). Running it again with a newer copy is the upgrade;
# running it again with the same copy changes nothing.
#
#   install.sh [--server-name NAME] [--certificate FILE --certificate-key FILE]
#              [--trusted-proxies LIST]
#
#   --server-name      the name (or address) the relays and the operator use;
#                      default: this machine's full host name
#   --certificate, --certificate-key
#                      the HTTPS certificate (chain first) and its key, used
#                      where they lie; without them a self-signed certificate
#                      is made once and kept
#   --trusted-proxies  comma-separated addresses or prefixes of balancers whose
#                      X-Forwarded-For and X-Forwarded-Proto are believed
#
# Omitted options keep the values of the previous run. What it does:
#  1. installs the Debian packages it needs that are missing;
#  2. copies the service into /opt/linecheck-results/releases/VERSION (VERSION
#     from its content) and points /opt/linecheck-results/current at it; the
#     database's schema migrates on the first request;
#  3. creates the data directory /var/lib/linecheck-results (owned by
#     www-data, mode 0750);
#  4. installs the nginx site as the default server (plain HTTP uploads,
#     HTTPS pages) and the PHP-FPM pool, checks both configurations, and
#     only then starts or reloads nginx and PHP-FPM (through systemd where it
#     runs, otherwise directly);
#  5. schedules the hourly purge and the collection of the test servers'
#     streams every minute: systemd timers where systemd runs, otherwise
#     /etc/cron.d/linecheck-results where cron is installed (with neither it
#     says so and exits 1, the service installed); installs the
#     rotation of the site's nginx logs, /etc/logrotate.d/linecheck-results;
#  6. prints the results_url to give the relays.
# On a failed check it puts the previous files back and stops.
set -euo pipefail

readonly ROOT=/opt/linecheck-results
readonly DATA=/var/lib/linecheck-results
readonly NGINX_DIR=/etc/nginx/linecheck-results
readonly SITE=/etc/nginx/sites-available/linecheck-results
readonly SITE_LINK=/etc/nginx/sites-enabled/linecheck-results
readonly POOL=/etc/php/8.2/fpm/pool.d/linecheck-results.conf
readonly FPM=php-fpm8.2
readonly FPM_CONFIG=/etc/php/8.2/fpm/php-fpm.conf
readonly CRON_FILE=/etc/cron.d/linecheck-results
readonly LOGROTATE_FILE=/etc/logrotate.d/linecheck-results
readonly PACKAGES=(nginx php8.2-fpm php8.2-cli php8.2-mbstring php8.2-sqlite3 php8.2-pgsql sqlite3 postgresql-client-15 openssl)
# The session cookie of the pages (see lib/access.php).
readonly SESSION_COOKIE=results_session

say() { echo "install.sh: $*"; }
fail() { echo "install.sh: $*" >&2; exit 1; }

usage() {
  cat >&2 <<'USAGE'
usage: install.sh [--server-name NAME] [--certificate FILE --certificate-key FILE]
                  [--trusted-proxies LIST]
Installs or upgrades the results service (as root); omitted options keep the
values of the previous run. docs/operator.md tells the whole road.
USAGE
  exit 2
}

server_name='' certificate='' certificate_key='' trusted_proxies='' proxies_given=0
while [ $# -gt 0 ]; do
  case $1 in
    --server-name) server_name=${2-}; shift 2 || usage ;;
    --certificate) certificate=${2-}; shift 2 || usage ;;
    --certificate-key) certificate_key=${2-}; shift 2 || usage ;;
    --trusted-proxies) trusted_proxies=${2-}; proxies_given=1; shift 2 || usage ;;
    -h | --help) usage ;;
    *) echo "install.sh: unknown argument: $1" >&2; usage ;;
  esac
done

[ "$(id -u)" -eq 0 ] || fail "run me as root"
source_dir=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$source_dir/public/index.php" ] || fail "no service beside me: $source_dir/public/index.php is missing"

# The previous run's choices, where this run names none.
readonly CHOICES=$NGINX_DIR/install.conf
if [ -f "$CHOICES" ]; then
  previous() { sed -n "s/^$1=//p" "$CHOICES" | head -n 1; }
  [ -n "$server_name" ] || server_name=$(previous server_name)
  [ -n "$certificate" ] || certificate=$(previous certificate)
  [ -n "$certificate_key" ] || certificate_key=$(previous certificate_key)
  [ "$proxies_given" = 1 ] || trusted_proxies=$(previous trusted_proxies)
fi
[ -n "$server_name" ] || server_name=$(hostname -f 2>/dev/null || hostname)

# Everything below goes into configuration files: only plain names,
# addresses and paths are taken.
case $server_name in
  *[!A-Za-z0-9.:-]* | '' | -*) fail "--server-name: a host name or an address, not '$server_name'" ;;
esac
case $server_name in
  *:*) url_name="[$server_name]" ;;  # IPv6
  *) url_name=$server_name ;;
esac
if [ -n "$certificate$certificate_key" ]; then
  { [ -n "$certificate" ] && [ -n "$certificate_key" ]; } || fail "--certificate and --certificate-key go together"
  for f in "$certificate" "$certificate_key"; do
    case $f in
      /*) ;;
      *) fail "certificate files are given with absolute paths: $f" ;;
    esac
    case $f in
      *[!A-Za-z0-9._/-]*) fail "certificate path with characters nginx would misread: $f" ;;
    esac
    [ -r "$f" ] || fail "cannot read $f"
  done
fi
proxy_list=()
IFS=', ' read -r -a proxy_words <<<"$trusted_proxies"
for p in "${proxy_words[@]}"; do
  [ -n "$p" ] || continue
  if ! [[ $p =~ ^[0-9]{1,3}(\.[0-9]{1,3}){3}(/[0-9]{1,2})?$ || $p =~ ^[0-9A-Fa-f:]*:[0-9A-Fa-f:.]*(/[0-9]{1,3})?$ ]]; then
    fail "--trusted-proxies: an address or prefix expected, not '$p'"
  fi
  proxy_list+=("$p")
done
trusted_proxies=$(IFS=,; echo "${proxy_list[*]}")

# 1. Packages.
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=900 update -qq
  apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
fi
getent passwd www-data >/dev/null || fail "no www-data user (PHP-FPM's and nginx's)"

# What is there now, to put back when a check fails.
backup=$(mktemp -d /tmp/linecheck-results-install.XXXXXX)
trap 'rm -rf "$backup"' EXIT
old_current=$(readlink "$ROOT/current" 2>/dev/null || true)
for f in "$SITE" "$POOL" "$CHOICES" "$NGINX_DIR/trusted-proxies.conf" "$NGINX_DIR/real-ip.conf"; do
  [ -f "$f" ] && cp -p "$f" "$backup/$(basename "$f")"
done
default_site_was_on=0
[ -e /etc/nginx/sites-enabled/default ] && default_site_was_on=1
restore() {
  say "putting the previous files back"
  if [ -n "$old_current" ]; then
    ln -sfn "$old_current" "$ROOT/current.new" && mv -T "$ROOT/current.new" "$ROOT/current"
  else
    rm -f "$ROOT/current"
  fi
  for f in "$SITE" "$POOL" "$CHOICES" "$NGINX_DIR/trusted-proxies.conf" "$NGINX_DIR/real-ip.conf"; do
    if [ -f "$backup/$(basename "$f")" ]; then cp -p "$backup/$(basename "$f")" "$f"; else rm -f "$f"; fi
  done
  [ -f "$SITE" ] || rm -f "$SITE_LINK"
  if [ -f /etc/nginx/sites-available/default.before-linecheck-results ] && [ ! -e /etc/nginx/sites-enabled/default ]; then
    mv /etc/nginx/sites-available/default.before-linecheck-results /etc/nginx/sites-enabled/default
  elif [ "$default_site_was_on" = 1 ] && [ ! -e /etc/nginx/sites-enabled/default ]; then
    ln -s ../sites-available/default /etc/nginx/sites-enabled/default
  fi
}

# 2. The release: named by its content, so the same copy is the same release.
version=$(cd "$source_dir" && find . -type f ! -name '*~' -print0 | LC_ALL=C sort -z \
  | xargs -0 sha256sum | sha256sum | cut -c1-12)
release=$ROOT/releases/$version
install -d -m 0755 "$ROOT" "$ROOT/releases"
if [ ! -d "$release" ]; then
  staging=$(mktemp -d "$ROOT/releases/.new.XXXXXX")
  cp -R "$source_dir/." "$staging/"
  chown -R root:root "$staging"
  chmod -R u=rwX,go=rX "$staging"
  mv -T "$staging" "$release"
  say "installed release $version in $release"
fi
if [ "$old_current" != "releases/$version" ]; then
  ln -sfn "releases/$version" "$ROOT/current.new"
  mv -T "$ROOT/current.new" "$ROOT/current"
  say "$ROOT/current -> releases/$version${old_current:+ (was $old_current)}"
fi

# Earlier releases stay for a way back; the oldest go beyond three (their
# names are hex digits, so ls's list is safe to read).
# shellcheck disable=SC2012,SC2015
ls -1dt "$ROOT"/releases/*/ 2>/dev/null | tail -n +4 | while read -r old; do
  [ "${old%/}" != "$ROOT/releases/$version" ] && [ "${old%/}" != "$ROOT/$old_current" ] && rm -rf "${old%/}" || true
done

# 3. The data directory: www-data's alone. A settings file left to root by
# an older set-password.php is given back to the service.
install -d -o www-data -g www-data -m 0750 "$DATA"
chown www-data:www-data "$DATA"
chmod 0750 "$DATA"
if [ -f "$DATA/results.ini" ] && [ ! -L "$DATA/results.ini" ]; then
  # www-data may put a link in its place at any moment: root changes the
  # name itself (-h), the mode is set with www-data's rights alone.
  chown -h www-data:www-data "$DATA/results.ini"
  runuser -u www-data -- chmod 0640 "$DATA/results.ini"
fi
if [ "$proxies_given" = 1 ]; then
  # Written by www-data through the service's own settings code.
  runuser -u www-data -- php -r '
    require $argv[1] . "/lib/settings.php";
    $path = $argv[2] . "/results.ini";
    $text = is_file($path) ? file_get_contents($path) : Results\Settings::defaultText();
    $text = Results\Settings::withValue($text, "trusted_proxies", $argv[3]);
    $aside = $path . "." . bin2hex(random_bytes(6));
    if (file_put_contents($aside, $text, LOCK_EX) === false || !chmod($aside, 0640) || !rename($aside, $path)) {
        fwrite(STDERR, "cannot write $path\n");
        exit(1);
    }' "$release" "$DATA" "$trusted_proxies" || { restore; fail "cannot set trusted_proxies in $DATA/results.ini"; }
fi

# 4. nginx and PHP-FPM.
install -d -m 0755 "$NGINX_DIR"
given_certificate=$certificate given_certificate_key=$certificate_key
if [ -z "$certificate" ]; then
  certificate=$NGINX_DIR/self-signed.pem
  certificate_key=$NGINX_DIR/self-signed.key
  if [ ! -s "$certificate" ] || [ ! -s "$certificate_key" ]; then
    case $server_name in
      *[!0-9.]* | '') case $server_name in *:*) san=IP:$server_name ;; *) san=DNS:$server_name ;; esac ;;
      *) san=IP:$server_name ;;
    esac
    (umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -days 825 -subj "/CN=$server_name" \
      -addext "subjectAltName=$san" -keyout "$certificate_key" -out "$certificate" 2>/dev/null) \
      || { restore; fail "openssl could not make a certificate"; }
    chmod 0644 "$certificate"
    say "made a self-signed certificate for $server_name: $certificate (key $certificate_key);"
    say "browsers will warn about it: give --certificate and --certificate-key for one a browser trusts"
  fi
fi
{
  echo "# Written by install.sh: the balancers and proxies the service trusts."
  for p in "${proxy_list[@]}"; do echo "$p 1;"; done
} >"$NGINX_DIR/trusted-proxies.conf"
# The client behind them, found as PHP finds it: the last X-Forwarded-For
# hop that is not a trusted proxy. Every limit keys on it.
{
  echo "# Written by install.sh from trusted_proxies: the client behind them."
  for p in "${proxy_list[@]}"; do echo "set_real_ip_from $p;"; done
  echo "real_ip_header X-Forwarded-For;"
  echo "real_ip_recursive on;"
} >"$NGINX_DIR/real-ip.conf"
printf 'server_name=%s\ncertificate=%s\ncertificate_key=%s\ntrusted_proxies=%s\n' \
  "$server_name" "$given_certificate" "$given_certificate_key" "$trusted_proxies" >"$CHOICES"
sed -e "s#@SERVER_NAME@#$server_name#g" -e "s#@SERVER_URL_NAME@#$url_name#g" \
    -e "s#@CERTIFICATE@#$certificate#g" -e "s#@CERTIFICATE_KEY@#$certificate_key#g" \
    -e "s#@SESSION_COOKIE@#$SESSION_COOKIE#g" \
    "$release/deploy/nginx-site.conf.in" >"$SITE.new"
mv "$SITE.new" "$SITE"
ln -sfn ../sites-available/linecheck-results "$SITE_LINK"
if [ -L /etc/nginx/sites-enabled/default ]; then
  # Debian's welcome site would take the relays' plain HTTP uploads.
  rm -f /etc/nginx/sites-enabled/default
  say "disabled Debian's default nginx site (it would answer the uploads with 404)"
elif [ -e /etc/nginx/sites-enabled/default ]; then
  mv /etc/nginx/sites-enabled/default /etc/nginx/sites-available/default.before-linecheck-results
  say "moved /etc/nginx/sites-enabled/default to /etc/nginx/sites-available/default.before-linecheck-results"
fi
# nginx would make its logs readable by everyone: they hold the clients'
# addresses. Made here first, as Debian's log rotation makes them.
for log in /var/log/nginx/linecheck-results.access.log /var/log/nginx/linecheck-results.error.log; do
  [ -e "$log" ] || install -m 0640 -o www-data -g adm /dev/null "$log"
done
install -m 0644 "$release/deploy/php-fpm-pool.conf" "$POOL.new"
mv "$POOL.new" "$POOL"

if ! "$FPM" -t --fpm-config "$FPM_CONFIG" 2>"$backup/fpm-check"; then
  cat "$backup/fpm-check" >&2
  restore
  fail "the PHP-FPM configuration does not pass '$FPM -t'; nothing reloaded"
fi
if ! nginx -t 2>"$backup/nginx-check"; then
  cat "$backup/nginx-check" >&2
  restore
  fail "the nginx configuration does not pass 'nginx -t'; nothing reloaded"
fi

# Started or reloaded through systemd where it runs, otherwise directly
# (a container, or a test's world of its own).
alive() { [ -s "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
if [ -d /run/systemd/system ]; then
  systemctl enable --quiet php8.2-fpm nginx
  systemctl reload-or-restart php8.2-fpm
  systemctl reload-or-restart nginx
else
  fpm_pid=$(sed -n 's/^pid[ =]*//p' "$FPM_CONFIG" | head -n 1)
  fpm_pid=${fpm_pid:-/run/php/php8.2-fpm.pid}
  install -d -o www-data -g www-data -m 0755 /run/php
  if alive "$fpm_pid"; then
    kill -USR2 "$(cat "$fpm_pid")"
  else
    "$FPM" --daemonize --fpm-config "$FPM_CONFIG"
  fi
  if alive /run/nginx.pid; then
    nginx -s reload
  else
    nginx
  fi
fi
# 5. The purge by the store's bounds, and the collection of the test
# servers' streams: timers where systemd runs, cron entries where cron is
# installed (never both, so each runs once). From cron the collector's
# lines go to syslog (logger), as the journal takes them from the timer.
purge_command="php $ROOT/current/bin/purge.php $DATA"
collect_command="php $ROOT/current/bin/collect-streams.php $DATA"
if [ -d /run/systemd/system ]; then
  install -m 0644 "$release/deploy/linecheck-results-purge.service" \
    "$release/deploy/linecheck-results-purge.timer" \
    "$release/deploy/linecheck-results-collect.service" \
    "$release/deploy/linecheck-results-collect.timer" /etc/systemd/system/
  systemctl daemon-reload
  systemctl enable --quiet --now linecheck-results-purge.timer linecheck-results-collect.timer
  rm -f "$CRON_FILE"
elif cron_program=$(command -v cron) && [ -x "$cron_program" ] && [ -d /etc/cron.d ]; then
  {
    echo "# Written by install.sh: the results service's hourly purge and the"
    echo "# collection of the test servers' streams every minute (no systemd here)."
    echo "PATH=/usr/bin:/bin"
    echo "17 * * * * www-data $purge_command >/dev/null"
    echo "* * * * * www-data $collect_command 2>&1 | logger -t linecheck-results-collect"
  } >"$CRON_FILE.new"
  chmod 0644 "$CRON_FILE.new"
  mv "$CRON_FILE.new" "$CRON_FILE"
  say "the hourly purge and the collection of streams run from cron: $CRON_FILE"
  pgrep -x cron >/dev/null || cron_hint="cron is installed but not running: start it (service cron start, or cron)"
else
  no_schedule="nothing runs the hourly purge: neither systemd nor cron is here.
  Install cron (apt-get install cron) and run install.sh again, or run
  '$purge_command' as www-data every hour and
  '$collect_command' every minute by other means."
fi
# The site's nginx logs: rotated by logrotate (daily from its timer or
# cron.daily), nginx told to reopen them without systemd's help.
if command -v logrotate >/dev/null && [ -d /etc/logrotate.d ]; then
  install -m 0644 "$release/deploy/logrotate.conf" "$LOGROTATE_FILE.new"
  mv "$LOGROTATE_FILE.new" "$LOGROTATE_FILE"
else
  logrotate_hint="logrotate is not installed: the nginx logs grow until it is (apt-get install logrotate, then run install.sh again)"
fi

# PHP-FPM is ready once the pool's socket is there (at most 15 s).
for _ in $(seq 150); do
  [ -S /run/php/linecheck-results.sock ] && break
  sleep 0.1
done
[ -S /run/php/linecheck-results.sock ] || fail "PHP-FPM did not open /run/php/linecheck-results.sock (see /var/log/php8.2-fpm.log)"

# The service answers through nginx (at most 15 s); its first request
# also brings the database's schema up to date.
if ! php -r '
  $context = stream_context_create(["http" => ["timeout" => 2, "ignore_errors" => true]]);
  for ($i = 0; $i < 30; ++$i) {
      $http_response_header = [];
      @file_get_contents("http://127.0.0.1/healthz", false, $context);
      if (preg_match("#^HTTP/\S+ 200#", $http_response_header[0] ?? "") === 1) {
          exit(0);
      }
      usleep(500000);
  }
  exit(1);'; then
  fail "installed, but http://127.0.0.1/healthz does not answer 200: see /var/log/nginx/linecheck-results.error.log"
fi

# 6. What the operator does next.
say "done: release $version"
echo "results_url=http://$url_name/raruzadizuvavavir.php"
echo "pages: https://$url_name/results/"
[ -z "${cron_hint-}" ] || say "$cron_hint"
[ -z "${logrotate_hint-}" ] || say "$logrotate_hint"
if ! grep -Eq '^admin_password_hash=.+' "$DATA/results.ini" 2>/dev/null; then
  echo "no login yet: set it with"
  echo "  php $ROOT/current/bin/set-password.php $DATA USER < PASSWORD_FILE"
fi
if [ -n "${no_schedule-}" ]; then
  echo "install.sh: installed, but $no_schedule" >&2
  exit 1
fi
